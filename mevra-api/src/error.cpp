/*
 * Builds API errors and puts them into words. Each factory fills only the fields its kind needs,
 * and the text functions choose by kind which of them to read, in places without a check, so a
 * factory and its cases must change together. One text is the message for a reader, the other a
 * nested form for diagnosis that also shows wrapped errors. A new kind needs a factory, a name at
 * its place in the table and a case in the switches.
 */
#include "mevra_api/error.hpp"

#include <fmt/format.h>

#include <array>

namespace mevra_api {

ApiError ApiError::request_failure(http::Error error) {
    ApiError e(Kind::RequestFailure);
    // Takes the cause from below the HTTP error, and does so before that error is moved away. The
    // HTTP error itself is held through a shared pointer, so copies of the ApiError share it.
    e.cause_ = error.cause();
    e.http_ = std::make_shared<const http::Error>(std::move(error));
    return e;
}

ApiError ApiError::response_not_ok(std::uint16_t status) {
    ApiError e(Kind::ResponseNotOk);
    e.status_ = status;
    return e;
}

// Keeps the whole ApiError as the cause, which to_debug_string later takes out again by its type.
ApiError ApiError::host_not_reachable(ApiError cause) {
    ApiError e(Kind::HostNotReachable);
    e.cause_ = std::move(cause);
    return e;
}

ApiError ApiError::api_not_supported(const Url& url) {
    ApiError e(Kind::ApiNotSupported);
    e.detail_ = url.text();
    return e;
}

ApiError ApiError::expired_api_key(std::string api_keys_link) {
    ApiError e(Kind::ExpiredApiKey);
    e.detail_ = std::move(api_keys_link);
    return e;
}

ApiError ApiError::invalid_api_key() {
    return ApiError(Kind::InvalidApiKey);
}

ApiError ApiError::url_parse_error(UrlError error) {
    ApiError e(Kind::UrlParseError);
    e.detail_ = std::move(error.text);
    return e;
}

ApiError ApiError::malformed_version_response(http::Error error) {
    ApiError e(Kind::MalformedVersionResponse);
    // Copied here because the next line moves the error: unlike in request_failure, the HTTP error
    // itself is the cause.
    e.http_ = std::make_shared<const http::Error>(error);
    e.cause_ = std::move(error);
    return e;
}

ApiError ApiError::invalid_request_filter(std::string text) {
    ApiError e(Kind::InvalidRequestFilter);
    e.detail_ = std::move(text);
    return e;
}

ApiError ApiError::paging_failure(std::string reason) {
    ApiError e(Kind::PagingFailure);
    e.detail_ = std::move(reason);
    return e;
}

// Looks at this error only: a time-out wrapped by host_not_reachable gives false.
bool ApiError::is_timeout() const noexcept {
    return kind_ == Kind::RequestFailure && http_ && http_->is_timeout();
}

std::string to_string(const ApiError& error) {
    switch (error.kind()) {
        case ApiError::Kind::RequestFailure:
            // Relies on request_failure having set the HTTP error; there is no null check.
            return to_string(*error.http_error());
        case ApiError::Kind::ResponseNotOk: {
            const auto phrase = http::reason_phrase(error.status());
            // The space comes only with a phrase: 404 ends in "got 404 Not Found", while 599,
            // which has no phrase, ends in "got 599".
            return fmt::format("Expected StatusCode 200 but got {}{}{}", error.status(),
                               phrase.empty() ? "" : " ", phrase);
        }
        case ApiError::Kind::HostNotReachable:
            return "Could not reach API";
        case ApiError::Kind::ApiNotSupported:
            return fmt::format("The host {} does not support the requested API", error.detail());
        case ApiError::Kind::ExpiredApiKey:
            return fmt::format(
                "The provided API key is expired.\nA manual on how to create API keys can be "
                "found in our KB.\n{}",
                error.detail());
        case ApiError::Kind::InvalidApiKey:
            return "The provided API key is invalid";
        case ApiError::Kind::UrlParseError:
            return error.detail();
        case ApiError::Kind::MalformedVersionResponse:
            return "The returned version response is malformed";
        case ApiError::Kind::InvalidRequestFilter:
            return fmt::format(
                "The text '{}' cannot be put into a request filter: it contains a double quote or "
                "a backslash",
                error.detail());
        case ApiError::Kind::PagingFailure:
            return fmt::format("Stopped reading the paged list: {}", error.detail());
    }
    // Reached only by a value outside the enumeration. Having no default label lets the compiler
    // warn when a new kind lacks its case.
    return {};
}

std::string_view kind_name(ApiError::Kind kind) noexcept {
    // Indexed by the enumerator's value, so the order must match Kind and the size must grow with
    // it. An index past the end makes at() throw, which ends the program in a noexcept function.
    constexpr std::array<std::string_view, 10> kNames = {
        "RequestFailure",       "ResponseNotOk", "HostNotReachable", "ApiNotSupported",
        "ExpiredApiKey",        "InvalidApiKey", "UrlParseError",    "MalformedVersionResponse",
        "InvalidRequestFilter", "PagingFailure"};
    return kNames.at(static_cast<std::size_t>(kind));
}

std::string to_debug_string(const ApiError& error) {
    const auto name = kind_name(error.kind());
    switch (error.kind()) {
        case ApiError::Kind::RequestFailure:
        case ApiError::Kind::MalformedVersionResponse:
            return fmt::format("{}({})", name, to_debug_string(*error.http_error()));
        case ApiError::Kind::ResponseNotOk:
            return fmt::format("{}({})", name, error.status());
        case ApiError::Kind::HostNotReachable: {
            const auto* inner = error.cause().as<ApiError>();
            // Recurses into the wrapped error: a 503 below gives
            // HostNotReachable(ResponseNotOk(503)). A cause of another type leaves the parentheses
            // empty.
            return fmt::format("{}({})", name, inner != nullptr ? to_debug_string(*inner) : "");
        }
        case ApiError::Kind::ApiNotSupported:
        case ApiError::Kind::UrlParseError:
        case ApiError::Kind::InvalidRequestFilter:
        case ApiError::Kind::PagingFailure:
            return fmt::format("{}(\"{}\")", name, error.detail());
        // Kinds shown by name alone, among them ExpiredApiKey, whose link appears only in
        // to_string.
        default:
            return std::string(name);
    }
}

std::ostream& operator<<(std::ostream& out, const ApiError& error) {
    return out << to_string(error);
}

}  // namespace mevra_api
