#pragma once

// An absolute URL, parsed and serialised by curl's URL API.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dvk_common/result.hpp"

namespace mevra_api {

// The URL parser's error text.
struct UrlError {
    std::string text;

    friend bool operator==(const UrlError&, const UrlError&) = default;
};
inline std::string to_string(const UrlError& error) {
    return error.text;
}

// What the URL parser says of a scheme whose origin is opaque.
UrlError unsupported_scheme_error();

// Ordered (name, value) pairs of a query.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Url {
  public:
    // Parses an absolute URL. Schemes that curl itself does not speak are
    // accepted too, so that callers can judge them. An IPv6 host with a zone
    // id is refused.
    static dvk_common::Result<Url, UrlError> parse(std::string_view text);

    // Resolves a reference against this URL: an absolute one is taken as it is,
    // a relative one is completed from this URL.
    [[nodiscard]] dvk_common::Result<Url, UrlError> join(std::string_view reference) const;
    // The same URL with its whole path replaced; characters that a path cannot
    // hold are percent-encoded. Query and fragment are dropped.
    [[nodiscard]] dvk_common::Result<Url, UrlError> with_path(std::string_view path) const;
    // The same URL with the pairs appended to its query in
    // application/x-www-form-urlencoded form, in their order.
    [[nodiscard]] dvk_common::Result<Url, UrlError> with_query_pairs(const QueryPairs& pairs) const;
    // This URL's path and query under the scheme, host and port of `other`;
    // user information and fragment are dropped.
    [[nodiscard]] dvk_common::Result<Url, UrlError> with_origin_of(const Url& other) const;

    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    // Lower case, without "://".
    [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
    // Lower case; an IPv6 address in square brackets; empty when there is none.
    [[nodiscard]] const std::string& host() const noexcept { return host_; }
    // The port written in the URL, also when it is the scheme's default.
    [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
    // Scheme, host and port (left out when it is the scheme's default), as an
    // origin is serialised; nothing for a scheme whose origin is opaque (any
    // scheme but http, https, ws, wss and ftp).
    [[nodiscard]] std::optional<std::string> origin() const;

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.text_ == b.text_; }

  private:
    friend class UrlAccess;
    Url() = default;

    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
};

std::ostream& operator<<(std::ostream& out, const Url& url);
inline std::string to_string(const Url& url) {
    return url.text();
}

}  // namespace mevra_api
