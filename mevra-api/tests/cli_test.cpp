/*
 * Parses command lines through the Mevra API option group and compares the result with expected
 * MevraApiCli values. Each test sets up its own CLI::App, so no option state passes from one case
 * to the next. Accepted spellings are held in one table, while refusals are told apart by the
 * CLI11 exception type they raise.
 */
#include "mevra_api/cli.hpp"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "dvk_common/command_line.hpp"

namespace mevra_api {
namespace {

// Values are read only after app.parse has filled them, so a refused argument leaves as an
// exception and no value is returned.
MevraApiCli parse(std::vector<std::string> args) {
    CLI::App app("test");
    const auto options = add_mevra_api_options(app);
    // Splitting has to come before the reversal, while an option still stands in front of its
    // value.
    args = dvk_common::split_option_values(std::move(args));
    std::reverse(args.begin(), args.end());  // CLI11 takes the arguments last first
    app.parse(args);
    return options.values();
}

TEST(MevraApiCliTest, ParsesTheGroup) {
    // An option that is not given stays empty, which differs from a false given explicitly.
    // Repeated tags add up in order: "a,b" and then "c" give a, b, c.
    const std::vector<std::pair<std::vector<std::string>, MevraApiCli>> cases = {
        {{}, {}},
        {{"-t", "a,b", "-t", "c"}, {std::vector<std::string>{"a", "b", "c"}, {}, {}}},
        {{"--tags=opc_tag,another_tag"},
         {std::vector<std::string>{"opc_tag", "another_tag"}, {}, {}}},
        {{"-t=opc_tag,another_tag"}, {std::vector<std::string>{"opc_tag", "another_tag"}, {}, {}}},
        {{"-t=a", "-t", "b"}, {std::vector<std::string>{"a", "b"}, {}, {}}},
        {{"-a=10.0.0.5"}, {{}, "10.0.0.5", {}}},
        {{"-a", "10.0.0.5:1616"}, {{}, "10.0.0.5:1616", {}}},
        {{"--address", "x"}, {{}, "x", {}}},
        {{"--allow-invalid-certificates", "true"}, {{}, {}, true}},
        {{"--allow-invalid-certificates", "false"}, {{}, {}, false}},
    };
    for (const auto& [args, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(parse(args), expected);
    }
}

TEST(MevraApiCliTest, RefusesOtherBooleansAndHasNoKeyOption) {
    EXPECT_THROW(parse({"--allow-invalid-certificates", "yes"}), CLI::ValidationError);
    EXPECT_THROW(parse({"--api-key", "k"}), CLI::ExtrasError);
    EXPECT_THROW(parse({"-t", "a", "b"}), CLI::ExtrasError);  // one value per occurrence
    EXPECT_THROW(parse({"-a", "x", "-a", "y"}), CLI::ArgumentMismatch);
    // The byte 0xff occurs in no valid UTF-8 text, and both text options refuse it.
    EXPECT_THROW(parse({"-t", "a\xff"}), CLI::ValidationError);
    EXPECT_THROW(parse({"-a", "\xff"}), CLI::ValidationError);
}

TEST(MevraApiCliTest, HelpTexts) {
    CLI::App app("test");
    add_mevra_api_options(app);
    const std::string help = app.help();
    for (const char* text :
         {"Mevra API", "-t,--tags TAGS",
          "{o:fec} Comma separated list of tags used to find objects in Mevra i.e. "
          "-t=opc_tag,another_tag",
          "-a,--address address", "{o:fec} Address of the server",
          "--allow-invalid-certificates ALLOW_INVALID_CERTIFICATES",
          "{o:fec} Allows connections to the Mevra Application Server with unsecure or self-singed "
          "certificates"}) {
        EXPECT_NE(help.find(text), std::string::npos) << text << "\n" << help;
    }
}

}  // namespace
}  // namespace mevra_api
