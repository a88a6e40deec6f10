#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "dvk_common/error.hpp"
#include "mevra_api/http.hpp"
#include "mevra_api/url.hpp"

namespace mevra_api {

// The error of every operation of the API client.
class ApiError {
  public:
    enum class Kind {
        RequestFailure,
        ResponseNotOk,
        HostNotReachable,
        ApiNotSupported,
        ExpiredApiKey,
        InvalidApiKey,
        UrlParseError,
        MalformedVersionResponse,
        // A tag or id that cannot be put into a filter text safely.
        InvalidRequestFilter,
        // A list whose pages cannot be followed safely: a link to another
        // origin, a link already visited, or too many pages.
        PagingFailure,
    };

    static ApiError request_failure(http::Error error);
    static ApiError response_not_ok(std::uint16_t status);
    static ApiError host_not_reachable(ApiError cause);
    static ApiError api_not_supported(const Url& url);
    // The text ends with the documentation link on API keys.
    static ApiError expired_api_key(std::string api_keys_link);
    static ApiError invalid_api_key();
    static ApiError url_parse_error(UrlError error);
    static ApiError malformed_version_response(http::Error error);
    static ApiError invalid_request_filter(std::string text);
    static ApiError paging_failure(std::string reason);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The HTTP client's error of RequestFailure and MalformedVersionResponse.
    [[nodiscard]] const http::Error* http_error() const noexcept { return http_.get(); }
    // The status of ResponseNotOk.
    [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
    // The URL of ApiNotSupported, the link of ExpiredApiKey, the parser's text
    // of UrlParseError, the refused text of InvalidRequestFilter, the reason of
    // PagingFailure.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return cause_; }
    // Whether the request timed out.
    [[nodiscard]] bool is_timeout() const noexcept;

  private:
    explicit ApiError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::shared_ptr<const http::Error> http_;
    std::uint16_t status_ = 0;
    std::string detail_;
    dvk_common::Cause cause_;
};

std::string to_string(const ApiError& error);
// The variant's name, with its payload in parentheses where it has one.
std::string to_debug_string(const ApiError& error);
std::string_view kind_name(ApiError::Kind kind) noexcept;
std::ostream& operator<<(std::ostream& out, const ApiError& error);

}  // namespace mevra_api
