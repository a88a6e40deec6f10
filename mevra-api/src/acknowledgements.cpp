#include "mevra_api/acknowledgements.hpp"

namespace mevra_api {

bool is_transient(const ApiError& error) noexcept {
    switch (error.kind()) {
        case ApiError::Kind::RequestFailure: {
            const http::Error* failure = error.http_error();
            if (failure == nullptr) {
                return false;
            }
            const auto kind = failure->kind();
            return kind == http::Error::Kind::Connect || kind == http::Error::Kind::Timeout ||
                   kind == http::Error::Kind::Request;
        }
        case ApiError::Kind::ResponseNotOk: {
            constexpr std::uint16_t kRequestTimeout = 408;
            constexpr std::uint16_t kTooManyRequests = 429;
            constexpr std::uint16_t kFirstServerError = 500;
            const std::uint16_t status = error.status();
            return status >= kFirstServerError || status == kRequestTimeout ||
                   status == kTooManyRequests;
        }
        default:
            return false;
    }
}

}  // namespace mevra_api
