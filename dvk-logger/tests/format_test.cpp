/*
 * Compares finished log lines character by character and checks how the colour depth is chosen.
 * The line tests put a level, target, message, fields and open spans into an event and let
 * format_line write it under three switches. The time is a fixed constant, which is what makes a
 * comparison of the whole text possible. Colour depth comes from a terminal flag and a lookup
 * function, so neither a real terminal nor the process environment takes part. Thread numbers are
 * tested against each other, because their first value is not known here.
 */
#include "format.hpp"

#include <gtest/gtest.h>

#include <map>

namespace dvk_logger::detail {
namespace {

using dvk_tracing::Field;
using dvk_tracing::Level;
using dvk_tracing::SpanData;

// 1714558830 seconds after the start of 1970 is 2024-05-01T10:20:30 UTC, and the added
// microseconds give the fraction .123456. The expected lines contain this time as text, so both
// have to change together.
constexpr auto kTime = std::chrono::system_clock::time_point(std::chrono::seconds(1714558830)) +
                       std::chrono::microseconds(123456);

// The target set here appears in no expected line: a span is printed by its name and fields, and
// the target in the line is the event's own.
std::shared_ptr<SpanData> span(std::string name, std::vector<Field> fields = {},
                               Level level = Level::Info) {
    auto data = std::make_shared<SpanData>();
    data->level = level;
    data->target = "vantic_core_job::job_manager";
    data->name = std::move(name);
    data->fields = std::move(fields);
    return data;
}

struct LineCase {
    const char* name;
    // In order, the switches turn on the time stamp, the thread number and the colours. {true,
    // false, false} therefore gives the file line, with a time but without ThreadId.
    LineOptions options;
    std::string expected;
};

TEST(FormatTest, ConsoleAndFileLinesOfEventsWithSpansAndFields) {
    // The outer span comes first and the line keeps that order, with a colon after each name. A
    // span without fields gets no braces, so these two print as on_create_job{...}:build: in front
    // of the target.
    const std::vector<std::shared_ptr<SpanData>> spans = {
        span("on_create_job", {{"job", "Job#7"}, {"attempt", 2}}), span("build")};
    // A number, a text, a flag and a fraction. The text alone is put in quotes, with its own quote
    // and line break escaped, so that one event stays on one line.
    const std::vector<Field> fields = {
        {"job_id", 7}, {"error", "bad \"quote\"\n"}, {"ok", true}, {"ratio", 0.5}};
    const LineEvent event{Level::Info, "vantic_core_job", "created", fields, spans, kTime, 1};
    // In the coloured row the padding of " INFO" lies inside the green, while the fields, the
    // message and the thread number stay plain. Each coloured piece ends with its own reset.
    const LineCase cases[] = {
        {"console",
         {true, true, false},
         "2024-05-01T10:20:30.123456Z  INFO ThreadId(01) on_create_job{job=\"Job#7\" attempt=2}:"
         "build: vantic_core_job: created job_id=7 error=\"bad \\\"quote\\\"\\n\" ok=true "
         "ratio=0.5\n"},
        {"console without time",
         {false, true, false},
         " INFO ThreadId(01) on_create_job{job=\"Job#7\" attempt=2}:build: vantic_core_job: "
         "created job_id=7 error=\"bad \\\"quote\\\"\\n\" ok=true ratio=0.5\n"},
        {"file",
         {true, false, false},
         "2024-05-01T10:20:30.123456Z  INFO on_create_job{job=\"Job#7\" attempt=2}:build: "
         "vantic_core_job: created job_id=7 error=\"bad \\\"quote\\\"\\n\" ok=true ratio=0.5\n"},
        {"console in colour",
         {true, true, true},
         "\x1b[2m2024-05-01T10:20:30.123456Z\x1b[0m \x1b[32m INFO\x1b[0m ThreadId(01) "
         "\x1b[1mon_create_job\x1b[0m\x1b[1m{\x1b[0mjob=\"Job#7\" attempt=2\x1b[1m}\x1b[0m"
         "\x1b[2m:\x1b[0m\x1b[1mbuild\x1b[0m\x1b[2m:\x1b[0m \x1b[2mvantic_core_job\x1b[0m"
         "\x1b[2m:\x1b[0m created job_id=7 error=\"bad \\\"quote\\\"\\n\" ok=true ratio=0.5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string line;
        format_line(line, c.options, event);
        EXPECT_EQ(line, c.expected);
    }
}

// The level column is five characters wide, with shorter names padded on the left. Two digits are
// the least for a thread number, not the most: 1 is printed as 01 above and 123 in full here.
TEST(FormatTest, LevelsThreadsAndBareEvents) {
    const std::pair<Level, std::string> levels[] = {{Level::Error, "ERROR"},
                                                    {Level::Warn, " WARN"},
                                                    {Level::Info, " INFO"},
                                                    {Level::Debug, "DEBUG"},
                                                    {Level::Trace, "TRACE"}};
    for (const auto& [level, column] : levels) {
        SCOPED_TRACE(column);
        std::string line;
        format_line(line, {false, true, false}, {level, "a::b", "hello", {}, {}, kTime, 123});
        EXPECT_EQ(line, column + " ThreadId(123) a::b: hello\n");
    }
    // An event without a message starts with its fields.
    const std::vector<Field> fields = {{"error", "gone"}};
    std::string line;
    // The empty message leaves no gap behind: one space, not two, stands between "main:" and the
    // first field.
    format_line(line, {false, false, false}, {Level::Error, "main", "", fields, {}, kTime, 1});
    EXPECT_EQ(line, "ERROR main: error=\"gone\"\n");
}

TEST(FormatTest, SpansBelowTheOutputsLevelAreLeftOut) {
    const std::vector<std::shared_ptr<SpanData>> spans = {span("outer"),
                                                          span("inner", {}, Level::Debug)};
    std::string line;
    // The last argument is the level of the output that the line is for. The inner span is at
    // Debug, beyond Info, so its name and its colon both vanish, while the outer one at Info
    // stays.
    format_line(line, {false, false, false}, {Level::Info, "t", "m", {}, spans, kTime, 1},
                dvk_tracing::LevelFilter::Info);
    EXPECT_EQ(line, " INFO outer: t: m\n");
}

TEST(FormatTest, ThreadsAreNumberedInTheOrderTheyFirstLog) {
    // This thread has to ask before the other one starts, otherwise the order compared at the end
    // would not be settled.
    const auto mine = current_thread_number();
    EXPECT_EQ(current_thread_number(), mine);
    std::uint64_t other = 0;
    // The join ends the thread before its result is read, so the shared variable needs no lock. A
    // difference of exactly one is not demanded, just a larger number.
    std::thread([&] { other = current_thread_number(); }).join();
    EXPECT_GT(other, mine);
}

TEST(FormatTest, ColourDepthFromTerminalAndVariables) {
    struct Case {
        const char* name;
        bool terminal;
        std::map<std::string, std::string> variables;
        ColourDepth expected;
    };
    // Some rows show which side wins: FORCE_COLOR=2 gives colours on a pipe, and FORCE_COLOR=0
    // takes them away from a capable terminal. NO_COLOR beats TERM, and a terminal without TERM
    // gets no colours.
    const Case cases[] = {
        {"pipe", false, {{"TERM", "xterm-256color"}}, ColourDepth::None},
        {"terminal 256", true, {{"TERM", "xterm-256color"}}, ColourDepth::Ansi256},
        {"terminal basic", true, {{"TERM", "xterm"}}, ColourDepth::Basic},
        {"true colour",
         true,
         {{"TERM", "xterm"}, {"COLORTERM", "truecolor"}},
         ColourDepth::TrueColour},
        {"dumb", true, {{"TERM", "dumb"}}, ColourDepth::None},
        {"no colour", true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, ColourDepth::None},
        {"forced on a pipe", false, {{"FORCE_COLOR", "2"}}, ColourDepth::Ansi256},
        {"forced off", true, {{"TERM", "xterm-256color"}, {"FORCE_COLOR", "0"}}, ColourDepth::None},
        {"clicolor force",
         false,
         {{"CLICOLOR_FORCE", "1"}, {"TERM", "xterm-256color"}},
         ColourDepth::Ansi256},
        {"ignore terminal",
         false,
         {{"IGNORE_IS_TERMINAL", "1"}, {"TERM", "xterm-256color"}},
         ColourDepth::Ansi256},
        {"nothing set", true, {}, ColourDepth::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Environment environment = [&](const char* name) -> std::optional<std::string> {
            auto it = c.variables.find(name);
            // The value is wrapped in an optional because the two branches of the conditional need
            // a common type.
            return it == c.variables.end() ? std::nullopt : std::optional(it->second);
        };
        EXPECT_EQ(colour_depth(c.terminal, environment), c.expected);
    }
}

}  // namespace
}  // namespace dvk_logger::detail
