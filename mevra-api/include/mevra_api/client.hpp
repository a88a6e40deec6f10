#pragma once

// The Mevra API client: one HTTP client per distinct ApiConfig, the request
// URLs under "api/v2/", and the request forms every endpoint rests on.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dvk_common/result.hpp"
#include "dvk_runtime/clock.hpp"
#include "dvk_runtime/executor.hpp"
#include "mevra_api/acknowledgements.hpp"
#include "mevra_api/config.hpp"
#include "mevra_api/decode.hpp"
#include "mevra_api/error.hpp"
#include "mevra_api/http.hpp"
#include "mevra_api/url.hpp"

namespace mevra_api {

// Paging gives up after this many pages of one list.
inline constexpr std::size_t kMaxListPages = 10000;

// "dravik-opcua/<os> <architecture>" as fixed when the program was built.
std::string user_agent();

// Takes the body text of one page; fails when it cannot be decoded.
using PageSink = std::function<dvk_common::Result<void, DecodeError>(std::string_view body)>;

// The API client. Copies are cheap and share the HTTP client and its
// connections, and the acknowledgements' lane. All operations may run from
// any number of tasks at once. Arguments are taken by value: the operations
// are coroutines that may outlive the caller's temporaries.
class V2Client {
  public:
    V2Client(Url base_url, http::Client inner,
             std::size_t acknowledgements_in_flight = kAcknowledgementsInFlight)
        : base_url_(std::make_shared<const Url>(std::move(base_url))),
          inner_(std::move(inner)),
          acknowledgements_(std::make_shared<AcknowledgementLane>(acknowledgements_in_flight)) {}

    [[nodiscard]] const Url& base_url() const noexcept { return *base_url_; }
    [[nodiscard]] const http::Client& inner() const noexcept { return inner_; }
    [[nodiscard]] AcknowledgementLane& acknowledgements() const noexcept {
        return *acknowledgements_;
    }

    // A copy for one acknowledgement that may be on its way until `deadline`
    // of the runtime's time: each of its requests gets at most the time left,
    // and none is sent once that has run out or the acknowledgements' lane is
    // closed (both fail as time-outs), so nothing reaches Mevra after it.
    [[nodiscard]] V2Client acknowledging_until(dvk_runtime::TimePoint deadline) const;

    // The base URL with its path replaced by /api/v2/ and the relative path.
    [[nodiscard]] dvk_common::Result<Url, ApiError> api_url(std::string_view path) const;

    // GET without query; the response whatever its status.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<http::Response, ApiError>> get_path(
        std::string path) const;
    // GET with the query pairs appended; the response whatever its status.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<http::Response, ApiError>> send_query(
        std::string path, QueryPairs query) const;

    // GET of one record without query.
    template <class T>
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<T, ApiError>> get_json(
        std::string path) const {
        auto response = co_await get_path(std::move(path));
        if (!response) {
            co_return dvk_common::unexpected(std::move(response).error());
        }
        co_return decode_reply<T>(*response);
    }

    // GET of one record with query pairs.
    template <class T>
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<T, ApiError>> get_object(
        std::string path, QueryPairs query) const {
        auto response =
            co_await logged_query(std::move(path), std::move(query), "Request object from");
        if (!response) {
            co_return dvk_common::unexpected(std::move(response).error());
        }
        co_return decode_reply<T>(*response);
    }

    // The elements of every page of a paged list, in page order. Fails as a
    // whole when any page fails: partial lists are never given.
    template <class T>
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<std::vector<T>, ApiError>> get_objects(
        std::string path, QueryPairs query, std::size_t max_pages = kMaxListPages) const {
        std::vector<T> all;
        PageSink sink = [&all](std::string_view body) -> dvk_common::Result<void, DecodeError> {
            auto page = decode<std::vector<T>>(body);
            if (!page) {
                return dvk_common::unexpected(std::move(page).error());
            }
            all.insert(all.end(), std::make_move_iterator(page->begin()),
                       std::make_move_iterator(page->end()));
            return {};
        };
        auto read =
            co_await read_pages(std::move(path), std::move(query), std::move(sink), max_pages);
        if (!read) {
            co_return dvk_common::unexpected(std::move(read).error());
        }
        co_return all;
    }

    // Hands the body of every page to `sink`, following the "next" links, at
    // most `max_pages` pages, none twice. A link's path and query are always
    // read at the base URL's origin, whatever origin the link names.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, ApiError>> read_pages(
        std::string path, QueryPairs query, PageSink sink, std::size_t max_pages) const;

    // POST of a record as JSON; success for any status 200 to 299, whose body
    // is not read.
    template <class T>
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, ApiError>> post_json(std::string path,
                                                                                  T record) const {
        co_return co_await post_body(std::move(path), encode_json(record));
    }

  private:
    // The request within the copy's deadline, if it has one.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<http::Response, ApiError>> send(
        http::Request request) const;
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<http::Response, ApiError>> send_get(
        const Url& url) const;
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, ApiError>> post_body(
        std::string path, std::string json) const;
    [[nodiscard]] dvk_common::Result<Url, ApiError> query_url(std::string_view path,
                                                              const QueryPairs& query) const;
    // GET of the query URL after a DEBUG event `message` with the field `url`.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<http::Response, ApiError>> logged_query(
        std::string path, QueryPairs query, std::string_view message) const;

    template <class T>
    static dvk_common::Result<T, ApiError> decode_reply(const http::Response& response) {
        if (!response.is_success()) {
            return dvk_common::unexpected(ApiError::response_not_ok(response.status));
        }
        auto record = decode<T>(response.body);
        if (!record) {
            return dvk_common::unexpected(
                ApiError::request_failure(http::Error::decode(std::move(record).error())));
        }
        return std::move(*record);
    }

    // Shared by the copies: every source and sink of a connection keeps one,
    // and the URL's texts alone took more room than the rest of the copy.
    std::shared_ptr<const Url> base_url_;
    http::Client inner_;
    std::shared_ptr<AcknowledgementLane> acknowledgements_;
    std::optional<dvk_runtime::TimePoint> deadline_;
};
std::string to_debug_string(const V2Client& client);

// A new client for the configuration whose requests fail after `timeout`,
// with `acknowledgements_in_flight` places in its acknowledgements' lane.
dvk_common::Result<V2Client, ApiError> build_client(
    const ApiConfig& config, std::chrono::milliseconds timeout = http::kDefaultTimeout,
    std::size_t acknowledgements_in_flight = kAcknowledgementsInFlight);

// The shared cache of clients, one per distinct ApiConfig. Copies of the
// handle reach the same cache. The lock is held only to look up and to insert.
class SharedClientCache {
  public:
    // The clients it builds time out after `timeout` and let
    // `acknowledgements_in_flight` acknowledgements be on their way at once.
    explicit SharedClientCache(std::chrono::milliseconds timeout = http::kDefaultTimeout,
                               std::size_t acknowledgements_in_flight = kAcknowledgementsInFlight);

    // The client kept for an equal configuration, or a new one that is kept.
    [[nodiscard]] dvk_common::Result<V2Client, ApiError> get_or_create_client(
        const ApiConfig& config) const;

    // Closes the acknowledgements' lane of every client, and of those built
    // from now on: the program stops.
    void stop_acknowledgements() const;
    // The sensors whose acknowledgements were given up for the stop, of
    // every client, each once and in order; taken out of the lanes.
    [[nodiscard]] std::vector<std::uint32_t> take_given_up_acknowledgements() const;

  private:
    struct ClientCache {
        ClientCache(std::chrono::milliseconds t, std::size_t in_flight)
            : timeout(t), acknowledgements_in_flight(in_flight) {}
        const std::chrono::milliseconds timeout;
        const std::size_t acknowledgements_in_flight;
        std::mutex lock;
        std::unordered_map<ApiConfig, V2Client> clients;
        bool acknowledgements_stopped = false;
    };
    std::shared_ptr<ClientCache> inner_;
};
inline std::string to_debug_string(const SharedClientCache& /*cache*/) {
    return "ClientCache";
}

dvk_common::Result<V2Client, ApiError> get_client(const SharedClientCache& cache,
                                                  const ApiConfig& config);

// The URL text of the following page: the first link with rel="next" among the
// "Link" values of visible ASCII, in their order; a value may hold several
// links (`<...>; rel="prev", <...>; rel="next"`), each read up to its ",".
std::optional<std::string> following_page_url(const http::Response& response);

// The page that follows a reply of a list read from `base`.
struct NextPage {
    // Always at the origin of `base`.
    Url url;
    // The resolved link when it named another origin: `url` is then its path
    // and query read at the origin of `base`.
    std::optional<std::string> foreign_link;
};

// The page after `response`: its following-page link resolved against `base`
// and, when it names another origin, moved to the origin of `base`, as every
// request carries the API key, which must not go to a host that a reply names.
// Nothing when the reply names no following page; an error when the link is
// no URL.
dvk_common::Result<std::optional<NextPage>, ApiError> next_page_url(const Url& base,
                                                                    const http::Response& response);

// Nothing for a time-out (also a 408 answer), else the error's display text.
std::optional<std::string> error_message_unless_timeout(const ApiError& error);

}  // namespace mevra_api
