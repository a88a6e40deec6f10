/*
 * Runs complete set-ups of the logger and reads back what they wrote. The fixture turns a
 * configuration and a map of variables into a subscriber and an optional guard, and installs the
 * subscriber for the whole process; the logging macros then reach the outputs through it. Console
 * lines can be read at once, but the file output holds lines back until its guard is released, so
 * its file is read after that. Because the subscriber is shared by the process, a test takes it
 * out again at its end, and the tests of init run in a child process.
 */
#include "dvk_logger/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>

#include "dvk_tracing.hpp"
#include "test_support.hpp"

namespace dvk_logger {
namespace {

using dvk_tracing::LevelFilter;
using test::lines_of;
using test::Notices;
using test::read_file;
using test::TempDir;

// One set-up installed for a test, the console going into a file.
class LoggerTest : public ::testing::Test {
  protected:
    // Opens the console file, builds the outputs and makes the subscriber the current one. The
    // variables are stored before the build because the lookup reads them through this object. The
    // false at the end of the context says that the console is no terminal, which keeps escape
    // codes out of the lines.
    void install(Config config, std::map<std::string, std::string> variables = {}) {
        variables_ = std::move(variables);
        console_fd_ = ::open((dir_.path() / "console.txt").c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        SetUpContext context{"prog",
                             [this](const char* name) -> std::optional<std::string> {
                                 auto it = variables_.find(name);
                                 return it == variables_.end() ? std::nullopt
                                                               : std::optional(it->second);
                             },
                             notices_.sink(), console_fd_, false};
        auto set_up = build_subscriber(std::move(config), context);
        // The guard stays empty when neither the file output nor the export is running; the
        // console alone needs none.
        guard_ = std::move(set_up.guard);
        subscriber_ = set_up.subscriber;
        dvk_tracing::set_subscriber(set_up.subscriber);
    }
    // Releases the guard, so that the file output is written out.
    void finish() {
        // The guard goes first, so that held lines are written out before the subscriber is
        // replaced. Calling this twice is allowed: a test does so before it reads the file, and
        // TearDown does it again.
        guard_.reset();
        dvk_tracing::set_subscriber(nullptr);
    }
    void TearDown() override {
        finish();
        // -1 stands for a descriptor that was not opened, or that the test has closed itself.
        if (console_fd_ >= 0) {
            ::close(console_fd_);
        }
    }
    // The folder is named but not created here. Two tests rely on this and put something of their
    // own in its place before they call install.
    Config file_config(LevelFilter level) const {
        Config config;
        config.file = file::Config{level, (dir_.path() / "logs").string(), 10'000'000, 5};
        return config;
    }
    std::vector<std::string> console_lines() const {
        return lines_of(read_file(dir_.path() / "console.txt"));
    }
    // The first part of the name is the program name that install passes in the context.
    std::vector<std::string> file_lines() const {
        return lines_of(read_file(dir_.path() / "logs" / "prog_rCURRENT.log"));
    }

    // Members are destroyed in reverse order, so the subscriber and the guard go before the
    // notices and the folder that their outputs use.
    TempDir dir_;
    Notices notices_;
    std::map<std::string, std::string> variables_;
    int console_fd_ = -1;
    std::optional<LoggerGuard> guard_;
    std::shared_ptr<dvk_tracing::Subscriber> subscriber_;
};

// The trailing space belongs to the pattern, so the padded level follows directly: " INFO" with
// its leading space, "DEBUG" without.
std::string time_pattern() {
    return R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )";
}
// The number depends on how many threads have logged before, so any number of at least two digits
// fits.
std::string thread_pattern() {
    return R"(ThreadId\(\d\d+\) )";
}

// A pattern has to match the whole line, and literal braces and brackets in it need a backslash.
// The size check ends this helper but not the calling test; it keeps the loop from reading past
// the end of the patterns.
void expect_lines(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
    ASSERT_EQ(lines.size(), patterns.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << "line " << i << ": " << lines[i] << "\n pattern: " << patterns[i];
    }
}

TEST_F(LoggerTest, TheDefaultRecordWritesNothingAndGivesNoGuard) {
    install(Config{});
    EXPECT_FALSE(guard_.has_value());
    // Without outputs there is nobody to take an event, so the maximum is Off and even an Error
    // goes nowhere.
    EXPECT_EQ(subscriber_->max_level(), LevelFilter::Off);
    DVK_ERROR("a", "nowhere");
    EXPECT_TRUE(console_lines().empty());
    EXPECT_TRUE(notices_.lines().empty());
}

// The same events go to two outputs of different levels. The span is opened at Debug, which the
// file takes and the console at Info does not. The console therefore lacks the enter and exit
// lines, and also the span's name in front of "created".
TEST_F(LoggerTest, EachOutputHasItsOwnLevelAndSpanLines) {
    Config config = file_config(LevelFilter::Debug);
    config.console = console::Config{LevelFilter::Info, true};
    install(config);
    ASSERT_TRUE(guard_.has_value());
    DVK_INFO("app::main", "started", {"port", 4840});
    {
        // The span has to close before finish, because its exit line is written when the block
        // ends and is expected in the file.
        dvk_tracing::SpanGuard handler(dvk_tracing::Level::Debug, "app::jobs", "on_create_job",
                                       {{"job", "Job#7"}});
        DVK_DEBUG("app::jobs", "building");
        DVK_INFO("app::jobs", "created");
    }
    finish();
    expect_lines(console_lines(), {" INFO " + thread_pattern() + "app::main: started port=4840",
                                   " INFO " + thread_pattern() + "app::jobs: created"});
    const std::string span = R"(on_create_job\{job="Job#7"\}: )";
    expect_lines(file_lines(), {time_pattern() + " INFO app::main: started port=4840",
                                time_pattern() + "DEBUG " + span + "app::jobs: enter",
                                time_pattern() + "DEBUG " + span + "app::jobs: building",
                                time_pattern() + " INFO " + span + "app::jobs: created",
                                time_pattern() + "DEBUG " + span + "app::jobs: exit"});
}

TEST_F(LoggerTest, TheConsoleShowsTheTimeUnlessSwitchedOff) {
    Config config;
    // The false keeps the time stamp; the other tests pass true to leave it out, which makes their
    // patterns shorter.
    config.console = console::Config{LevelFilter::Trace, false};
    install(config);
    DVK_TRACE("t", "m");
    finish();
    expect_lines(console_lines(), {time_pattern() + "TRACE " + thread_pattern() + "t: m"});
}

TEST_F(LoggerTest, AFolderThatIsAFileTurnsOnlyTheFileOutputOff) {
    // The stream is a temporary and closes at the end of this statement, so the plain file is in
    // place before install tries to use the path as a folder.
    std::ofstream(dir_.path() / "logs") << "not a folder";
    Config config = file_config(LevelFilter::Info);
    config.console = console::Config{LevelFilter::Info, true};
    install(config);
    // The cause is told first and then its consequence. The console is not affected and still
    // takes the event below.
    EXPECT_EQ(notices_.lines(),
              (std::vector<std::string>{"Failed to create log files: Log file cannot be written "
                                        "because the specified path is not a directory",
                                        "Log-to-file is turned off"}));
    EXPECT_FALSE(guard_.has_value());
    DVK_INFO("t", "still here");
    expect_lines(console_lines(), {" INFO " + thread_pattern() + "t: still here"});
}

TEST_F(LoggerTest, TheGlobalFilterAppliesToEveryOutputAndABadOneFallsBack) {
    struct Case {
        std::optional<std::string> filter;
        std::vector<std::string> expected;
    };
    // The unusable "app=verbose" gives the same lines as no filter at all: trace for everything,
    // with mevra_api::http held to errors. A filter that parses is used as it stands, so in the
    // first row the client's Warn passes under the plain warn. In the last row info drops the
    // Trace and the Debug event, and the client's own directive drops its Warn.
    const Case cases[] = {
        {"warn,app::jobs=debug",
         {"DEBUG app::jobs: b", " WARN app: c",
          " WARN mevra_api::http: limited to errors by the fallback too"}},
        {"app=verbose", {"TRACE app: a", "DEBUG app::jobs: b", " WARN app: c"}},
        {std::nullopt, {"TRACE app: a", "DEBUG app::jobs: b", " WARN app: c"}},
        {"info,mevra_api::http=error", {" WARN app: c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.value_or("none"));
        // A folder for each row keeps the lines of one filter from being counted for the next.
        const TempDir run;
        Config config;
        config.console = console::Config{LevelFilter::Trace, true};
        config.global_filter = c.filter;
        config.file = file::Config{LevelFilter::Trace, run.path().string(), 10'000'000, 5};
        install(config);
        DVK_TRACE("app", "a");
        DVK_DEBUG("app::jobs", "b");
        DVK_WARN("app", "c");
        DVK_WARN("mevra_api::http", "limited to errors by the fallback too");
        finish();
        std::vector<std::string> lines;
        for (const auto& line : lines_of(read_file(run.path() / "prog_rCURRENT.log"))) {
            // A stamp such as 2024-05-01T10:20:30.123456Z has 27 characters and a space follows,
            // which makes 28. What is left starts with the padded level, hence the leading space
            // in " WARN".
            lines.push_back(line.substr(28));  // without the time stamp
        }
        EXPECT_EQ(lines, c.expected);
    }
    EXPECT_TRUE(notices_.lines().empty());  // a replaced filter is not told
}

TEST_F(LoggerTest, ASpanDirectiveOpensTheEventsInsideTheSpansItNames) {
    Config config;
    config.console = console::Config{LevelFilter::Trace, true};
    config.global_filter = "warn,[on_create_job{job=7}]=debug";
    install(config);
    DVK_DEBUG("app", "outside");
    {
        // This span has the wanted field but another name, which shows that both have to fit. The
        // event inside it meets plain warn and is dropped.
        dvk_tracing::SpanGuard other(dvk_tracing::Level::Info, "app", "on_delete_job",
                                     {{"job", 7}});
        DVK_DEBUG("app", "in another span");
    }
    {
        dvk_tracing::SpanGuard handler(dvk_tracing::Level::Trace, "app", "on_create_job",
                                       {{"job", 7}});
        DVK_DEBUG("mevra_api::client", "inside");
        DVK_TRACE("mevra_api::client", "too verbose");
    }
    const std::string span = R"(on_create_job\{job=7\}: )";
    // The span itself passes by its name and field although its level is
    // below the filter's warn; the events inside it pass up to the
    // directive's debug.
    expect_lines(console_lines(), {"TRACE " + thread_pattern() + span + "app: enter",
                                   "DEBUG " + thread_pattern() + span + "mevra_api::client: inside",
                                   "TRACE " + thread_pattern() + span + "app: exit"});
}

// These set-ups are built but not installed, and no event is logged. Whether an exporter exists is
// read from the notices, the guard and the maximum level.
TEST_F(LoggerTest, AnOtherProtocolThanHttpSwitchesOnlyTheExportOff) {
    struct Case {
        std::map<std::string, std::string> variables;
        std::vector<std::string> notices;
        bool exports;
    };
    const Case cases[] = {
        {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "grpc"}}, {"Only HTTP is supported for otel"}, false},
        {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "http"}}, {}, true},
        {{{"OTEL_EXPORTER_OTLP_PROTOCOL", "\xff\xfe"}}, {}, true},  // not text: as if unset
        {{}, {}, true},
        {{{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}},
         {"Failed to create otel exporter: compression is not supported: gzip"},
         false},
        {{{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "localhost:4318"}},
         {"Failed to create otel exporter: invalid endpoint, an http or https URL is expected: "
          "localhost:4318"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.variables));
        // Declared ahead of the set-up, so it outlives the outputs that report to it. Each row has
        // its own, so notices do not add up.
        Notices notices;
        Config config;
        config.otel.enabled = true;
        config.console = console::Config{LevelFilter::Info, true};
        auto set_up = build_subscriber(
            config, {"prog",
                     [&](const char* name) -> std::optional<std::string> {
                         auto it = c.variables.find(name);
                         return it == c.variables.end() ? std::nullopt : std::optional(it->second);
                     },
                     notices.sink(), console_fd_, false});
        EXPECT_EQ(notices.lines(), c.notices);
        // The console gives no guard, so a guard here means that the export is running. The export
        // also raises the maximum from the console's Info to Trace; when it is refused, the
        // maximum falls back to Info.
        EXPECT_EQ(set_up.guard.has_value(), c.exports);
        EXPECT_EQ(set_up.subscriber->max_level(),
                  c.exports ? LevelFilter::Trace : LevelFilter::Info);
    }
}

TEST_F(LoggerTest, ColoursOnlyOnATerminalWithEnoughColours) {
    for (const bool terminal : {true, false}) {
        SCOPED_TRACE(terminal ? "terminal" : "pipe");
        const TempDir run;
        const int fd = ::open((run.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        Config config;
        config.console = console::Config{LevelFilter::Info, true};
        SetUpContext context;
        // TERM promises colours in both rounds, so the terminal flag alone makes the difference.
        context.environment = [](const char* name) -> std::optional<std::string> {
            return std::string_view(name) == "TERM" ? std::optional<std::string>("xterm-256color")
                                                    : std::nullopt;
        };
        context.notify = notices_.sink();
        context.console_fd = fd;
        context.console_is_terminal = terminal;
        auto set_up = build_subscriber(config, context);
        dvk_tracing::set_subscriber(set_up.subscriber);
        DVK_INFO("t", "m");
        // The subscriber is taken out before its descriptor is closed, so nothing can be logged to
        // a closed number.
        dvk_tracing::set_subscriber(nullptr);
        ::close(fd);
        // With the time stamp off, the level is the first thing in the line, and its colour code
        // stands at position 0. On a pipe the search finds no escape code at all.
        EXPECT_EQ(read_file(run.path() / "out").find("\x1b["), terminal ? 0U : std::string::npos);
    }
}

TEST_F(LoggerTest, AConsoleThatCannotBeWrittenIsToldOnce) {
    Config config;
    config.console = console::Config{LevelFilter::Info, true};
    install(config);
    ::close(console_fd_);  // every write fails from now on
    // Keeps TearDown from closing the same number again, which by then could belong to another
    // file.
    console_fd_ = -1;
    DVK_INFO("t", "lost");
    DVK_INFO("t", "lost too");
    const auto told = notices_.lines();
    // Two lines are lost but one notice is given: the second failure stays silent.
    ASSERT_EQ(told.size(), 1U) << ::testing::PrintToString(told);
    EXPECT_EQ(told[0], "Failed to write a log line to the console: Bad file descriptor");
}

// Runs in the child of a death test: init may run once per process.
[[noreturn]] void log_through_init(const std::filesystem::path& directory) {
    Config config;
    config.file = file::Config{LevelFilter::Info, directory.string(), 10'000'000, 5};
    auto guard = init(config);
    DVK_INFO("app", "through init", {"n", 1});
    const bool had_guard = guard.has_value();
    // _Exit runs no destructors, so the guard is released by hand; otherwise the line could be
    // lost while still held back.
    guard.reset();
    // The exit code is how the child tells the parent whether there was a guard.
    std::_Exit(had_guard ? 0 : 1);
}

TEST_F(LoggerTest, ABoundedReleaseWritesOutWhatTheFileOutputHolds) {
    install(file_config(LevelFilter::Info));
    // The guard is dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(guard_.has_value());
    constexpr int kLines = 100;
    for (int n = 0; n < kLines; ++n) {
        DVK_INFO("t", "queued", {"n", n});
    }
    // The bound only stops a release that hangs.
    EXPECT_TRUE(release_within(*guard_, std::chrono::seconds(60)));
    // A release that ended within the bound has written everything, so the file can be read
    // without calling finish.
    EXPECT_EQ(file_lines().size(), std::size_t{kLines});
}

TEST_F(LoggerTest, ABoundedReleaseDoesNotWaitForAStalledFile) {
    // The current file is a pipe that the test reads only after the release,
    // so the writer stalls in a write as on a disk that does not answer.
    const auto logs = dir_.path() / "logs";
    // The folder and the pipe have to exist before install, so that the file output finds the pipe
    // under the name of its current file.
    std::filesystem::create_directories(logs);
    const auto current = logs / "prog_rCURRENT.log";
    ASSERT_EQ(::mkfifo(current.c_str(), 0600), 0);
    // Without O_NONBLOCK this open would wait for a writer. It also has to come before install,
    // because opening a pipe for writing waits in turn until there is a reader.
    const int reader = ::open(current.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    install(file_config(LevelFilter::Info));
    ASSERT_TRUE(guard_.has_value());
    // Far more than the pipe holds.
    constexpr std::size_t kLines = 400;
    // With this text 400 lines come to more than 400,000 bytes, against the 65,536 that a Linux
    // pipe holds by default.
    const std::string text(1000, 'x');
    for (std::size_t n = 0; n < kLines; ++n) {
        DVK_INFO("t", text);
    }
    // False means that the 200 milliseconds ran out while the writer was still stalled.
    EXPECT_FALSE(release_within(*guard_, std::chrono::milliseconds(200)));

    // The release goes on on its own and ends once the lines are read.
    std::size_t lines = 0;
    std::array<char, 65536> buffer{};
    // Line ends are counted, not reads, because one read can return many lines or part of one.
    while (lines < kLines) {
        pollfd readable{reader, POLLIN, 0};
        // The descriptor does not block, so a read from the empty pipe would fail at once. Waiting
        // here first avoids that, and the limit of 60 seconds turns a hang into a failure.
        ASSERT_GT(::poll(&readable, 1, 60'000), 0) << lines << " lines read";
        const ssize_t got = ::read(reader, buffer.data(), buffer.size());
        // A result of 0 would mean that the writer closed the pipe before all lines had arrived.
        ASSERT_GT(got, 0) << lines << " lines read";
        lines += static_cast<std::size_t>(std::count(buffer.begin(), buffer.begin() + got, '\n'));
    }
    ::close(reader);
}

TEST(LoggerDeathTest, InitInstallsTheOutputsAndNamesTheFilesAfterTheProgram) {
    const TempDir dir;
    EXPECT_EXIT(log_through_init(dir.path()), ::testing::ExitedWithCode(0), "");
    // The file is named after the running test program, so renaming that program means changing
    // this name too.
    const auto lines = lines_of(read_file(dir.path() / "dvk_logger_tests_rCURRENT.log"));
    ASSERT_EQ(lines.size(), 1U);
    // The time stamp differs from run to run, so just the end of the line is compared.
    EXPECT_TRUE(lines[0].ends_with(" INFO app: through init n=1")) << lines[0];
}

TEST(LoggerDeathTest, ASecondInitEndsTheProgram) {
    // Both calls use a configuration without outputs, so it is the second installation itself that
    // ends the program. The message is looked for in what the child writes to standard error.
    EXPECT_EXIT(
        {
            auto first = init(Config{});
            auto second = init(Config{});
        },
        ::testing::ExitedWithCode(101), "setting default subscriber failed");
}

}  // namespace
}  // namespace dvk_logger
