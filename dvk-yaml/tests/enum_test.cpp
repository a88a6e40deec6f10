/*
 * Checks how enum choices are read from YAML nodes and how a failed choice is reported. A text
 * goes through parse and then through one of two readers, which give a variant's position in a
 * constexpr table or an error. The helper outcome turns either into a string, so one list of texts
 * and expected strings covers both. The order of the tables' entries decides the expected numbers.
 * The last test builds its errors directly, without parsing.
 */
#include "dvk_yaml/enum.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dvk_yaml/parse.hpp"

namespace {

constexpr std::array<std::string_view, 3> kModes = {"None", "Sign", "SignAndEncrypt"};

// The flag tells whether the variant carries a value. With true, the bare name `const` is refused
// as a unit variant, while the tag alone, `!const`, passes.
constexpr std::array<dvk_yaml::TaggedVariant, 2> kMessage = {{{"const", true}, {"ref", true}}};
constexpr std::array<dvk_yaml::TaggedVariant, 2> kDataType = {
    {{"String", false}, {"NodeId", false}}};

// The position read, or the error's message (without path and position).
template <class Read>
std::string outcome(const std::string& text, Read read) {
    // A text that does not parse comes back in full display form, so a malformed case shows up as
    // a mismatch and never reaches read.
    auto node = dvk_yaml::parse(text);
    if (!node) {
        return to_string(node.error());
    }
    auto index = read(*node);
    return index ? std::to_string(*index) : index.error().message();
}

TEST(YamlUnitVariant, ReadsANameOrAOneEntryMapping) {
    const auto read = [](const dvk_yaml::Node& node) {
        return dvk_yaml::read_unit_variant(node, kModes);
    };
    // An integer counts as a position only as the key of a one-entry mapping: `{2: ~}` gives 2,
    // but a plain `3` is a wrong type. The value beside the key has to be empty, which both null
    // and `{}` satisfy.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Sign", "1"},
        {"'SignAndEncrypt'", "2"},
        {"{Sign: }", "1"},
        {"{Sign: {}}", "1"},
        {"{0: ~}", "0"},
        {"{2: ~}", "2"},
        {"sign", "unknown variant `sign`, expected one of `None`, `Sign`, `SignAndEncrypt`"},
        {"{sign: ~}", "unknown variant `sign`, expected one of `None`, `Sign`, `SignAndEncrypt`"},
        {"{3: ~}", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"{-1: ~}", "invalid value: integer `-1`, expected variant index 0 <= i < 3"},
        {"{Sign: ~, None: ~}", "invalid value: map, expected map with a single key"},
        {"{}", "invalid value: map, expected map with a single key"},
        {"{Sign: 1}", "invalid type: integer `1`, expected unit variant"},
        {"{Sign: [a]}", "invalid type: sequence, expected unit variant"},
        {"{true: ~}", "invalid type: boolean `true`, expected variant identifier"},
        {"3", "invalid type: integer `3`, expected string or map"},
        {"~", "invalid type: unit value, expected string or map"},
        {"true", "invalid type: boolean `true`, expected string or map"},
        {"[Sign]", "invalid type: sequence, expected string or map"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome(text, read), expected);
    }
}

TEST(YamlTaggedVariant, ReadsLocalTagsAndPlainNames) {
    const auto message = [](const dvk_yaml::Node& node) {
        return dvk_yaml::read_tagged_variant(node, kMessage);
    };
    const auto data_type = [](const dvk_yaml::Node& node) {
        return dvk_yaml::read_tagged_variant(node, kDataType);
    };
    // A lone `!` has no name behind it, so the message shows the mark itself as the variant. A
    // mapping does not stand in for a tag, unlike in the unit variant reader.
    const std::vector<std::pair<std::string, std::string>> message_cases = {
        {"!const text", "0"},
        {"!const", "0"},
        {"!ref a/b", "1"},
        {"!other x", "unknown variant `other`, expected `const` or `ref`"},
        {"! x", "unknown variant `!`, expected `const` or `ref`"},
        {"{const: x}", "invalid type: map, expected a YAML tag starting with '!'"},
        {"[x]", "invalid type: sequence, expected a YAML tag starting with '!'"},
        {"const", "invalid type: unit variant, expected newtype variant"},
        {"text", "unknown variant `text`, expected `const` or `ref`"},
    };
    for (const auto& [text, expected] : message_cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome(text, message), expected);
    }
    // Without a value, the bare name and the tag mean the same, and a tagged text must be empty:
    // `!String ''` passes, `!NodeId x` does not.
    const std::vector<std::pair<std::string, std::string>> data_type_cases = {
        {"String", "0"},
        {"NodeId", "1"},
        {"!NodeId", "1"},
        {"!String ''", "0"},
        {"nodeid", "unknown variant `nodeid`, expected `String` or `NodeId`"},
        {"!NodeId x", R"(invalid type: string "x", expected unit variant)"},
        {"{NodeId: ~}", "invalid type: map, expected a YAML tag starting with '!'"},
    };
    for (const auto& [text, expected] : data_type_cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(outcome(text, data_type), expected);
    }
}

TEST(YamlUntaggedEnum, KeepsTheReasonAsTheCause) {
    const auto inner = dvk_yaml::Error::missing_field("path");
    const auto error =
        dvk_yaml::Error::no_matching_variant("CertificateConfig", inner).in_field("certificate");
    EXPECT_EQ(to_string(error),
              "certificate: data did not match any variant of untagged enum CertificateConfig");
    // in_field was called on the outer error, so the cause keeps its text without that path.
    EXPECT_EQ(error.cause().text(), "missing field `path`");
    EXPECT_EQ(dvk_common::error_chain_text(error),
              "certificate: data did not match any variant of untagged enum CertificateConfig; "
              "missing field `path`");
    // Both errors have the same display text, so only the differing cause can make them unequal.
    EXPECT_NE(error, dvk_yaml::Error::no_matching_variant("CertificateConfig",
                                                          dvk_yaml::Error::missing_field("x"))
                         .in_field("certificate"));
}

}  // namespace
