/*
 * Checks how the logger's command line options become a Cli value and then a YAML layer. parse()
 * runs the arguments through a new CLI11 app, layer() serializes the result and emits it as text,
 * and refusal() turns a parse error into its message, so the tests compare plain values and
 * strings. They cover what counts as given, which texts are refused and why, and the names, order
 * and helps of the registered options. No state passes from one test to the next.
 */
#include "dvk_logger/cli.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "dvk_yaml/emit.hpp"

namespace dvk_logger::cli {
namespace {

// The options are registered before the parse and their values taken after it, since app.parse()
// is what fills them. A refused value leaves as a CLI::ParseError, which refusal() catches.
Cli parse(std::vector<std::string> args) {
    CLI::App app("test");
    const auto options = add_options(app);
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    app.parse(args);
    return options.values();
}

// The reason text of a refused value, or "accepted".
std::string refusal(std::vector<std::string> args) {
    try {
        parse(std::move(args));
        return "accepted";
    } catch (const CLI::ParseError& error) {
        return error.what();
    }
}

// Each stage that can fail has its own text, so a failed comparison shows whether serializing or
// emitting went wrong.
std::string layer(const Cli& cli) {
    auto node = serialize(cli);
    return node ? dvk_yaml::emit(*node).value_or("emit failed") : "serialize failed";
}

TEST(LoggerCliTest, PresenceRules) {
    EXPECT_TRUE(parse({}).empty());
    EXPECT_EQ(layer(parse({})), "{}\n");

    const Cli only_time = parse({"--console-without-time"});
    // The bare flag means true, while the level that was not given stays unset and is left out of
    // the layer below.
    EXPECT_EQ(only_time.console, (ConsoleConfig{std::nullopt, true}));
    EXPECT_FALSE(only_time.file);
    EXPECT_EQ(layer(only_time), "console:\n  without_time: true\n");

    // An explicit false is a given value too: it makes a console section instead of counting as
    // absent.
    EXPECT_EQ(parse({"--console-without-time", "false"}).console, (ConsoleConfig{{}, false}));
    EXPECT_EQ(parse({"--console-without-time=true"}).console, (ConsoleConfig{{}, true}));
    EXPECT_EQ(parse({"--otel-enabled"}).otel, OtelConfig{true});
    EXPECT_EQ(layer(parse({"--otel-enabled"})), "otel:\n  enabled: true\n");

    const Cli file = parse({"--file-level", "debug", "--file-max-files-kept", "+3",
                            "--file-max-size", "0.5MB", "--global-filter", "info,x=debug"});
    // "0.5MB" is decimal, 0.5 * 1,000,000 = 500,000 bytes, and comes out again as "500 KB". The
    // plus sign of "+3" is accepted.
    EXPECT_EQ(file.file, (FileConfig{"debug", std::nullopt, 500'000, 3}));
    EXPECT_EQ(file.global_filter, "info,x=debug");
    EXPECT_EQ(layer(file),
              "file:\n  level: debug\n  max_size: 500 KB\n  max_files_kept: 3\n"
              "global_filter: info,x=debug\n");
    // Blanks around the size are ignored, and MiB is binary: 2 * 1024 * 1024 = 2,097,152.
    EXPECT_EQ(parse({"--file-max-size", " 2 MiB "}).file->max_size, 2'097'152U);
    EXPECT_EQ(parse({"--file-directory", "/var/log/m"}).file->directory, "/var/log/m");
}

TEST(LoggerCliTest, RefusesBadValuesWithTheirReasons) {
    // Each reason is a part of the message, looked for anywhere in it. 18446744073709551616 is
    // 2^64, one more than 64 bits can hold.
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"--console-without-time", "FALSE"}, "invalid value 'FALSE'"},
        {{"--file-level", "INFO"}, "[possible values: trace, debug, info, warn, error, off]"},
        {{"--file-max-files-kept", "0"}, "number would be zero for non-zero type"},
        {{"--file-max-files-kept", ""}, "cannot parse integer from empty string"},
        {{"--file-max-files-kept", "3x"}, "invalid digit found in string"},
        {{"--file-max-files-kept", "18446744073709551616"},
         "number too large to fit in target type"},
        {{"--file-max-size", "1 K B"}, "('B' or no character is expected)"},
        {{"--file-max-size", "1KiBs"}, "('i' or no character is expected)"},
        {{"--file-directory", ""}, "a value is required"},
        {{"--global-filter", "x=verbose"}, "error parsing level filter"},
        {{"--global-filter", "a[b"}, "invalid filter directive"},
        {{"--file-level", "info", "--file-level", "info"}, "--file-level"},
    };
    for (const auto& [args, reason] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const std::string text = refusal(args);
        EXPECT_NE(text, "accepted");
        EXPECT_NE(text.find(reason), std::string::npos) << text;
    }
}

TEST(LoggerCliTest, OptionsInOrderWithTheirHelps) {
    CLI::App app("test");
    add_options(app);
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        // CLI11 gives the app a help flag of its own; the group keeps it out of the list.
        if (option->get_group() == "Logging") {
            names.push_back(option->get_name() + " " + option->get_type_name());
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "--file-level file-level", "--file-directory DIRECTORY",
                  "--file-max-size MAX_SIZE", "--file-max-files-kept MAX_FILES_KEPT",
                  "--console-level console-level", "--console-without-time console-without-time",
                  "--global-filter GLOBAL_FILTER", "--otel-enabled ENABLED"}));
    EXPECT_EQ(long_help("file-directory"), "");
    EXPECT_EQ(long_help("console-level"), "The option 'off' turns off console logging completely");
    EXPECT_EQ(possible_values("console-without-time"),
              (std::vector<std::string_view>{"true", "false"}));
}

}  // namespace
}  // namespace dvk_logger::cli
