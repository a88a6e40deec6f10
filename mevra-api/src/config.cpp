/*
 * Turns a configured server address into a checked Url and gives the configuration types their
 * debug text, stream output and hash. deserialize_address does the main work: it completes the
 * scheme, parses, cuts the result down to its origin and then tests the host with the helpers
 * above it. The debug and stream functions build on one another, so the API key is masked in a
 * single place.
 */
#include "mevra_api/config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace mevra_api {
namespace {

constexpr std::string_view kMaskedKey = "******";

AddressError address_error(AddressError::Kind kind, std::string_view text, std::string expected) {
    return AddressError{kind, std::string(text), std::move(expected)};
}

bool is_ip_address(const std::string& host) {
    // Sixteen bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are
    // dropped; just the return code counts.
    std::array<unsigned char, 16> buffer{};
    // IPv6 is accepted in brackets only: "[::1]" is tested as "::1", while a bare "::1" goes to
    // the IPv4 parser and fails.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), buffer.data()) == 1;
    }
    return inet_pton(AF_INET, host.c_str(), buffer.data()) == 1;
}

// A name whose last label is a number can only be meant as an IPv4 address;
// curl hands such a text through unchanged when it is not a valid one.
bool ends_in_number(std::string_view name) {
    const auto dot = name.find_last_of('.');
    const std::string_view last = dot == std::string_view::npos ? name : name.substr(dot + 1);
    return !last.empty() && std::all_of(last.begin(), last.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Schemes are case-insensitive, so "HTTP://monitor" already names its scheme.
bool begins_with_http(std::string_view text) {
    constexpr std::string_view kHttp = "http";
    return text.size() >= kHttp.size() &&
           std::equal(kHttp.begin(), kHttp.end(), text.begin(), [](char expected, char c) {
               // The cast keeps tolower defined for bytes above 127 where char is signed.
               return std::tolower(static_cast<unsigned char>(c)) == expected;
           });
}

std::string quoted_tags(const std::vector<std::string>& tags) {
    std::string text = "[";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        text += fmt::format("{}\"{}\"", i > 0 ? ", " : "", tags[i]);
    }
    return text + "]";
}

}  // namespace

std::string to_string(const AddressError& error) {
    return fmt::format("invalid value: string \"{}\", expected {}", error.text, error.expected);
}

bool is_valid_hostname(std::string_view name) {
    if (name.empty() || name.size() > 253 || name.front() == '-' || name.back() == '-') {
        return false;
    }
    // Counts the characters since the last dot. Zero at a dot or at the end means an empty label,
    // so "a..b", ".a" and "a." are refused.
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) {
                return false;
            }
            label = 0;
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) == 0 && c != '-') {
            return false;
        }
        if (++label > 63) {
            return false;
        }
    }
    return label > 0;
}

dvk_common::Result<Url, AddressError> deserialize_address(std::string_view text) {
    if (text.empty()) {
        return dvk_common::unexpected(
            address_error(AddressError::Kind::Empty, text, "a string representing a URL"));
    }
    std::string full(text);
    if (!begins_with_http(full)) {
        full.insert(0, "http://");
    }
    auto parsed = Url::parse(full);
    if (!parsed) {
        return dvk_common::unexpected(
            address_error(AddressError::Kind::UrlParse, text, parsed.error().text));
    }
    const auto origin = parsed->origin();
    if (!origin) {
        return dvk_common::unexpected(
            address_error(AddressError::Kind::UrlParse, text, unsupported_scheme_error().text));
    }
    // Parsing the origin again yields a Url that no longer carries a path or query from the input.
    auto address = Url::parse(*origin);
    if (!address) {
        return dvk_common::unexpected(
            address_error(AddressError::Kind::UrlParse, text, address.error().text));
    }
    const std::string& host = address->host();
    if (!is_ip_address(host) && (!is_valid_hostname(host) || ends_in_number(host))) {
        return dvk_common::unexpected(
            address_error(AddressError::Kind::BadHostname, text, "unexpected hostname"));
    }
    return std::move(*address);
}

// The mask has a fixed length, so the output does not even reveal how long the key is.
std::string to_debug_string(const ApiConfig& config) {
    return fmt::format(
        "ApiConfig {{ address: \"{}\", api_key: \"{}\", allow_invalid_certificates: {} }}",
        config.address.text(), kMaskedKey, config.allow_invalid_certificates);
}

std::ostream& operator<<(std::ostream& out, const ApiConfig& config) {
    return out << to_debug_string(config);
}

std::string to_debug_string(const MevraApiConfig& config) {
    return fmt::format("MevraApiConfig {{ tags: {}, api: {} }}",
                       config.tags ? "Some(" + quoted_tags(*config.tags) + ")" : "None",
                       to_debug_string(config.api));
}

std::ostream& operator<<(std::ostream& out, const MevraApiConfig& config) {
    return out << to_debug_string(config);
}

MevraApiConfig example_config() {
    // The placeholder host is valid, so the text always reads back.
    auto address = deserialize_address("http://mevra.example.com");
    return MevraApiConfig{std::vector<std::string>{"export_tag"},
                          ApiConfig{*address, "ds-gsmfe-nwoufo-awr", false}};
}

}  // namespace mevra_api

std::size_t std::hash<mevra_api::ApiConfig>::operator()(
    const mevra_api::ApiConfig& config) const noexcept {
    const std::size_t h1 = std::hash<std::string>{}(config.address.text());
    const std::size_t h2 = std::hash<std::string>{}(config.api_key);
    // Without the factor, an address and a key with the same text would cancel out, as h ^ h is 0.
    return h1 ^ (h2 * 31U) ^ (config.allow_invalid_certificates ? 0x9e3779b9U : 0U);
}
