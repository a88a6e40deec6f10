#pragma once

// The HTTP client under the API client: libcurl transfers that reuse the
// connections of their client, default headers, a total time-out and a
// switchable certificate check. Transfers of the runtime's tasks run in curl's
// multi interface on the runtime's own threads, any number at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"

namespace mevra_api::http {

struct Header {
    std::string name;
    std::string value;

    friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

struct Response {
    std::uint16_t status = 0;
    Headers headers;  // the header lines of the final response that the client keeps, in order
    std::string body;

    // Every value of the header, in order; names compare case-insensitively.
    [[nodiscard]] std::vector<std::string> header_values(std::string_view name) const;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] bool is_success() const noexcept { return status >= 200 && status <= 299; }
};

enum class Method { Get, Post };

struct Request {
    Method method = Method::Get;
    std::string url;
    Headers headers;  // sent after the client's default headers
    std::string body;
    // At most this long, and never longer than the client's time-out. A
    // request with no time left is not sent: it fails at once as a time-out.
    std::optional<std::chrono::milliseconds> time_limit;
};

// The total time-out of a request unless its client is built with another.
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

struct ClientSettings {
    Headers default_headers;
    bool accept_invalid_certificates = false;             // any certificate and any host name
    std::chrono::milliseconds timeout = kDefaultTimeout;  // from the call until the body is read
    // The names of the response headers kept, compared case-insensitively;
    // none keeps every header.
    std::vector<std::string> response_headers;
};

// A plain message, as the cause of an Error.
struct Detail {
    std::string text;
};
inline std::string to_string(const Detail& detail) {
    return detail.text;
}

class Error {
  public:
    enum class Kind {
        Builder,  // the client could not be built
        Connect,  // no connection: refused, name not resolved
        Timeout,  // the total time-out ran out
        Request,  // any other failure to send or receive: reset, cut short, a broken handshake
        Tls,      // the server's certificate was refused, or the TLS settings cannot be used
        Setup,    // the request cannot be made: a malformed URL, an option or a handle refused
        Body,     // the body cannot be read as text
        Decode,   // the body cannot be decoded into the expected record
    };

    static Error builder(std::string detail);
    static Error transfer(Kind kind, std::string url, std::string detail);
    static Error body(std::string detail);
    static Error decode(dvk_common::Cause decode_error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool is_timeout() const noexcept { return kind_ == Kind::Timeout; }
    [[nodiscard]] const std::string& url() const noexcept { return url_; }
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return cause_; }

  private:
    Error(Kind kind, std::string url, dvk_common::Cause cause)
        : kind_(kind), url_(std::move(url)), cause_(std::move(cause)) {}

    Kind kind_;
    std::string url_;
    dvk_common::Cause cause_;
};
std::string to_string(const Error& error);
std::string to_debug_string(const Error& error);

// Copies are cheap and share the open connections.
class Client {
  public:
    // Fails when curl cannot set up the caches the copies share.
    static dvk_common::Result<Client, Error> build(ClientSettings settings);

    // Runs one transfer on the calling thread. A response of any status is a
    // success; a body is always read in full.
    [[nodiscard]] dvk_common::Result<Response, Error> perform_blocking(
        const Request& request) const;

    // The same without holding up any thread: the calling task waits while
    // the runtime drives the transfer. Cancelling the task removes the
    // transfer.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<Response, Error>> send(
        Request request) const;

    [[nodiscard]] bool accepts_invalid_certificates() const noexcept;
    [[nodiscard]] std::chrono::milliseconds timeout() const noexcept;
    // Whether both copies share their open connections.
    [[nodiscard]] bool shares_connections_with(const Client& other) const noexcept {
        return state_ == other.state_;
    }

  private:
    struct State;
    explicit Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};
// Shows the settings but never the header values, which hold the API key.
std::string to_debug_string(const Client& client);

// The standard reason phrase of a status code, empty for an unknown code.
std::string_view reason_phrase(std::uint16_t status) noexcept;

}  // namespace mevra_api::http
