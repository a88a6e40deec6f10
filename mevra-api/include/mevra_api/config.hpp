#pragma once

// The connection settings of the Mevra API and the API part of the settings.

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/result.hpp"
#include "mevra_api/url.hpp"

namespace mevra_api {

// Why an address text is not usable. `expected` is what a configuration reader
// reports as the expectation of its invalid-value error.
struct AddressError {
    enum class Kind {
        Empty,        // expected "a string representing a URL"
        UrlParse,     // expected: the URL parser's error text
        BadHostname,  // expected "unexpected hostname"
    };
    Kind kind;
    std::string text;      // the address as given
    std::string expected;  // the expectation, see Kind

    friend bool operator==(const AddressError&, const AddressError&) = default;
};
// "invalid value: string \"<text>\", expected <expected>"
std::string to_string(const AddressError& error);

// Reads an address: puts "http://" in front when the text is shorter than four
// characters or does not begin with "http", keeps only the origin (scheme,
// host, port), and accepts an IP address or a valid host name as host.
dvk_common::Result<Url, AddressError> deserialize_address(std::string_view text);

// 1 to 253 characters; labels of 1 to 63 ASCII letters, digits or "-"; the
// whole name neither begins nor ends with "-".
bool is_valid_hostname(std::string_view name);

struct ApiConfig {
    Url address;
    std::string api_key;
    bool allow_invalid_certificates = false;

    friend bool operator==(const ApiConfig&, const ApiConfig&) = default;
};
// ApiConfig { address: "...", api_key: "******", allow_invalid_certificates: false }
// The key is never shown.
std::string to_debug_string(const ApiConfig& config);
std::ostream& operator<<(std::ostream& out, const ApiConfig& config);

struct MevraApiConfig {
    std::optional<std::vector<std::string>> tags;
    ApiConfig api;

    friend bool operator==(const MevraApiConfig&, const MevraApiConfig&) = default;
};
std::string to_debug_string(const MevraApiConfig& config);
std::ostream& operator<<(std::ostream& out, const MevraApiConfig& config);

// The API settings of the printed example configuration.
MevraApiConfig example_config();

}  // namespace mevra_api

template <>
struct std::hash<mevra_api::ApiConfig> {
    std::size_t operator()(const mevra_api::ApiConfig& config) const noexcept;
};
