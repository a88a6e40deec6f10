/*
 * Checks how YAML text becomes a logging Config and how a Config is written back. read() chains
 * the YAML parser and read_config(), and error_text() reduces the outcome to a message that holds
 * the key path and the position. Most tests feed short documents through these two; the others
 * call the directive check, write_config(), the reader for a nested "logging" key and the debug
 * text directly. The round trip test joins both directions: what write_config() produces has to
 * read back as the same Config.
 */
#include "dvk_logger/config_yaml.hpp"

#include <gtest/gtest.h>

#include "dvk_yaml/emit.hpp"
#include "dvk_yaml/parse.hpp"

namespace dvk_logger {
namespace {

using dvk_tracing::LevelFilter;

// A syntax error is passed on in the same result type as a refused value, so callers need not tell
// the two stages apart.
dvk_yaml::Result<Config> read(std::string_view text) {
    auto node = dvk_yaml::parse(text);
    if (!node) {
        return dvk_common::unexpected(node.error());
    }
    return read_config(*node);
}

// An accepted document gives "no error", so a test that expects a refusal fails with a readable
// text.
std::string error_text(std::string_view yaml) {
    auto config = read(yaml);
    return config ? std::string("no error") : dvk_yaml::to_string(config.error());
}

TEST(LoggingConfigTest, AbsentKeysTakeTheDefaults) {
    // Unknown keys are ignored, and a null file or global_filter counts as absent. A null console
    // or otel is refused instead, as the cases for bad values show.
    const std::string_view texts[] = {"{}", "console: {}\nunknown: 1", "file: null",
                                      "global_filter: ~"};
    for (const auto text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read(text), Config{});
    }
    auto file = read("file:\n  directory: /var/log/x\n");
    ASSERT_TRUE(file.has_value());
    // Only the directory was given; the level, the 10,000,000 bytes and the 5 kept files are
    // defaults.
    EXPECT_EQ(file->file, (file::Config{LevelFilter::Info, "/var/log/x", 10'000'000, 5}));
}

TEST(LoggingConfigTest, ReadsEveryKey) {
    // The quoted '2' is a level by number, here warn. "80 Mb" counts bits: 80,000,000 / 8 =
    // 10,000,000 bytes. The unknown key colour is ignored inside a section as well.
    auto config = read(
        "console: {level: DEBUG, without_time: true}\n"
        "global_filter: info,mevra_api=debug\n"
        "file: {level: '2', directory: logs, max_size: 80 Mb, max_files_kept: 3, colour: red}\n"
        "otel: {enabled: true}\n");
    ASSERT_TRUE(config.has_value()) << dvk_yaml::to_string(config.error());
    EXPECT_EQ(*config, (Config{{LevelFilter::Debug, true},
                               "info,mevra_api=debug",
                               file::Config{LevelFilter::Warn, "logs", 10'000'000, 3},
                               {true}}));
}

TEST(LoggingConfigTest, RecordsAsSequencesOfTheirFields) {
    // Values are taken by position: console, global_filter, file, otel. The null in second place
    // leaves the filter unset, and [warn, logs] stops early, so the size and the count of kept
    // files take their defaults.
    auto config = read("[[debug, true], ~, [warn, logs], [true]]");
    ASSERT_TRUE(config.has_value()) << dvk_yaml::to_string(config.error());
    EXPECT_EQ(*config, (Config{{LevelFilter::Debug, true},
                               std::nullopt,
                               file::Config{LevelFilter::Warn, "logs", 10'000'000, 5},
                               {true}}));
    // A sequence that is too long is refused, and column 7 is its opening bracket. One that is too
    // short is refused only if a field without a default is missing, such as directory below.
    EXPECT_EQ(error_text("otel: [true, false]"),
              "otel: invalid length 2, expected struct Config with 1 elements at line 1 column 7");
    EXPECT_EQ(error_text("file: [info]"), "file: missing field `directory` at line 1 column 7");
}

TEST(LoggingConfigTest, LevelTexts) {
    // Names are read in any mix of cases. Numbers in quotes run from 0 for off to 5 for trace and
    // may carry a plus sign.
    const std::pair<std::string_view, LevelFilter> cases[] = {
        {"INFO", LevelFilter::Info}, {"Info", LevelFilter::Info}, {"'3'", LevelFilter::Info},
        {"''", LevelFilter::Error},  {"'+0'", LevelFilter::Off},  {"trace", LevelFilter::Trace},
        {"wArN", LevelFilter::Warn}, {"'5'", LevelFilter::Trace}, {"off", LevelFilter::Off},
    };
    for (const auto& [text, level] : cases) {
        SCOPED_TRACE(text);
        auto config = read("console: {level: " + std::string(text) + "}");
        ASSERT_TRUE(config.has_value()) << dvk_yaml::to_string(config.error());
        EXPECT_EQ(config->console.level, level);
    }
}

TEST(LoggingConfigTest, RefusesBadValuesWithTheirTexts) {
    // Each message starts with the path of the key at fault. An unquoted 3 is refused as a level
    // because it is a YAML integer, although the text '3' is accepted.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"console: {level: verbose}",
         "console.level: error parsing level filter: expected one of \"off\", \"error\", "
         "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5"},
        {"console: {level: ' info'}", "console.level: error parsing level filter"},
        {"console: {level: 3}", "console.level: invalid type: integer, expected a string"},
        {"file: {level: info}", "file: missing field `directory`"},
        {"otel: {}", "otel: missing field `enabled`"},
        {"console:", "console: invalid type: unit value, expected struct Config"},
        {"otel: null", "otel: invalid type: unit value, expected struct Config"},
        {"file: {directory: null}",
         "file.directory: invalid type: unit value, expected a string at line 1 column 19"},
        {"file:\n  directory:\n", "file.directory: invalid type: unit value, expected a string"},
        {"file: {directory: d, max_files_kept: 0}",
         "file.max_files_kept: invalid value: integer, expected a non-zero u64"},
        {"file: {directory: d, max_files_kept: -1}",
         "file.max_files_kept: invalid value: integer, expected a non-zero u64"},
        {"file: {directory: d, max_size: -5}",
         "file.max_size: invalid type: integer, expected a string such as \"123\", "
         "\"123KiB\", \"50.84 MB\", or a positive integer smaller than 18446744073709551616"},
        {"file: {directory: d, max_size: 1.5}", "file.max_size: invalid type: floating point"},
        {"file: {directory: d, max_size: '5.'}",
         "file.max_size: the character '.' is not a number"},
        {"file: {directory: d, max_size: '-5'}",
         "file.max_size: the character '-' is not a number"},
        {"global_filter: mevra=verbose", "global_filter: error parsing level filter"},
        {"global_filter: 'a[b'", "global_filter: invalid filter directive"},
    };
    for (const auto& [yaml, message] : cases) {
        SCOPED_TRACE(yaml);
        // rfind with position 0 can match only at the start, so this compares a prefix and lets a
        // case leave out the rest of the message, such as the position.
        EXPECT_EQ(error_text(yaml).rfind(message, 0), 0U) << error_text(yaml);
    }
}

TEST(LoggingConfigTest, SizesReadFromNumbersAndTexts) {
    // A bare number is a count of bytes. "10 MB" and "80 Mb" are the same size, as the second
    // counts bits, and 1.5 KiB is 1.5 * 1024 = 1536.
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {"10000000", 10'000'000},
        {"10 MB", 10'000'000},
        {"80 Mb", 10'000'000},
        {"1.5 KiB", 1536},
        {"'7'", 7},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text);
        auto config = read("file: {directory: d, max_size: " + std::string(text) + "}");
        ASSERT_TRUE(config.has_value()) << dvk_yaml::to_string(config.error());
        EXPECT_EQ(config->file->max_size, bytes);
    }
}

TEST(LoggingConfigTest, FilterDirectives) {
    // The comma inside {x=1,y=2} belongs to the span's fields and does not end the directive.
    // Empty pieces, as after "debug,,", are skipped.
    for (const std::string_view good :
         {"info", "info,mevra_api=debug", "mevra_api", "a::b[span{x=1,y=2}]=trace", "[{id}]=warn",
          "", "debug,,"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(check_filter_directives(good).has_value());
    }
    // In order: an unknown level, a blank in the target, no level after the equals sign, a bracket
    // left open, and fields outside of span brackets.
    for (const std::string_view bad : {"x=verbose", "a b=info", "x=", "a[b=info", "a{b}=info"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(check_filter_directives(bad).has_value());
    }
}

TEST(LoggingConfigTest, WritesOnlyWhatIsSetAndReadsBack) {
    // The console and otel sections are written even with default values, while the unset
    // global_filter and file leave no key behind.
    auto minimal = write_config(Config{});
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(dvk_yaml::emit(*minimal),
              "console:\n  level: off\n  without_time: false\notel:\n  enabled: false\n");

    const Config full{{LevelFilter::Trace, true},
                      "info",
                      file::Config{LevelFilter::Info, "/var/log/x", 10'000'000, 5},
                      {true}};
    auto node = write_config(full);
    ASSERT_TRUE(node.has_value());
    const auto text = dvk_yaml::emit(*node);
    ASSERT_TRUE(text.has_value());
    // The size is written with a unit, so reading it back has to give exactly 10,000,000 again for
    // the comparison below to hold.
    EXPECT_NE(text->find("max_size: 10 MB\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("max_files_kept: 5\n"), std::string::npos) << *text;
    EXPECT_EQ(read(*text), full);

    Config bad;
    // The byte 0xff cannot occur in UTF-8. A path may hold it but YAML text cannot, so
    // write_config() returns an error instead of a node.
    bad.file = file::Config{LevelFilter::Info, "\xff", 1, 1};
    EXPECT_EQ(dvk_yaml::to_string(write_config(bad).error()),
              "path contains invalid UTF-8 characters");
}

TEST(LoggingConfigTest, NestedLoggingReadsOnlyItsKey) {
    // The port value would be odd for any reader, but without a logging key the result is simply
    // the default Config.
    auto other = dvk_yaml::parse("mevra: {port: [not, read]}\n");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(read_nested_logging(*other), Config{});
    auto given = dvk_yaml::parse("logging: {console: {level: warn}}\nmevra: 1\n");
    ASSERT_TRUE(given.has_value());
    EXPECT_EQ(read_nested_logging(*given)->console.level, LevelFilter::Warn);
    // The path in the message starts at the outer document, with "logging." in front, and column
    // 17 is the inner empty mapping.
    auto bad = dvk_yaml::parse("logging: {otel: {}}\n");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(dvk_yaml::to_string(read_nested_logging(*bad).error()),
              "logging.otel: missing field `enabled` at line 1 column 17");
}

TEST(LoggingConfigTest, DebugText) {
    Config config;
    config.file = file::Config{LevelFilter::Info, "logs", 10, 5};
    // Unset optional parts print as None and set ones inside Some(...), with the path in quotes.
    EXPECT_EQ(to_debug_string(config),
              "Config { console: Config { level: off, without_time: false }, global_filter: "
              "None, file: Some(Config { level: info, directory: \"logs\", max_size: 10, "
              "max_files_kept: 5 }), otel: Config { enabled: false } }");
}

}  // namespace
}  // namespace dvk_logger
