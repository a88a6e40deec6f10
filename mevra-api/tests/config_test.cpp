#include "mevra_api/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

namespace mevra_api {
namespace {

TEST(AddressTest, NormalisesToTheOrigin) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.168.1.10:1616", "http://192.168.1.10:1616/"},
        {"https://10.0.0.5:1616/some/path?x=1#f", "https://10.0.0.5:1616/"},
        {"https://mevra.example.com:443", "https://mevra.example.com/"},
        {"http://mevra.example.com:80/x", "http://mevra.example.com/"},
        {"monitor", "http://monitor/"},
        {"http://user:secret@Monitor.Example.COM:1616", "http://monitor.example.com:1616/"},
        {"https://httpd-server", "https://httpd-server/"},
        {"HTTP://monitor", "http://monitor/"},
        {"HTTPS://Monitor:1616/x", "https://monitor:1616/"},
        {"Http://monitor:80", "http://monitor/"},
        {"http://[::1]:1616", "http://[::1]:1616/"},
        {"10.0.0.5", "http://10.0.0.5/"},
        {"mon-.itor", "http://mon-.itor/"},
    };
    for (const auto& [text, expected] : cases) {
        const auto url = deserialize_address(text);
        SCOPED_TRACE(text);
        EXPECT_TRUE(url) << to_string(url.error());
        if (url) {
            EXPECT_EQ(url->text(), expected);
        }
    }
    const auto url = deserialize_address("192.168.1.10:1616");
    EXPECT_EQ(url->scheme(), "http");
    EXPECT_EQ(url->host(), "192.168.1.10");
    EXPECT_EQ(url->port(), 1616);
}

// A new path keeps scheme, user, host and port and drops query and fragment;
// what a path cannot hold is percent-encoded.
TEST(UrlTest, WithPathReplacesPathQueryAndFragment) {
    struct Case {
        std::string base;
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"http://monitor:1616/", "/api/v2/version", "http://monitor:1616/api/v2/version"},
        {"https://user:secret@Monitor.example.com/some/path?x=1#f", "/api/v2/sensors/12",
         "https://user:secret@Monitor.example.com/api/v2/sensors/12"},
        {"http://[::1]:1616/x?y", "/api/v2/a-b_c~D9/", "http://[::1]:1616/api/v2/a-b_c~D9/"},
        {"http://monitor/", "/api/v2/a b", "http://monitor/api/v2/a%20b"},
        {"http://monitor/", "/api/v2/\xc3\xa4?#", "http://monitor/api/v2/%c3%a4%3f%23"},
        {"http://monitor/", "/api/v2/sensors/1.5", "http://monitor/api/v2/sensors/1.5"},
        {"http://monitor/", "/api/v2//x", "http://monitor/api/v2//x"},
        {"http://monitor/", "/api/v2/%41", "http://monitor/api/v2/%2541"},
        {"ftp://monitor/x", "/api/v2/version", "ftp://monitor/api/v2/version"},
    };
    for (const auto& [base, path, expected] : cases) {
        SCOPED_TRACE(fmt::format("{} {}", base, path));
        const auto parsed = Url::parse(base);
        ASSERT_TRUE(parsed) << to_string(parsed.error());
        const auto url = parsed->with_path(path);
        ASSERT_TRUE(url) << to_string(url.error());
        EXPECT_EQ(url->text(), expected);
        const auto reparsed = Url::parse(expected);
        ASSERT_TRUE(reparsed);
        EXPECT_EQ(url->scheme(), reparsed->scheme());
        EXPECT_EQ(url->host(), reparsed->host());
        EXPECT_EQ(url->port(), reparsed->port());
    }
}

// Pairs are appended to the query form-encoded, in their order, after any
// query the URL has and before its fragment.
TEST(UrlTest, WithQueryPairsAppendsFormEncodedPairs) {
    struct Case {
        std::string base;
        QueryPairs pairs;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"http://monitor:1616/api/v2/sensors/12",
         {{"include", "path"}},
         "http://monitor:1616/api/v2/sensors/12?include=path"},
        {"http://monitor/api",
         {{"a", "1"}, {"b-._~", "Z9-._~"}},
         "http://monitor/api?a=1&b-._~=Z9-._~"},
        {"http://monitor/api?x=1", {{"include", "path"}}, "http://monitor/api?x=1&include=path"},
        {"http://monitor/api#top", {{"include", "path"}}, "http://monitor/api?include=path#top"},
        {"http://monitor/api?", {{"include", "path"}}, "http://monitor/api?include=path"},
        {"http://monitor", {{"include", "path"}}, "http://monitor/?include=path"},
        {"https://user:secret@Monitor.example.com:443/api",
         {{"include", "path"}},
         "https://user:secret@Monitor.example.com:443/api?include=path"},
        {"http://monitor/api",
         {{"filter", "basic.tags contains \"a&b\""}, {"include", "path"}},
         "http://monitor/api?filter=basic.tags+contains+%22a%26b%22&include=path"},
        {"http://monitor/api",
         {{"filter", ""}, {"e", "a=b"}, {"n", "\xc3\xa4/?#+"}},
         "http://monitor/api?filter=&e=a%3db&n=%c3%a4%2f%3f%23%2b"},
        {"http://monitor/api", {}, "http://monitor/api"},
        {"ftp://monitor/x", {{"include", "path"}}, "ftp://monitor/x?include=path"},
    };
    for (const auto& [base, pairs, expected] : cases) {
        SCOPED_TRACE(base);
        const auto parsed = Url::parse(base);
        ASSERT_TRUE(parsed) << to_string(parsed.error());
        const auto url = parsed->with_query_pairs(pairs);
        ASSERT_TRUE(url) << to_string(url.error());
        EXPECT_EQ(url->text(), expected);
        EXPECT_EQ(url->scheme(), parsed->scheme());
        EXPECT_EQ(url->host(), parsed->host());
        EXPECT_EQ(url->port(), parsed->port());
    }
}

TEST(AddressTest, RefusesUnusableAddresses) {
    const std::string label64(64, 'a');
    const std::string name254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                std::string(63, 'c') + "." + std::string(62, 'd');
    ASSERT_EQ(name254.size(), 254U);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "a string representing a URL"},
        {"httpd-server", "Bad scheme"},
        {"HTTPS", "Bad scheme"},
        {"http://[fe80::1%25eth0]:1616", "IPv6 address with a zone id is not supported"},
        {"https://[fe80::1%eth0]/", "IPv6 address with a zone id is not supported"},
        {"httpx:server", "Unsupported number of slashes following scheme"},
        {"http://host:99999", "Port number was not a decimal number between 0 and 65535"},
        {"http://[::1", "Bad IPv6 address"},
        {"httpfile:///x", "Unsupported URL scheme"},
        {"http://my_server", "unexpected hostname"},
        {"http://-monitor", "unexpected hostname"},
        {"http://monitor-", "unexpected hostname"},
        {"http://" + label64 + ".com", "unexpected hostname"},
        {"http://" + name254, "unexpected hostname"},
        {"http://300.1.1.1", "unexpected hostname"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        const auto url = deserialize_address(text);
        EXPECT_FALSE(url);
        if (!url) {
            EXPECT_EQ(url.error().expected, expected);
            EXPECT_EQ(to_string(url.error()),
                      fmt::format("invalid value: string \"{}\", expected {}", text, expected));
        }
    }
    EXPECT_TRUE(is_valid_hostname(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                  std::string(63, 'c') + "." + std::string(61, 'd')));
}

TEST(ApiConfigTest, DiagnosticFormsNeverShowTheKey) {
    for (const std::string key : {"secret-key", ""}) {
        const ApiConfig config{*deserialize_address("https://mevra.example.com"), key, true};
        const std::string text = to_debug_string(config);
        EXPECT_EQ(text,
                  "ApiConfig { address: \"https://mevra.example.com/\", api_key: \"******\", "
                  "allow_invalid_certificates: true }");
        std::ostringstream streamed;
        streamed << MevraApiConfig{std::vector<std::string>{"a"}, config};
        EXPECT_EQ(streamed.str(), "MevraApiConfig { tags: Some([\"a\"]), api: " + text + " }");
    }
}

TEST(ApiConfigTest, EqualityCoversAllFields) {
    const ApiConfig base{*deserialize_address("http://h"), "k", false};
    ApiConfig other = base;
    EXPECT_EQ(base, other);
    EXPECT_EQ(std::hash<ApiConfig>{}(base), std::hash<ApiConfig>{}(other));
    other.api_key = "k2";
    EXPECT_NE(base, other);
    other = base;
    other.allow_invalid_certificates = true;
    EXPECT_NE(base, other);
    other = base;
    other.address = *deserialize_address("http://h:81");
    EXPECT_NE(base, other);
}

TEST(ApiConfigTest, ExampleConfig) {
    const auto example = example_config();
    EXPECT_EQ(example.tags, (std::vector<std::string>{"export_tag"}));
    EXPECT_EQ(example.api.address.scheme(), "http");
    EXPECT_EQ(example.api.api_key, "ds-gsmfe-nwoufo-awr");
    EXPECT_FALSE(example.api.allow_invalid_certificates);
}

}  // namespace
}  // namespace mevra_api
