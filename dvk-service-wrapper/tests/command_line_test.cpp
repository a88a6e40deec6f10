/*
 * Checks parse_command_line from its words to the whole ParseOutcome, then the texts made from the
 * results. A good command line yields args; help, version and usage errors leave args empty and
 * give text, with to_stderr and exit_code telling the two apart. The words start after the
 * program's own name. The last two tests build their values by hand and pin the exact wording of
 * to_debug_string and error_report, so one changed character there fails them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dvk_service_wrapper/main.hpp"
#include "dvk_service_wrapper/platform/os_error.hpp"

namespace dvk_service_wrapper {
namespace {

using Words = std::vector<std::string>;

// The wrapped command starts at the first word that is neither an option nor an option's value,
// and from there on nothing is parsed. With "-l logs proxy --pipe-id 42 app -l X" the first -l
// sets log_dir to "logs", while the second stays in cli_app as "app", "-l", "X".
TEST(CommandLine, ParsesBothRolesWithTheWrappedCommandAsTheRest) {
    struct Row {
        Words words;
        WrapperArgs args;
    };
    // The word "--" ends the options and is itself dropped: the later "--pipe-id", "2" go to the
    // command and the pipe id stays "1". A service without --shutdown-timeout gets 10, and the
    // largest timeout taken is 18446744073709551615, which is 2^64 - 1.
    const Row rows[] = {
        {{"proxy", "--pipe-id", "42"}, {std::nullopt, ProxyArgs{"42", {}}}},
        {{"-l", "logs", "proxy", "--pipe-id", "42", "app", "-l", "X"},
         {"logs", ProxyArgs{"42", {"app", "-l", "X"}}}},
        {{"--log-dir=/var/log/w", "proxy", "--pipe-id=7", "app"},
         {"/var/log/w", ProxyArgs{"7", {"app"}}}},
        {{"proxy", "--pipe-id", "1", "--", "-dash", "--pipe-id", "2"},
         {std::nullopt, ProxyArgs{"1", {"-dash", "--pipe-id", "2"}}}},
        {{"service", "-s", "svc", "--shutdown-timeout", "30", "app.exe", "--flag", "-x", "value"},
         {std::nullopt, ServiceArgs{"svc", 30, {"app.exe", "--flag", "-x", "value"}}}},
        {{"service", "--service-name", "svc"}, {std::nullopt, ServiceArgs{"svc", 10, {}}}},
        {{"service", "-s", "svc", "--shutdown-timeout", "18446744073709551615", "app"},
         {std::nullopt, ServiceArgs{"svc", 18446744073709551615U, {"app"}}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.words));
        const ParseOutcome outcome = parse_command_line(row.words);
        // An ASSERT, because the next line dereferences args; the outcome's text tells why the
        // parse failed.
        ASSERT_TRUE(outcome.args) << outcome.text;
        EXPECT_EQ(*outcome.args, row.args) << to_debug_string(*outcome.args);
    }
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithCode2) {
    // The position of an option counts: -l is good before the subcommand but refused after it. The
    // timeout takes plain digits up to 2^64 - 1, so "30s", "-1" and 18446744073709551616, one
    // above the limit, all fail instead of being cut or wrapped round.
    const Words rows[] = {
        {},
        {"-l", "X"},
        {"proxy"},
        {"proxy", "--pipe-id", "1", "-l", "X", "app"},
        {"proxy", "--pipe-id", "1", "--unknown"},
        {"service", "-s", "svc", "--shutdown-timeout", "30s"},
        {"service", "-s", "svc", "--shutdown-timeout", "-1"},
        {"service", "-s", "svc", "--shutdown-timeout", "18446744073709551616"},
        {"service", "--shutdown-timeout", "5"},
        {"bogus"},
        {"help", "bogus"},
    };
    for (const Words& words : rows) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const ParseOutcome outcome = parse_command_line(words);
        EXPECT_FALSE(outcome.args);
        EXPECT_TRUE(outcome.to_stderr);
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_NE(outcome.text.find("Usage"), std::string::npos) << outcome.text;
    }
    // Without any argument the help is what is shown.
    EXPECT_NE(parse_command_line({}).text.find(
                  "Service Wrapper takes a Command Line Application to run it as a service"),
              std::string::npos);
    // The usage error also carries the reason why the number was refused, not just the usage text.
    EXPECT_NE(parse_command_line({"service", "-s", "s", "--shutdown-timeout", "30s"})
                  .text.find("invalid digit found in string"),
              std::string::npos);
}

// Asking for help or the version is no error, yet args stays empty, so a caller has to look at
// exit_code to tell it from a usage error.
TEST(CommandLine, HelpAndVersionGoToStandardOutputWithCode0) {
    struct Row {
        Words words;
        std::vector<std::string> shown;
    };
    // Each text in shown is looked up by itself, so neither their order nor what stands between
    // them is checked.
    const Row rows[] = {
        {{"-V"}, {"dvk-service-wrapper 0.2.4\n"}},
        {{"--version"}, {"dvk-service-wrapper 0.2.4\n"}},
        {{"--help"},
         {"Service Wrapper takes a Command Line Application to run it as a service", "LOG_DIR",
          "Log directory to write diagnostic information and output of the wrapped application",
          "Create a proxy to send a Ctrl+C signal", "Start the service"}},
        {{"help"}, {"Create a proxy to send a Ctrl+C signal"}},
        {{"help", "proxy"},
         {"dvk-service-wrapper proxy", "PIPE_ID", "Pipe Id of the process to stop", "CLI_APP",
          "Command that will be wrapped inside the service"}},
        {{"service", "-h"},
         {"dvk-service-wrapper service", "SERVICE_NAME", "Provides a name for the wrapped service",
          "SHUTDOWN_TIMEOUT=10", "Maximum time the wrapped application can take for shutdown"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.words));
        const ParseOutcome outcome = parse_command_line(row.words);
        EXPECT_FALSE(outcome.args);
        EXPECT_FALSE(outcome.to_stderr);
        EXPECT_EQ(outcome.exit_code, 0);
        for (const std::string& text : row.shown) {
            EXPECT_NE(outcome.text.find(text), std::string::npos) << text << "\n" << outcome.text;
        }
    }
}

// Quotes and backslashes inside a value are escaped, so C:\logs is shown with two backslashes. A
// missing log_dir is None and an empty command is [].
TEST(CommandLine, DebugFormsShowEveryFieldInOrder) {
    const WrapperArgs proxy{R"(C:\logs)", ProxyArgs{"42", {"app", R"(a "q")"}}};
    EXPECT_EQ(to_debug_string(proxy),
              R"(WrapperArgs { log_dir: Some("C:\\logs"), subcommand: Proxy(ProxyArgs { )"
              R"(pipe_id: "42", cli_app: ["app", "a \"q\""] }) })");
    const WrapperArgs service{std::nullopt, ServiceArgs{"svc", 10, {}}};
    EXPECT_EQ(to_debug_string(service),
              R"(WrapperArgs { log_dir: None, subcommand: Service(ServiceArgs { )"
              R"(service_name: "svc", shutdown_timeout: 10, cli_app: [] }) })");
    // Words that are no UTF-8 are shown as UTF-8, a line end written out.
    const WrapperArgs bytes{"/l\xFF", ServiceArgs{"s\xFF", 1, {"a\xFE\nb"}}};
    // The bytes FF and FE can't occur in UTF-8, so each is replaced by U+FFFD, written here as EF
    // BF BD. The line end becomes a backslash and an n, which keeps the whole form on one line.
    EXPECT_EQ(to_debug_string(bytes),
              "WrapperArgs { log_dir: Some(\"/l\xEF\xBF\xBD\"), subcommand: Service(ServiceArgs { "
              "service_name: \"s\xEF\xBF\xBD\", shutdown_timeout: 1, cli_app: "
              "[\"a\xEF\xBF\xBD\\nb\"] }) }");
}

// Without a cause the report is the message alone. A single cause is listed without a number; from
// two on they are numbered from 0, the outermost first.
TEST(ErrorReport, ListsTheCausesUnderCausedBy) {
    using dvk_common::Cause;
    EXPECT_EQ(error_report(Cause(MainError{"Received ExitCode: Some(5)", {}})),
              "Received ExitCode: Some(5)");
    EXPECT_EQ(
        error_report(Cause(MainError{"IO error in winapi call", platform::win32_error(1063)})),
        "IO error in winapi call\n\nCaused by:\n    The service process could not connect "
        "to the service controller. (os error 1063)");
    // Here the cause has a cause of its own: the report walks from outer to inner and on to the
    // system error, which gives entries 0 and 1.
    const MainError inner{"inner", platform::win32_error(2)};
    EXPECT_EQ(error_report(Cause(MainError{"outer", inner})),
              "outer\n\nCaused by:\n    0: inner\n    1: The system cannot find the file "
              "specified. (os error 2)");
}

}  // namespace
}  // namespace dvk_service_wrapper
