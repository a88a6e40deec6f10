/*
 * Checks how settings are gathered from a YAML file, environment variables and command line
 * options, and how they are then turned into typed settings or an error. The work has two stages:
 * configuration_sources finds, reads and decodes the sources into layers, and load_settings or
 * load_logging_config extracts values from those layers. The fixture's load helper chains both
 * stages, while tests that care which stage fails call them separately. Files are real ones in a
 * temporary folder, and the environment is passed in as a list, so the process environment is not
 * changed. Tests about log output hold a ScopedCapture from before the load, because the events
 * are looked up in it afterwards.
 */
#include "mevra_opcua_server/settings/sources.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "dvk_common/testing/temp_dir.hpp"
#include "dvk_tracing/capture.hpp"

namespace mevra_opcua_server {
namespace {

namespace fs = std::filesystem;

// The smallest section that loads by itself. It ends with a newline, so a test can append either
// further keys of `mevra`, indented by two spaces, or a new top-level section.
constexpr std::string_view kMevraSection = "mevra:\n  address: http://monitor\n  api_key: key\n";

// A folder of its own for each test.
class SourcesTest : public ::testing::Test {
  protected:
    // Binary mode keeps marks, NUL bytes and malformed bytes exactly as given. The temporary
    // stream is closed at the end of its statement, so the file is complete before its path is
    // returned.
    fs::path write(const std::string& name, std::string_view bytes) const {
        fs::path path = dir_.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // Takes the words without a program name. Words that yield no arguments become an empty
    // ClArgs, so a rejected command line shows up only in the later expectations of the test.
    static ClArgs args_with(const std::vector<std::string>& words) {
        return parse_command_line(words).args.value_or(ClArgs{});
    }

    static ClArgs config(const fs::path& path) {
        ClArgs args;
        args.config = path;
        return args;
    }

    // An error of the first stage is passed on unchanged, so callers see one error type whichever
    // stage failed.
    static dvk_common::Result<Settings, SettingsError> load(const ClArgs& args,
                                                            const Environment& env = {}) {
        auto layers = configuration_sources(args, env);
        if (!layers) {
            return dvk_common::unexpected(layers.error());
        }
        return load_settings(*layers);
    }

    // The error is touched only when there is no value, so this can be streamed into an assertion
    // for either outcome.
    static std::string error_text(const dvk_common::Result<Settings, SettingsError>& result) {
        return result ? std::string("loaded") : to_string(result.error());
    }

    // GoogleTest builds a new fixture object for each test, which is why several tests can use the
    // same file name.
    const dvk_common::testing::TempDir dir_;
};

TEST_F(SourcesTest, LaterSourcesWinKeyByKey) {
    const fs::path file = write(
        "c.yaml", std::string(kMevraSection) + "  update_interval: 7\nopcua:\n  port: 4840\n");
    const Environment env = {{"MEVRA_OPCUA_SERVER__OPCUA__PORT", "4841"}};
    // The port is set three times: 4840 in the file, 4841 in the environment, 4842 as an option.
    // Taking away the strongest source at each step reveals the next one, so the order is option,
    // environment, file.
    auto with_option = load(args_with({"-c", file.string(), "-p", "4842"}), env);
    ASSERT_TRUE(with_option.has_value()) << error_text(with_option);
    EXPECT_EQ(with_option->opcua.port, 4842);
    EXPECT_EQ(with_option->mevra.update_interval, 7U);  // a sibling key of the file stays

    auto without = load(args_with({"-c", file.string()}), env);
    ASSERT_TRUE(without.has_value()) << error_text(without);
    EXPECT_EQ(without->opcua.port, 4841);

    auto file_only = load(args_with({"-c", file.string()}));
    ASSERT_TRUE(file_only.has_value()) << error_text(file_only);
    EXPECT_EQ(file_only->opcua.port, 4840);
}

TEST_F(SourcesTest, ListsAreReplacedWhole) {
    const fs::path file = write("c.yaml", std::string(kMevraSection) + "  tags: [a, b]\n");
    // Joining the lists would give a, b, c; the environment's list takes the place of the file's
    // instead.
    auto from_env = load(config(file), {{"MEVRA_OPCUA_SERVER__MEVRA__TAGS", "[c]"}});
    ASSERT_TRUE(from_env.has_value()) << error_text(from_env);
    EXPECT_EQ(from_env->mevra.app_server.tags, (std::vector<std::string>{"c"}));

    // Within the command line the option does accumulate: `x,y` is split at the comma and `z` is
    // added. The result as a whole then replaces the lists of both weaker sources.
    auto from_cli = load(args_with({"-c", file.string(), "-t", "x,y", "-t", "z"}),
                         {{"MEVRA_OPCUA_SERVER__MEVRA__TAGS", "[c]"}});
    ASSERT_TRUE(from_cli.has_value()) << error_text(from_cli);
    EXPECT_EQ(from_cli->mevra.app_server.tags, (std::vector<std::string>{"x", "y", "z"}));
}

TEST_F(SourcesTest, TheEnvironmentAlone) {
    // After the prefix, a double underscore separates the levels of the key. Letter case and
    // blanks around the name do not matter. Names with an empty level are skipped, as in
    // `SERVER____OPCUA`, where nothing stands between two separators. The entry with another
    // prefix must not set the port to 1.
    const Environment env = {
        {"MEVRA_OPCUA_SERVER__MEVRA__ADDRESS", "http://monitor"},
        {"MEVRA_OPCUA_SERVER__MEVRA__API_KEY", "key"},
        {"mevra_opcua_server__opcua__port", "4841"},
        {"  MEVRA_OPCUA_SERVER__MEVRA__TAGS  ", "[a, b]"},
        {"MEVRA_OPCUA_SERVER__CONFIG", "ignored"},
        {"OTHER__OPCUA__PORT", "1"},
        {"MEVRA_OPCUA_SERVER__", "skipped"},
        {"MEVRA_OPCUA_SERVER____OPCUA", "skipped"},
        {"MEVRA_OPCUA_SERVER__OPCUA____PORT", "skipped"},
        {"MEVRA_OPCUA_SERVER__OPCUA__", "skipped"},
        {"", "skipped"},
    };
    auto settings = load(ClArgs{}, env);
    ASSERT_TRUE(settings.has_value()) << error_text(settings);
    EXPECT_EQ(settings->opcua.port, 4841);
    EXPECT_EQ(settings->mevra.app_server.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(settings->mevra.app_server.api.api_key, "key");
    EXPECT_EQ(settings->export_, FileExportSettings{});
}

TEST_F(SourcesTest, EnvironmentValuesAreLiterals) {
    // Only the lower-case words `true` and `false` become booleans, and `null` stays a string.
    // `0123` also stays a string, so its leading zero survives, and quotes force a string:
    // `"12345"` is text where `42` is an integer. Inside a list, quotes protect a comma, so
    // `["x,y", 2]` has two items.
    const std::pair<std::string_view, dvk_yaml::Node> cases[] = {
        {"true", dvk_yaml::Node::boolean(true)},
        {"false", dvk_yaml::Node::boolean(false)},
        {"True", dvk_yaml::Node::string("True")},
        {"42", dvk_yaml::Node::integer(42)},
        {"1.5", dvk_yaml::Node::scalar("1.5")},
        {"0123", dvk_yaml::Node::string("0123")},
        {"null", dvk_yaml::Node::string("null")},
        {"", dvk_yaml::Node::string("")},
        {"\"12345\"", dvk_yaml::Node::string("12345")},
        {"\"a \\\"b\\\"\"", dvk_yaml::Node::string("a \"b\"")},
        {"[a,b]",
         dvk_yaml::Node::sequence({dvk_yaml::Node::string("a"), dvk_yaml::Node::string("b")})},
        {"[]", dvk_yaml::Node::sequence()},
        {"[\"x,y\", 2]",
         dvk_yaml::Node::sequence({dvk_yaml::Node::string("x,y"), dvk_yaml::Node::integer(2)})},
        {"plain text", dvk_yaml::Node::string("plain text")},
    };
    for (const auto& [text, node] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_env_literal(text), node);
    }
    // Braces with `=` between key and value give a mapping, whose values follow the same rules:
    // `info` is a string, `true` a boolean.
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mapping.append("level", dvk_yaml::Node::string("info"));
    mapping.append("without_time", dvk_yaml::Node::boolean(true));
    EXPECT_EQ(parse_env_literal("{level=info, without_time=true}"), mapping);
}

TEST_F(SourcesTest, AnApiKeyOfDigitsMustBeQuoted) {
    // Unquoted digits are read as an integer, and a string field does not convert one back. The
    // error names the full key path, so the user can find the variable.
    Environment env = {{"MEVRA_OPCUA_SERVER__MEVRA__ADDRESS", "http://monitor"},
                       {"MEVRA_OPCUA_SERVER__MEVRA__API_KEY", "12345678"}};
    auto digits = load(ClArgs{}, env);
    ASSERT_FALSE(digits.has_value());
    EXPECT_EQ(digits.error().kind(), SettingsError::Kind::ExtractionError);
    EXPECT_EQ(to_string(digits.error()),
              "Settings extraction failed: mevra.api_key: invalid type: integer, expected a "
              "string");
    // Index 1 is the API key, so the order of the entries above matters here.
    env[1].second = "\"12345678\"";
    auto quoted = load(ClArgs{}, env);
    ASSERT_TRUE(quoted.has_value()) << error_text(quoted);
    EXPECT_EQ(quoted->mevra.app_server.api.api_key, "12345678");
}

TEST_F(SourcesTest, TheFileIsDecodedByItsMark) {
    const std::string yaml = std::string(kMevraSection) + "opcua:\n  dns_name: h\xC3\xA9te\n";
    // Turns the UTF-8 text into UTF-16 with its byte order mark in front.
    const auto utf16 = [&](bool big_endian) {
        std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
        // The text is ASCII but for one character (U+00E9).
        for (std::size_t i = 0; i < yaml.size(); ++i) {
            unsigned unit = static_cast<unsigned char>(yaml[i]);
            // 0xC3 is the first of the two UTF-8 bytes of U+00E9. The pair becomes the single unit
            // 0xE9, and the extra increment skips the second byte.
            if (unit == 0xC3) {
                unit = 0xE9;
                ++i;
            }
            // For `h` (0x68) the high byte is 0 and the low byte 0x68, written as 00 68 in
            // big-endian order and 68 00 in little-endian order.
            const char high = static_cast<char>(unit >> 8U);
            const char low = static_cast<char>(unit & 0xFFU);
            bytes += big_endian ? std::string{high, low} : std::string{low, high};
        }
        return bytes;
    };
    // Without a mark the text is taken as UTF-8. A mark must also be removed, or it would stand in
    // front of the first key, `mevra`.
    const std::pair<std::string, std::string> files[] = {
        {"plain.yaml", yaml},
        {"bom.yaml", "\xEF\xBB\xBF" + yaml},
        {"le.yaml", utf16(false)},
        {"be.yaml", utf16(true)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        auto settings = load(config(write(name, bytes)));
        ASSERT_TRUE(settings.has_value()) << error_text(settings);
        EXPECT_EQ(settings->opcua.dns_name, "h\xC3\xA9te");
    }
}

TEST_F(SourcesTest, MalformedBytesBecomeReplacementCharacters) {
    const std::string_view fffd = "\xEF\xBF\xBD";
    // The literal is split because a hex escape takes in every hex digit that follows, and `b` is
    // one.
    EXPECT_EQ(decode_config_text("a\xFF"
                                 "b"),
              "a" + std::string(fffd) + "b");
    // The length is explicit because the bytes contain NULs. After the mark the units are `a`,
    // 0xD800 and `b`: a leading surrogate without its partner becomes one replacement character,
    // and the `b` after it is kept.
    const std::string lone_lead(
        "\xFF\xFE"
        "a\x00\x00\xD8"
        "b\x00",
        8);
    EXPECT_EQ(decode_config_text(lone_lead), "a" + std::string(fffd) + "b");
    // The mirrored case in big-endian order: the trailing surrogate 0xDC00 comes first, with no
    // leading one before it.
    const std::string lone_trail(
        "\xFE\xFF\xDC\x00\x00"
        "c",
        6);
    EXPECT_EQ(decode_config_text(lone_trail), std::string(fffd) + "c");
    // Five bytes are the mark, one whole unit and half a unit. The leftover byte becomes a
    // replacement character instead of being dropped.
    const std::string odd_end(
        "\xFF\xFE"
        "a\x00"
        "b",
        5);
    EXPECT_EQ(decode_config_text(odd_end), "a" + std::string(fffd));
    // The two bytes form one cut-off sequence and give one replacement character, not two.
    EXPECT_EQ(decode_config_text("\xEF\xBB"), "\xEF\xBF\xBD");  // too short for the mark

    auto settings =
        load(config(write("bad.yaml", std::string(kMevraSection) + "opcua:\n  dns_name: a\xFF"
                                                                   "b\n")));
    ASSERT_TRUE(settings.has_value()) << error_text(settings);
    EXPECT_EQ(settings->opcua.dns_name, "a" + std::string(fffd) + "b");
}

TEST_F(SourcesTest, TheFileThatIsNamed) {
    const fs::path good = write("good.yaml", kMevraSection);
    const fs::path missing = dir_.path() / "missing.yaml";
    const Environment env = {{"MEVRA_OPCUA_SERVER__CONFIG_FILE", good.string()}};

    auto from_env = load(ClArgs{}, env);
    ASSERT_TRUE(from_env.has_value()) << error_text(from_env);

    // The environment names a good file, but there is no falling back to it once the option names
    // one that is missing.
    auto option_wins = load(config(missing), env);
    ASSERT_FALSE(option_wins.has_value());
    EXPECT_EQ(option_wins.error().kind(), SettingsError::Kind::ConfigFileDoesNotExist);
    EXPECT_EQ(to_string(option_wins.error()),
              "Provided config file does not exist: " + missing.string());
    EXPECT_FALSE(option_wins.error().cause().has_value());

    // A variable set to an empty text still counts as naming a file, so it fails instead of being
    // treated as unset.
    auto empty = load(ClArgs{}, {{"MEVRA_OPCUA_SERVER__CONFIG_FILE", ""}});
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(to_string(empty.error()), "Provided config file does not exist: ");

    // A folder does exist, so the error is of kind Io, with the system's reason kept in the cause.
    auto directory = load(config(dir_.path()));
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().kind(), SettingsError::Kind::Io);
    EXPECT_EQ(to_string(directory.error()), "Failed to read config file");
    EXPECT_NE(directory.error().cause().text().find("Is a directory"), std::string::npos)
        << directory.error().cause().text();

    // A folder on the way that is a file: examining fails, but not with "not found".
    auto not_a_folder = load(config(good / "inner.yaml"));
    ASSERT_FALSE(not_a_folder.has_value());
    EXPECT_EQ(not_a_folder.error().kind(), SettingsError::Kind::Io);
    EXPECT_NE(not_a_folder.error().cause().text().find("Not a directory"), std::string::npos)
        << not_a_folder.error().cause().text();
}

TEST_F(SourcesTest, AFileLargerThanAnyConfigurationIsRefusedUnread) {
    constexpr std::size_t kLimit = std::size_t{16} * 1024 * 1024;
    // The settings, then a comment up to the limit.
    std::string text(kMevraSection);
    // The section ends with a newline, so `#` starts a comment line, and the padding brings the
    // file to exactly 16 * 1024 * 1024 = 16777216 bytes, which is still accepted.
    text += '#';
    text.resize(kLimit, 'x');
    const fs::path at_limit = write("at-limit.yaml", text);
    auto read = load(config(at_limit));
    ASSERT_TRUE(read.has_value()) << error_text(read);
    EXPECT_EQ(read->mevra.app_server.api.api_key, "key");

    // A file one byte longer, and a device that never ends: the reading
    // stops at the limit.
    for (const fs::path& path : {write("over-limit.yaml", text + "x"), fs::path("/dev/zero")}) {
        SCOPED_TRACE(path.string());
        auto refused = configuration_sources(config(path), {});
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), SettingsError::Kind::Io);
        EXPECT_EQ(to_string(refused.error()), "Failed to read config file");
        EXPECT_EQ(refused.error().cause().text(),
                  "Failed to read more than 16 MiB of " + path.string() + ": File too large");
    }
}

TEST_F(SourcesTest, MissingParametersAreReportedAndLogged) {
    const dvk_tracing::ScopedCapture capture;
    auto settings = load(ClArgs{});
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().kind(), SettingsError::Kind::MissingFieldError);
    EXPECT_EQ(to_string(settings.error()),
              "The configuration is missing one or more parameters.\n"
              "Please add them via configuration file, environment variables, or command line "
              "arguments.\n"
              "Missing parameter: mevra");
    EXPECT_FALSE(settings.error().cause().has_value());
    // The one event also shows that a failed load is logged once. The size is asserted first
    // because the lines below index into the list.
    const auto events = capture->find("Incomplete settings");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, dvk_tracing::Level::Error);
    EXPECT_EQ(events[0].target, "mevra_opcua_server::settings");
    EXPECT_EQ(events[0].fields.at("error"), "MissingFieldError(\"mevra\")");

    // The key alone makes the `mevra` section exist, so the missing parameter is now the field
    // inside it, named without its section.
    auto address = load(ClArgs{}, {{"MEVRA_OPCUA_SERVER__MEVRA__API_KEY", "k"}});
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(to_debug_string(address.error()), "MissingFieldError(\"address\")");
}

TEST_F(SourcesTest, TextThatIsNotYamlFailsOnlyAtTheLoad) {
    const dvk_tracing::ScopedCapture capture;
    // The first text is broken YAML; the second is valid YAML, but a list where a mapping is
    // needed. Both pass the first stage and fail as extraction errors.
    for (const std::string_view text : {"a: [", "- just\n- a list\n"}) {
        SCOPED_TRACE(text);
        auto layers = configuration_sources(config(write("bad.yaml", text)), {});
        ASSERT_TRUE(layers.has_value());
        auto settings = load_settings(*layers);
        ASSERT_FALSE(settings.has_value());
        EXPECT_EQ(settings.error().kind(), SettingsError::Kind::ExtractionError);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(to_string(settings.error()).rfind("Settings extraction failed: ", 0), 0U);
        EXPECT_TRUE(settings.error().cause().has_value());
    }
    // The log line belongs to missing parameters only, not to extraction errors.
    EXPECT_EQ(capture->count("Incomplete settings"), 0U);

    // A file holding only a comment adds no settings and is no error; the environment supplies
    // what is required.
    auto empty = load(config(write("empty.yaml", "# nothing yet\n")),
                      {{"MEVRA_OPCUA_SERVER__MEVRA__ADDRESS", "http://m"},
                       {"MEVRA_OPCUA_SERVER__MEVRA__API_KEY", "k"}});
    EXPECT_TRUE(empty.has_value()) << error_text(empty);
}

TEST_F(SourcesTest, TheLoggingStartReadsOnlyItsSection) {
    const dvk_tracing::ScopedCapture capture;
    // No source gives a `mevra` section, which would fail load_settings. The level from the option
    // and `without_time` from the environment meet in the same console section.
    auto layers =
        configuration_sources(args_with({"--console-level", "debug"}),
                              {{"MEVRA_OPCUA_SERVER__LOGGING__CONSOLE__WITHOUT_TIME", "true"}});
    ASSERT_TRUE(layers.has_value());
    auto logging = load_logging_config(*layers);
    ASSERT_TRUE(logging.has_value()) << to_string(logging.error());
    EXPECT_EQ(logging->console,
              (dvk_logger::console::Config{dvk_tracing::LevelFilter::Debug, true}));

    // A file level creates the file section, which then requires a directory. The error is
    // returned, but unlike in load_settings nothing is logged.
    auto incomplete = configuration_sources(args_with({"--file-level", "debug"}), {});
    ASSERT_TRUE(incomplete.has_value());
    auto missing = load_logging_config(*incomplete);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(to_debug_string(missing.error()), "MissingFieldError(\"directory\")");
    EXPECT_EQ(capture->count("Incomplete settings"), 0U);
}

TEST_F(SourcesTest, ErrorTextsAndCauses) {
    const auto does_not_exist = SettingsError::config_file_does_not_exist("/x.yaml");
    EXPECT_EQ(to_debug_string(does_not_exist), "ConfigFileDoesNotExist(\"/x.yaml\")");
    // in_field puts the outer key in front of the message. The text of an extraction error already
    // includes its cause, whereas the Io error below leaves the details to cause().
    const auto extraction =
        SettingsError::extraction_error(dvk_yaml::Error::missing_field("x").in_field("a"));
    EXPECT_EQ(to_string(extraction), "Settings extraction failed: a: missing field `x`");
    EXPECT_EQ(extraction.cause().text(), "a: missing field `x`");
    const auto io = SettingsError::io(
        IoError{"open", "/x.yaml", std::make_error_code(std::errc::permission_denied)});
    EXPECT_EQ(to_string(io), "Failed to read config file");
    EXPECT_EQ(io.cause().text(), "Failed to open /x.yaml: Permission denied");
}

}  // namespace
}  // namespace mevra_opcua_server
