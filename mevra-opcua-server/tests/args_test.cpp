/*
 * Checks the command line of the server program from two sides. Most tests call the parser
 * in-process and follow one chain: words become a ParseOutcome, its ClArgs become a settings
 * layer, and the layer is emitted as YAML and compared as text. One test runs the built binary
 * through a shell, because exit codes and the split between standard output and standard error
 * show only there. Help texts and the example configuration are compared byte for byte with files
 * in the golden directory, so a change of wording needs the matching golden file changed with it.
 */
#include "mevra_opcua_server/settings/args.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "dvk_yaml/emit.hpp"
#include "mevra_opcua_server/settings.hpp"

namespace mevra_opcua_server {
namespace {

// Reads in binary mode so that line endings reach the comparison unchanged. A file that cannot be
// opened gives an empty string instead of an error, so a wrong name shows up as a text mismatch in
// the caller.
std::string golden(const std::string& name) {
    std::ifstream file(std::string(MEVRA_OPCUA_SERVER_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

struct ProgramRun {
    // Stays -1 when the pipe cannot be opened, which no test expects, so a run that never started
    // cannot pass for a success.
    int exit_code = -1;
    std::string out;
};

// Runs the program with `arguments` (shell words); its standard error is dropped.
ProgramRun run_program(const std::string& arguments, const std::string& environment = {}) {
    // The environment text stands in front of the binary, so "env NAME=value" becomes the command
    // and starts the program with that variable set. When it is empty, only a leading blank
    // remains, which the shell ignores.
    const std::string command = environment + " " + std::string(MEVRA_OPCUA_SERVER_BINARY) + " " +
                                arguments + " 2>/dev/null";
    ProgramRun run;
    std::FILE* pipe = popen(command.c_str(), "r");  // NOLINT(cert-env33-c): a test of the program
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    // Drains the pipe to its end before pclose. Waiting first could hang, as a program with more
    // output than the pipe holds would block on writing. Each round appends just the bytes
    // received, since the buffer is not terminated.
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        run.out.append(buffer.data(), got);
    }
    const int status = pclose(pipe);
    // The exit status is meaningful only after a normal exit; any other ending maps to -1 and so
    // differs from the 0 and 2 the tests compare with.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Records a failure with the parser's message when the words are refused, then goes on with empty
// arguments, so the calling test still reports its own comparisons instead of reading an absent
// value.
ClArgs parse(const std::vector<std::string>& words) {
    ParseOutcome outcome = parse_command_line(words);
    EXPECT_TRUE(outcome.args.has_value()) << outcome.text;
    return outcome.args.value_or(ClArgs{});
}

// Turns words into the YAML of the settings layer. A failure in either step becomes a fixed text
// that no expected YAML equals, so the comparison in the caller names the step that broke.
std::string layer(const std::vector<std::string>& words) {
    auto node = serialize_args(parse(words));
    return node ? dvk_yaml::emit(*node).value_or("emit failed") : "serialize failed";
}

TEST(CommandLineTest, HelpAndExampleMatchTheGoldenFiles) {
    EXPECT_EQ(short_help(), golden("short-help.txt"));
    EXPECT_EQ(long_help(), golden("long-help.txt"));
    auto example = settings_to_yaml(Settings::default_value());
    ASSERT_TRUE(example.has_value());
    // The golden file ends with a line break that the emitted settings text lacks, hence the one
    // added here.
    EXPECT_EQ(*example + "\n", golden("config-file-example.yaml"));
}

TEST(CommandLineTest, TheProgramPrintsAndEndsWithItsExitCodes) {
    // Pairs of shell words and the exact standard output. The last pair shows that a port given on
    // the command line does not alter the example: it prints the same golden file as without it.
    const std::pair<std::string, std::string> printing[] = {
        {"-h", golden("short-help.txt")},
        {"--help", golden("long-help.txt")},
        {"help", golden("long-help.txt")},
        {"-V", "Dravik Mevra OPC UA Server 2.0.0\n"},
        {"--version", "Dravik Mevra OPC UA Server 2.0.0\n"},
        {"print-config-file-example", golden("config-file-example.yaml")},
        {"-p 4841 print-config-file-example", golden("config-file-example.yaml")},
    };
    for (const auto& [arguments, text] : printing) {
        SCOPED_TRACE(arguments);
        const ProgramRun run = run_program(arguments);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, text);
    }
    // The help names the variable of the key, never its value.
    const ProgramRun with_key =
        run_program("--help", "env MEVRA_OPCUA_SERVER__MEVRA__API_KEY=not-for-your-eyes");
    EXPECT_EQ(with_key.exit_code, 0);
    EXPECT_EQ(with_key.out, golden("long-help.txt"));

    // 70000 does not fit a 16-bit port. The complaint belongs on standard error, which the run
    // drops, so standard output has to be empty.
    const ProgramRun usage = run_program("--opcua-port 70000");
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.out, "");
}

// Loading the settings from a run of the program: program_test.cpp.

TEST(CommandLineTest, UsageErrorsEndWithStatusTwo) {
    // Each case pairs the words with a piece of text the message must contain: usually the option
    // at fault, otherwise the reason. 18446744073709551616 is 2^64, one more than an unsigned
    // 64-bit number can hold. "ABC" fails for its three digits, while "zz" has an even count and
    // fails on its first character.
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{"--opcua-port", "70000"}, "--opcua-port"},
        {{"--opcua-port", "-1"}, "--opcua-port"},
        {{"--opcua-port", "0x10"}, "--opcua-port"},
        {{"--api-key", "x"}, "--api-key"},
        {{"--export-path", ""}, "--export-path"},
        {{"--export-path="}, "--export-path"},
        {{"-c", ""}, "--config"},
        {{"--opcua-enable-unencrypted-endpoint", "yes"}, "yes"},
        {{"--opcua-enable-unencrypted-endpoint"}, "--opcua-enable-unencrypted-endpoint"},
        {{"-p", "1", "-p", "2"}, "--opcua-port"},
        {{"--export", "true", "--export", "true"}, "--export"},
        {{"print-config-file-exampel"}, "print-config-file-exampel"},
        {{"stray"}, "stray"},
        {{"--opcua-certificate-fingerprint", "ABC"}, "Odd number of digits"},
        {{"--opcua-certificate-fingerprint", "zz"}, "Invalid character 'z' at position 0"},
        {{"--opcua-certificate-store-path", "Cert:\\Nowhere"}, "--opcua-certificate-store-path"},
        {{"--update-interval", "18446744073709551616"}, "number too large"},
        {{"--file-max-files-kept", "0"}, "number would be zero for non-zero type"},
        {{"help", "nothing"}, "nothing"},
        {{"--opcua-dns-name", "h\xffst"}, "invalid UTF-8"},
    };
    for (const auto& [words, part] : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const ParseOutcome outcome = parse_command_line(words);
        EXPECT_FALSE(outcome.args.has_value());
        EXPECT_EQ(outcome.exit_code, 2);
        EXPECT_TRUE(outcome.to_stderr);
        // Looks for a part rather than the whole message, so the wording around it may change; the
        // usage line must follow in every case.
        EXPECT_NE(outcome.text.find(part), std::string::npos) << outcome.text;
        EXPECT_NE(outcome.text.find("Usage: mevra-opcua-server"), std::string::npos);
    }
}

TEST(CommandLineTest, HelpAndVersionEndWithStatusZero) {
    // Help and version also return no arguments, just like an error. What tells them apart is
    // status 0 and text meant for standard output.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"-h"}, {"--help"}, {"help"}, {"-V"}, {"--version"}, {"help", "help"}}) {
        SCOPED_TRACE(::testing::PrintToString(words));
        const ParseOutcome outcome = parse_command_line(words);
        EXPECT_FALSE(outcome.args.has_value());
        EXPECT_EQ(outcome.exit_code, 0);
        EXPECT_FALSE(outcome.to_stderr);
    }
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this sentence.
    EXPECT_EQ(parse_command_line({"help", "print-config-file-example"})
                  .text.rfind("Print an example configuration file to 'stdout'", 0),
              0U);
}

TEST(CommandLineTest, ReadsEveryOption) {
    // Mixes the accepted spellings on purpose: long and short options, a value as the next word,
    // and a value joined with an equals sign, as in -p=4841.
    const ClArgs args = parse({"-c",
                               "/etc/m.yaml",
                               "-p=4841",
                               "--opcua-enable-unencrypted-endpoint",
                               "true",
                               "--opcua-dns-name",
                               "host",
                               "--opcua-certificate-fingerprint",
                               "AB01",
                               "--opcua-certificate-store-path",
                               "/srv/pki",
                               "--opcua-certificate-accept-all-clients",
                               "false",
                               "--opcua-browse-name",
                               "%NAME",
                               "--opcua-display-name=",
                               "--opcua-node-id",
                               "x",
                               "-t",
                               "a,b",
                               "-t=c",
                               "-a=10.0.0.5",
                               "--allow-invalid-certificates",
                               "true",
                               "--update-interval",
                               "5",
                               "--disable-tag-inheritance",
                               "true",
                               "-i",
                               "60",
                               "--export-path",
                               "/tmp/n.csv",
                               "--export",
                               "true",
                               "--console-level",
                               "debug"});
    EXPECT_EQ(args.config, std::filesystem::path("/etc/m.yaml"));
    EXPECT_EQ(args.opcua.port, 4841);
    EXPECT_EQ(args.opcua.enable_unencrypted_endpoint, true);
    EXPECT_EQ(args.opcua.dns_name, "host");
    // The hexadecimal text is decoded in pairs of digits: AB01 gives the two bytes 0xab and 0x01.
    EXPECT_EQ(args.opcua.certificate.fingerprint, (std::vector<std::uint8_t>{0xab, 0x01}));
    EXPECT_EQ(args.opcua.certificate.store_path,
              dvk_certificate_manager::StoreLocation::directory("/srv/pki"));
    EXPECT_EQ(args.opcua.certificate.accept_all_client_certificates, false);
    EXPECT_EQ(args.opcua.browse_name, "%NAME");
    // An equals sign with nothing after it counts as a given, empty value here, which is different
    // from leaving the option out. The export path refuses the same spelling.
    EXPECT_EQ(args.opcua.display_name, "");
    EXPECT_EQ(args.opcua.node_id, "x");
    // Repeated use adds up and commas split: "a,b" followed by "c" gives three tags in the order
    // given.
    EXPECT_EQ(args.mevra.app_server.tags, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(args.mevra.app_server.address, "10.0.0.5");
    EXPECT_EQ(args.mevra.app_server.allow_invalid_certificates, true);
    EXPECT_EQ(args.mevra.update_interval, 5U);
    EXPECT_EQ(args.mevra.disable_tag_inheritance, true);
    EXPECT_EQ(args.mevra.tag_check_interval, 60U);
    EXPECT_EQ(args.export_.path, std::filesystem::path("/tmp/n.csv"));
    EXPECT_EQ(args.export_.enable, true);
    EXPECT_EQ(args.logging.console->level, "debug");
    EXPECT_FALSE(args.command);

    EXPECT_EQ(parse({"-t=opc_tag,another_tag"}).mevra.app_server.tags,
              (std::vector<std::string>{"opc_tag", "another_tag"}));
    // Options are accepted on both sides of the subcommand: the port comes before it here and
    // after it in the next check.
    EXPECT_EQ(parse({"-p", "4841", "print-config-file-example"}).command,
              ClCommand::PrintConfigFileExample);
    EXPECT_EQ(parse({"print-config-file-example", "-p", "4841"}).opcua.port, 4841);
    EXPECT_EQ(parse({}), ClArgs{});
}

TEST(CommandLineTest, TheLayerHoldsOnlyWhatWasGiven) {
    // An option that was not given must leave no key behind, while a given false must be written.
    // The configuration path and the subcommand steer the program and are not settings, so they
    // yield an empty mapping. Values appear normalized: AB01 becomes ab01, and 0.5MB becomes 500
    // KB. The quotes around %ID are needed because a plain YAML scalar cannot start with a percent
    // sign.
    const std::pair<std::vector<std::string>, std::string_view> cases[] = {
        {{}, "{}\n"},
        {{"-c", "/etc/m.yaml", "print-config-file-example"}, "{}\n"},
        {{"--opcua-certificate-fingerprint", "AB01"},
         "opcua:\n  certificate:\n    fingerprint: ab01\n"},
        {{"--opcua-certificate-store-path", "/srv/pki"},
         "opcua:\n  certificate:\n    store_path: /srv/pki\n"},
        {{"--update-interval", "5"}, "mevra:\n  update_interval: 5\n"},
        {{"-t", "a,b", "-t", "c"}, "mevra:\n  tags:\n  - a\n  - b\n  - c\n"},
        {{"--export-path", "/tmp/n.csv"}, "export:\n  path: /tmp/n.csv\n"},
        {{"--export", "false"}, "export:\n  enable: false\n"},
        {{"--file-max-size", "0.5MB"}, "logging:\n  file:\n    max_size: 500 KB\n"},
        {{"--console-without-time"}, "logging:\n  console:\n    without_time: true\n"},
        {{"--otel-enabled", "-p", "1", "--export", "true", "--disable-tag-inheritance", "false",
          "--opcua-browse-name", "%ID"},
         "opcua:\n  port: 1\n  browse_name: '%ID'\nmevra:\n  disable_tag_inheritance: false\n"
         "export:\n  enable: true\nlogging:\n  otel:\n    enabled: true\n"},
    };
    for (const auto& [words, yaml] : cases) {
        SCOPED_TRACE(::testing::PrintToString(words));
        EXPECT_EQ(layer(words), yaml);
    }
}

TEST(CommandLineTest, APathThatIsNotUtf8CannotBeWrittenIntoTheLayer) {
    ClArgs args;
    // The byte 0xff occurs in no valid UTF-8 text. The path is set directly in the struct, which
    // bypasses the parser and reaches the serializer's own check.
    args.export_.path = std::filesystem::path("\xff");
    EXPECT_EQ(dvk_yaml::to_string(serialize_args(args).error()),
              "path contains invalid UTF-8 characters");
}

TEST(CommandLineTest, DebugText) {
    const std::string text = to_debug_string(parse({"-p", "1", "print-config-file-example"}));
    // Pins the beginning of the text, with None for an absent value and Some(...) for a given one;
    // the next check looks for the subcommand and the closing brace.
    EXPECT_EQ(text.rfind("ClArgs { config: None, opcua: OpcUaArgs { port: Some(1), ", 0), 0U)
        << text;
    EXPECT_NE(text.find("command: Some(PrintConfigFileExample) }"), std::string::npos) << text;
}

}  // namespace
}  // namespace mevra_opcua_server
