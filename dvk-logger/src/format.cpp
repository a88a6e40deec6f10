/*
 * Builds the text of log lines and works out how much colour an output supports. `format_line`
 * appends piece by piece to the caller's string, with escape codes only when colour is on, and
 * takes the time stamp from a cache that each thread keeps for itself. `colour_depth` is
 * independent of this: it decides from the terminal state and from variables read through a
 * function passed in.
 */
#include "format.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include "dvk_common/text.hpp"

namespace dvk_logger::detail {
namespace {

using dvk_tracing::Level;

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_colour(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "\x1b[31m";
        case Level::Warn:
            return "\x1b[33m";
        case Level::Info:
            return "\x1b[32m";
        case Level::Debug:
            return "\x1b[34m";
        case Level::Trace:
            return "\x1b[35m";
    }
    return kReset;
}

// The four-letter names carry a leading blank, so each result is five characters wide and the text
// after it lines up.
std::string_view level_column(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return " WARN";
        case Level::Info:
            return " INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    return "TRACE";
}

// The reset ends every style, not just this one, so styled pieces must follow each other and not
// be nested.
void styled(std::string& out, bool colour, std::string_view style, std::string_view text) {
    if (colour) {
        out += style;
        out += text;
        out += kReset;
    } else {
        out += text;
    }
}

// `leading_blank` concerns only the first field; later ones are always set apart. Strings are
// written quoted and numbers bare, as in `job=7 name="x"`.
void append_fields(std::string& out, std::span<const dvk_tracing::Field> fields,
                   bool leading_blank) {
    for (const auto& field : fields) {
        if (leading_blank) {
            out += ' ';
        }
        leading_blank = true;
        out += field.name;
        out += '=';
        if (const auto* text = std::get_if<std::string>(&field.value)) {
            dvk_common::append_debug_quoted(out, *text);
        } else if (const auto* number = std::get_if<std::int64_t>(&field.value)) {
            out += fmt::format_int(*number).c_str();
        } else if (const auto* count = std::get_if<std::uint64_t>(&field.value)) {
            out += fmt::format_int(*count).c_str();
        } else {
            out += dvk_tracing::to_string(field.value);
        }
    }
}

// Formatting the date costs more than the rest of the line; a thread keeps
// the text of the last second it formatted.
struct SecondCache {
    std::time_t second = -1;
    char text[20] = {};  // 2024-05-01T10:20:30
    bool valid = false;
};

}  // namespace

void append_time(std::string& out, std::chrono::system_clock::time_point time) {
    thread_local SecondCache cache;
    const auto since_epoch = time.time_since_epoch();
    // `floor` rounds down for times before 1970 as well, which keeps the remainder from 0 to
    // 999999 microseconds: -1.25 s becomes second -2 and 750000.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - seconds).count();
    const std::time_t second = static_cast<std::time_t>(seconds.count());
    if (second != cache.second) {
        std::tm parts{};
        cache.second = second;
        // A second that `gmtime_r` cannot convert is remembered as invalid, so it is not tried
        // again for each line.
        cache.valid = ::gmtime_r(&second, &parts) != nullptr;
        if (cache.valid) {
            std::strftime(cache.text, sizeof(cache.text), "%Y-%m-%dT%H:%M:%S", &parts);
        }
    }
    if (!cache.valid) {
        out += "<unknown time>";
        return;
    }
    out.append(cache.text, 19);
    std::array<char, 8> fraction = {'.', '0', '0', '0', '0', '0', '0', 'Z'};
    auto rest = static_cast<std::uint32_t>(micros);
    // Fills the six digits from the right, so leading zeros stay in place: 1234 gives `.001234Z`.
    for (std::size_t i = 6; i >= 1; --i) {
        fraction[i] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    }
    out.append(fraction.data(), fraction.size());
}

// The number is drawn on a thread's first call and stays with it; those of ended threads are not
// given out again. Relaxed order is enough, as only the counter itself has to be consistent.
std::uint64_t current_thread_number() noexcept {
    static std::atomic<std::uint64_t> next{1};
    thread_local const std::uint64_t number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

// `out` is appended to and not cleared. The message goes in unchanged, so line breaks within it
// remain.
void format_line(std::string& out, const LineOptions& options, const LineEvent& event,
                 dvk_tracing::LevelFilter span_level, const Filter* span_filter) {
    const bool colour = options.colour;
    if (options.time) {
        if (colour) {
            out += kDim;
        }
        append_time(out, event.time);
        if (colour) {
            out += kReset;
        }
        out += ' ';
    }
    styled(out, colour, level_colour(event.level), level_column(event.level));
    out += ' ';
    if (options.thread_id) {
        // Two digits are a minimum: 7 gives `07`, while 123 is written in full.
        fmt::format_to(std::back_inserter(out), "ThreadId({:02}) ", event.thread);
    }
    bool any_span = false;
    for (std::size_t i = 0; i < event.spans.size(); ++i) {
        const auto& span = event.spans[i];
        // `first(i)` passes the filter the spans outside this one, without the span itself.
        if (!admits(span_level, span->level) ||
            (span_filter != nullptr && !span_filter->span_enabled(*span, event.spans.first(i)))) {
            continue;
        }
        any_span = true;
        styled(out, colour, kBold, span->name);
        if (!span->fields.empty()) {
            styled(out, colour, kBold, "{");
            append_fields(out, span->fields, false);
            styled(out, colour, kBold, "}");
        }
        styled(out, colour, kDim, ":");
    }
    if (any_span) {
        out += ' ';
    }
    styled(out, colour, kDim, event.target);
    styled(out, colour, kDim, ":");
    out += ' ';
    out += event.message;
    // A blank already follows the target, so with an empty message the first field needs none of
    // its own.
    append_fields(out, event.fields, !event.message.empty());
    out += '\n';
}

// An unset variable gives an empty optional and one set to nothing an empty string; `colour_depth`
// tells the two apart. The value is copied because a later change of the environment may
// invalidate the pointer.
Environment process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): read at set-up, before threads change it
        const char* value = std::getenv(name);
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::string(value);
    };
}

// The order of the checks is the precedence: a variable that decides alone, then the reasons
// against colour, then the depth from the richest down.
ColourDepth colour_depth(bool is_terminal, const Environment& environment) {
    const auto get = [&](const char* name) { return environment(name); };
    const auto set_to = [&](const char* name, std::string_view value) {
        auto v = get(name);
        return v && *v == value;
    };
    // FORCE_COLOR decides alone: 0/false none, 1/true/empty basic, 2 256, 3 true colour.
    if (auto force = get("FORCE_COLOR")) {
        if (*force == "0" || *force == "false") {
            return ColourDepth::None;
        }
        if (*force == "2") {
            return ColourDepth::Ansi256;
        }
        if (*force == "3") {
            return ColourDepth::TrueColour;
        }
        // Any other value, such as `yes` or `4`, also ends here.
        return ColourDepth::Basic;
    }
    // Set to anything but `0`, even to nothing, this skips the three refusals below: with
    // `TERM=dumb` and `CLICOLOR_FORCE=1` the result is Basic.
    const bool forced = get("CLICOLOR_FORCE") && !set_to("CLICOLOR_FORCE", "0");
    if (!forced) {
        // An empty `NO_COLOR` counts as not set.
        if (auto no_colour = get("NO_COLOR"); no_colour && !no_colour->empty()) {
            return ColourDepth::None;
        }
        if (set_to("TERM", "dumb")) {
            return ColourDepth::None;
        }
        if (!is_terminal && !get("IGNORE_IS_TERMINAL")) {
            return ColourDepth::None;
        }
    }
    if (set_to("COLORTERM", "truecolor") || set_to("COLORTERM", "24bit") ||
        set_to("TERM_PROGRAM", "iTerm.app")) {
        return ColourDepth::TrueColour;
    }
    auto term = get("TERM");
    if (set_to("TERM_PROGRAM", "Apple_Terminal") ||
        (term && term->find("256") != std::string::npos)) {
        return ColourDepth::Ansi256;
    }
    // When forced, Basic is the least that is given. Otherwise any `TERM` will do, such as
    // `xterm`, or a `CLICOLOR` other than `0`.
    if (forced || term || (get("CLICOLOR") && !set_to("CLICOLOR", "0"))) {
        return ColourDepth::Basic;
    }
    return ColourDepth::None;
}

}  // namespace dvk_logger::detail
