#include "mevra_api/config_yaml.hpp"

#include <gtest/gtest.h>

namespace mevra_api {
namespace {

// Reads a component configuration that holds its own key and the connection
// side by side, as the sources and the acknowledgement sink do.
dvk_yaml::Result<std::pair<std::uint32_t, ApiConfig>> read_component(std::string_view text) {
    auto root = dvk_yaml::parse(text);
    if (!root) {
        return dvk_common::unexpected(root.error());
    }
    std::uint32_t id = 0;
    auto rest = dvk_yaml::read_fields(
        *root, "struct Config", {dvk_yaml::required_field("sensor_id", id, dvk_yaml::read_u32)});
    if (!rest) {
        return dvk_common::unexpected(rest.error());
    }
    auto api = read_api_config(*rest);
    if (!api) {
        return dvk_common::unexpected(api.error());
    }
    return std::pair{id, std::move(*api)};
}

TEST(ApiConfigYamlTest, ReadsTheKeysBesideTheEnclosingRecord) {
    const auto read = read_component(
        "sensor_id: 5\naddress: 10.0.0.5:1616\napi_key: abc\nother: "
        "[1]\nallow_invalid_certificates: true\n");
    ASSERT_TRUE(read) << to_string(read.error());
    EXPECT_EQ(read->first, 5U);
    EXPECT_EQ(read->second.address.text(), "http://10.0.0.5:1616/");
    EXPECT_EQ(read->second.api_key, "abc");
    EXPECT_TRUE(read->second.allow_invalid_certificates);
    const auto defaulted = read_component("sensor_id: 5\naddress: h\napi_key: '12345'\n");
    ASSERT_TRUE(defaulted) << to_string(defaulted.error());
    EXPECT_FALSE(defaulted->second.allow_invalid_certificates);
    EXPECT_EQ(defaulted->second.api_key, "12345");
}

TEST(ApiConfigYamlTest, AKeyThatIsNoTextFailsWithoutShowingIt) {
    for (const std::string value : {"12345", "true", "1.5e3", "~"}) {
        const auto read = read_component("sensor_id: 5\naddress: h\napi_key: " + value + "\n");
        ASSERT_FALSE(read) << value;
        const auto text = to_string(read.error());
        EXPECT_NE(text.find("api_key: invalid type: "), std::string::npos) << text;
        EXPECT_NE(text.find(", expected a string"), std::string::npos) << text;
        EXPECT_EQ(text.find(value), std::string::npos) << text;
    }
}

TEST(ApiConfigYamlTest, ReportsEachFault) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"sensor_id: 5\n", "missing field `address`"},
        {"sensor_id: 5\napi_key: k\n", "missing field `address`"},
        {"sensor_id: 5\naddress: h\n", "missing field `api_key`"},
        {"sensor_id: 5\naddress: h\napi_key: k\naddress: g\n", "duplicate field `address`"},
        {"sensor_id: 5\naddress: ''\napi_key: k\n", "expected a string representing a URL"},
        {"sensor_id: 5\naddress: my_server\napi_key: k\n", "expected unexpected hostname"},
        {"sensor_id: 5\naddress: 'http://h:99999'\napi_key: k\n",
         "expected Port number was not a decimal number between 0 and 65535"},
        {"sensor_id: 5\naddress: [a]\napi_key: k\n", "invalid type: sequence, expected a string"},
        {"sensor_id: 5\naddress: 8080\napi_key: k\n",
         "invalid type: integer `8080`, expected a string"},
        {"sensor_id: 5\naddress: h\napi_key: k\nallow_invalid_certificates: yes\n",
         "expected a boolean"},
    };
    for (const auto& [text, expected] : cases) {
        const auto read = read_component(text);
        ASSERT_FALSE(read) << text;
        EXPECT_NE(to_string(read.error()).find(expected), std::string::npos)
            << text << to_string(read.error());
    }
}

TEST(ApiConfigYamlTest, WritesWhatReadsBack) {
    const ApiConfig config{*deserialize_address("https://mevra.example.com:1616"), "007", true};
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    write_api_config(config, mapping);
    const auto text = dvk_yaml::emit(mapping);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "address: https://mevra.example.com:1616/\napi_key: "
              "'007'\nallow_invalid_certificates: true\n");
    const auto root = dvk_yaml::parse(*text);
    ASSERT_TRUE(root);
    EXPECT_EQ(read_api_config(*root), config);
}

TEST(ApiConfigYamlTest, WritesOnlyGivenCommandLineValues) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    write_mevra_api_cli(MevraApiCli{std::vector<std::string>{"a", "b"}, std::nullopt, false},
                        mapping);
    EXPECT_EQ(*dvk_yaml::emit(mapping), "tags:\n- a\n- b\nallow_invalid_certificates: false\n");
}

}  // namespace
}  // namespace mevra_api
