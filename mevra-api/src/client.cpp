/*
 * Sends requests to the Mevra API, reads lists that span several pages, and caches one client per
 * configuration. V2Client builds its URLs from the configured base address and passes its requests
 * through send, which turns transport failures into ApiError and applies an acknowledgement
 * deadline. read_pages hands the text of successive pages to a sink and follows the Link header
 * until no next page is named. SharedClientCache guards its map with one lock, so that equal
 * configurations share a client and stopping acknowledgements also reaches clients that are added
 * later.
 */
#include "mevra_api/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <cctype>
#include <unordered_set>

#include "dvk_tracing.hpp"

namespace mevra_api {
namespace {

constexpr std::string_view kClientTarget = "mevra_api::client";
constexpr std::string_view kHeaderTarget = "mevra_api::client::header";

// Header values must not carry control characters (the tab aside): a line feed
// would end the header line and let the value inject further headers.
bool has_control_character(std::string_view value) {
    // The cast matters where char is signed: the byte 0xC3 of a UTF-8 text would be -61 there,
    // below 0x1F, and be taken for a control character.
    return std::any_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte <= 0x1F && byte != 0x09) || byte == 0x7F;
    });
}

// Accepts the tab and 0x20 to 0x7E; an empty value passes.
bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == 0x09 || (byte >= 0x20 && byte <= 0x7E);
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The charset parameter of a Content-Type value, lower case; empty when none.
std::string charset_of(std::string_view content_type) {
    const std::string lowered = lower(content_type);
    const auto at = lowered.find("charset=");
    if (at == std::string::npos) {
        return {};
    }
    // 8 is the length of "charset=". From a lowered value such as text/html; charset="utf-8"; x=1
    // this leaves "utf-8" with its quotes, which the erase below removes. Without a ";" the rest
    // of the value is taken.
    std::string charset = lowered.substr(at + 8);
    charset = charset.substr(0, charset.find(';'));
    std::erase_if(charset, [](char c) { return c == '"' || c == ' ' || c == '\t'; });
    return charset;
}

// The body as UTF-8 text, read in the character set that the response names:
// the body itself, or its conversion kept in `converted`.
dvk_common::Result<std::string_view, http::Error> response_text(const http::Response& response,
                                                                std::string& converted) {
    const std::string charset = charset_of(response.header("content-type").value_or(""));
    if (charset.empty() || charset == "utf-8" || charset == "utf8") {
        // The view points into the response, or below into `converted`, so both must outlive its
        // use.
        return std::string_view(response.body);
    }
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii") {
        std::string& text = converted;
        text.clear();
        text.reserve(response.body.size());
        for (const char c : response.body) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x80) {
                text += c;
            } else {
                // Latin-1 bytes equal the first 256 code points, so two UTF-8 bytes are enough:
                // 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
                text += static_cast<char>(0xC0 | (byte >> 6));
                text += static_cast<char>(0x80 | (byte & 0x3F));
            }
        }
        return std::string_view(text);
    }
    // Refused instead of passed on unconverted, since the callers take the result for UTF-8.
    return dvk_common::unexpected(http::Error::body("unsupported character set " + charset));
}

std::string query_pairs_text(const QueryPairs& pairs) {
    std::string text = "[";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        text +=
            fmt::format("{}(\"{}\", \"{}\")", i > 0 ? ", " : "", pairs[i].first, pairs[i].second);
    }
    return text + "]";
}

}  // namespace

// Returns a limited copy and leaves this client without the deadline. The copy still uses the same
// acknowledgements' lane, so closing that lane stops its requests too.
V2Client V2Client::acknowledging_until(dvk_runtime::TimePoint deadline) const {
    V2Client limited = *this;
    limited.deadline_ = deadline;
    return limited;
}

// The one place where the inner client is called. A reply with an error status still counts as a
// success here; callers check the status themselves.
dvk_runtime::Task<dvk_common::Result<http::Response, ApiError>> V2Client::send(
    http::Request request) const {
    if (deadline_) {
        // Asked only for clients with a deadline, so a closed lane does not hold up ordinary
        // reads. The failure is given as a Timeout without anything being sent.
        if (acknowledgements_->closed()) {
            co_return dvk_common::unexpected(ApiError::request_failure(http::Error::transfer(
                http::Error::Kind::Timeout, request.url, "the acknowledgements were stopped")));
        }
        const auto left = *deadline_ - dvk_runtime::now(co_await asio::this_coro::executor);
        // The limit is worked out anew for each request, so several requests of one limited client
        // share the time up to the deadline instead of each getting the full span.
        request.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(left);
    }
    auto response = co_await inner_.send(std::move(request));
    if (!response) {
        co_return dvk_common::unexpected(ApiError::request_failure(std::move(response).error()));
    }
    co_return std::move(*response);
}

dvk_runtime::Task<dvk_common::Result<http::Response, ApiError>> V2Client::send_get(
    const Url& url) const {
    http::Request request;  // a named local: see Client::send on braced temporaries
    request.url = url.text();
    co_return co_await send(std::move(request));
}

std::string user_agent() {
    return std::string("dravik-opcua/") + MEVRA_API_BUILD_OS + " " + MEVRA_API_BUILD_ARCH;
}

dvk_common::Result<Url, ApiError> V2Client::api_url(std::string_view path) const {
    constexpr std::string_view kApiRoot = "/api/v2/";
    std::string full;
    full.reserve(kApiRoot.size() + path.size());
    full.append(kApiRoot).append(path);
    return base_url_->with_path(full).transform_error(&ApiError::url_parse_error);
}

dvk_runtime::Task<dvk_common::Result<http::Response, ApiError>> V2Client::get_path(
    std::string path) const {
    auto url = api_url(path);
    if (!url) {
        co_return dvk_common::unexpected(std::move(url).error());
    }
    // Awaited here instead of returning the task, because send_get takes the URL by reference and
    // `url` lives in this coroutine's frame.
    co_return co_await send_get(*url);
}

dvk_common::Result<Url, ApiError> V2Client::query_url(std::string_view path,
                                                      const QueryPairs& query) const {
    // Runs only when the path gave a URL; otherwise the first error is passed through.
    return api_url(path).and_then([&query](const Url& u) {
        return u.with_query_pairs(query).transform_error(&ApiError::url_parse_error);
    });
}

// The message is only viewed, not copied, so its text must last until the task has logged it;
// send_query passes a literal.
dvk_runtime::Task<dvk_common::Result<http::Response, ApiError>> V2Client::logged_query(
    std::string path, QueryPairs query, std::string_view message) const {
    auto url = query_url(path, query);
    if (!url) {
        co_return dvk_common::unexpected(std::move(url).error());
    }
    DVK_DEBUG(kClientTarget, message, {"url", url->text()});
    co_return co_await send_get(*url);
}

dvk_runtime::Task<dvk_common::Result<http::Response, ApiError>> V2Client::send_query(
    std::string path, QueryPairs query) const {
    return logged_query(std::move(path), std::move(query), "Request objects from");
}

// Pages reach the sink as they arrive, so when a later one fails the sink has already taken the
// earlier ones, and the caller must discard them on an error. The text given to the sink is valid
// only during that call, because the next page replaces the response and may overwrite
// `converted`.
dvk_runtime::Task<dvk_common::Result<void, ApiError>> V2Client::read_pages(
    std::string path, QueryPairs query, PageSink sink, std::size_t max_pages) const {
    auto first = query_url(path, query);
    if (!first) {
        co_return dvk_common::unexpected(std::move(first).error());
    }
    bool foreign_origin_logged = false;
    // Holds the first URL from the start, so a link back to the first page is recognised as well.
    std::unordered_set<std::string> visited{first->text()};
    std::string converted;  // a page's text when it is not sent as UTF-8
    auto response = co_await send_query(path, query);
    for (std::size_t pages = 1;; ++pages) {
        if (!response) {
            co_return dvk_common::unexpected(std::move(response).error());
        }
        // Checked before the body is read, so that an error reply never reaches the sink.
        if (!response->is_success()) {
            co_return dvk_common::unexpected(ApiError::response_not_ok(response->status));
        }
        // A page that cannot be read or decoded fails the list: a partial list
        // taken for the whole would make callers drop what the page held.
        auto text = response_text(*response, converted);
        if (!text) {
            DVK_WARN(kClientTarget, "Failed to read response text",
                     {"error", to_string(text.error())}, {"path", path},
                     {"query_pairs", query_pairs_text(query)});
            co_return dvk_common::unexpected(ApiError::request_failure(std::move(text).error()));
        }
        DVK_DEBUG(kClientTarget, "Received", {"content", *text});
        if (auto appended = sink(*text); !appended) {
            DVK_WARN(kClientTarget, "Could not parse response body",
                     {"error", appended.error().message});
            co_return dvk_common::unexpected(
                ApiError::request_failure(http::Error::decode(std::move(appended).error())));
        }
        auto next = next_page_url(*base_url_, *response);
        if (!next) {
            co_return dvk_common::unexpected(std::move(next).error());
        }
        // No following link: the list is complete, and this is the only successful way out of the
        // loop.
        if (!*next) {
            co_return dvk_common::Result<void, ApiError>{};
        }
        Url& next_url = (*next)->url;
        // The exchange runs only for a foreign link, so the message appears once per list, at the
        // first such link.
        if ((*next)->foreign_link && !std::exchange(foreign_origin_logged, true)) {
            DVK_DEBUG(
                kClientTarget, "Following-page link of another origin, read at the configured one",
                {"link", *(*next)->foreign_link}, {"origin", base_url_->origin().value_or("")});
        }
        // Compares URLs after the move to the configured origin, so two links that differ only in
        // the server's alias count as the same page. Without this check, links that form a circle
        // would be read again until the page limit.
        if (!visited.insert(next_url.text()).second) {
            co_return dvk_common::unexpected(ApiError::paging_failure(
                fmt::format("the following-page link {} was already read", next_url.text())));
        }
        // Reached only when a further page exists, so a list of exactly max_pages pages succeeds.
        // With a limit of 2, the second page is still given to the sink, and only its link to a
        // third one fails the list.
        if (pages >= max_pages) {
            co_return dvk_common::unexpected(ApiError::paging_failure(
                fmt::format("the list has more than {} pages", max_pages)));
        }
        response = co_await send_get(next_url);
    }
}

// Only the status decides about success; the content of the reply is not looked at.
dvk_runtime::Task<dvk_common::Result<void, ApiError>> V2Client::post_body(std::string path,
                                                                          std::string json) const {
    auto url = api_url(path);
    if (!url) {
        co_return dvk_common::unexpected(std::move(url).error());
    }
    http::Request request;
    request.method = http::Method::Post;
    request.url = url->text();
    request.headers.push_back(http::Header{"Content-Type", "application/json"});
    request.body = std::move(json);
    auto response = co_await send(std::move(request));
    if (!response) {
        co_return dvk_common::unexpected(std::move(response).error());
    }
    if (!response->is_success()) {
        co_return dvk_common::unexpected(ApiError::response_not_ok(response->status));
    }
    co_return dvk_common::Result<void, ApiError>{};
}

std::string to_debug_string(const V2Client& client) {
    return fmt::format("V2Client {{ base_url: \"{}\", inner: {} }}", client.base_url().text(),
                       to_debug_string(client.inner()));
}

// The key and the agent become default headers of the inner client, so the single requests do not
// set them. The lane's size is fixed here for the life of the client.
dvk_common::Result<V2Client, ApiError> build_client(const ApiConfig& config,
                                                    std::chrono::milliseconds timeout,
                                                    std::size_t acknowledgements_in_flight) {
    http::ClientSettings settings;
    settings.accept_invalid_certificates = config.allow_invalid_certificates;
    settings.timeout = timeout;
    const std::string agent = user_agent();
    if (has_control_character(agent)) {
        DVK_WARN(kHeaderTarget, "Could not add User-Agent header");
    } else {
        settings.default_headers.push_back({"User-Agent", agent});
    }
    // A key with a control character leaves the header out but does not fail the build, so the
    // client then works without authorization. The warning does not contain the key.
    if (has_control_character(config.api_key)) {
        DVK_WARN(kHeaderTarget, "Could not add api_key to Authorization header");
    } else {
        settings.default_headers.push_back({"Authorization", "Bearer " + config.api_key});
    }
    settings.default_headers.push_back({"x-client-type", "dtwlyvk"});
    // Of a reply the client reads its character set and its following-page link.
    settings.response_headers = {"Content-Type", "Link"};
    auto inner = http::Client::build(std::move(settings));
    if (!inner) {
        return dvk_common::unexpected(ApiError::request_failure(std::move(inner).error()));
    }
    return V2Client(config.address, std::move(*inner), acknowledgements_in_flight);
}

SharedClientCache::SharedClientCache(std::chrono::milliseconds timeout,
                                     std::size_t acknowledgements_in_flight)
    : inner_(std::make_shared<ClientCache>(timeout, acknowledgements_in_flight)) {}

dvk_common::Result<V2Client, ApiError> SharedClientCache::get_or_create_client(
    const ApiConfig& config) const {
    {
        // Held only for the lookup: building a client under the lock would block callers that want
        // other configurations.
        const std::lock_guard guard(inner_->lock);
        if (const auto found = inner_->clients.find(config); found != inner_->clients.end()) {
            return found->second;
        }
    }
    // Built outside the lock; a client that another caller inserted meanwhile
    // for an equal configuration is kept and this one dropped, so that every
    // holder shares that one's connections and acknowledgements' lane.
    auto client = build_client(config, inner_->timeout, inner_->acknowledgements_in_flight);
    if (!client) {
        return client;
    }
    const std::lock_guard guard(inner_->lock);
    // try_emplace leaves an existing entry as it is, and the value returned below is then the
    // earlier client.
    const auto [kept, inserted] = inner_->clients.try_emplace(config, std::move(*client));
    // Keeps the rule that once acknowledgements are stopped, every lane in the map is closed. An
    // entry found already present needs nothing, as stop_acknowledgements closed it or it was
    // closed on insertion.
    if (inserted && inner_->acknowledgements_stopped) {
        kept->second.acknowledgements().close();
    }
    return kept->second;
}

void SharedClientCache::stop_acknowledgements() const {
    // The flag and the loop share one lock, so a client inserted at the same time is either in the
    // map and closed here, or sees the flag and is closed on insertion.
    const std::lock_guard guard(inner_->lock);
    inner_->acknowledgements_stopped = true;
    for (const auto& [config, client] : inner_->clients) {
        client.acknowledgements().close();
    }
}

// Empties the lanes, so a second call gives only what was recorded in between. The cache's lock is
// taken before a lane's own lock; code that holds a lane's lock must not ask for the cache's.
std::vector<std::uint32_t> SharedClientCache::take_given_up_acknowledgements() const {
    std::vector<std::uint32_t> sensors;
    {
        const std::lock_guard guard(inner_->lock);
        for (const auto& [config, client] : inner_->clients) {
            auto given_up = client.acknowledgements().take_given_up();
            sensors.insert(sensors.end(), given_up.begin(), given_up.end());
        }
    }
    // std::unique removes only neighbouring duplicates, hence the sorting: 7, 3 from one lane and
    // 7 from another give 3, 7.
    std::sort(sensors.begin(), sensors.end());
    sensors.erase(std::unique(sensors.begin(), sensors.end()), sensors.end());
    return sensors;
}

dvk_common::Result<V2Client, ApiError> get_client(const SharedClientCache& cache,
                                                  const ApiConfig& config) {
    return cache.get_or_create_client(config);
}

namespace {

// The end of a link's parameters: the "," that starts the next link, or the
// end of the value; a "," inside a quoted parameter value does not count.
std::size_t end_of_parameters(std::string_view value, std::size_t from) {
    bool quoted = false;
    for (std::size_t i = from; i < value.size(); ++i) {
        if (value[i] == '"') {
            quoted = !quoted;
        } else if (value[i] == '\\' && quoted) {
            // Skips the escaped character, so that \" does not end the quoted text. A backslash at
            // the very end moves past the value, and the loop then stops.
            ++i;
        } else if (value[i] == ',' && !quoted) {
            return i;
        }
    }
    return value.size();
}

// The URL of the value's first link whose parameters carry rel="next".
std::optional<std::string> next_link_of(std::string_view value) {
    // In <p1>; rel="prev", <p2>; rel="next" the first link's parameters end at the comma at index
    // 16. They lack rel="next", so the search goes on from 17 and returns p2. A value with an
    // unclosed "<" gives nothing.
    std::size_t at = 0;
    while (at < value.size()) {
        const auto open = value.find('<', at);
        if (open == std::string_view::npos) {
            return std::nullopt;
        }
        const auto close = value.find('>', open);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        const auto end = end_of_parameters(value, close + 1);
        if (value.substr(close + 1, end - close - 1).find("rel=\"next\"") !=
            std::string_view::npos) {
            return std::string(value.substr(open + 1, close - open - 1));
        }
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// Goes through the Link headers in order and takes the first next link. A value with other bytes
// than visible ASCII is passed over, so a later header can still supply the link.
std::optional<std::string> following_page_url(const http::Response& response) {
    for (const auto& value : response.header_values("link")) {
        if (!is_visible_ascii(value)) {
            continue;
        }
        if (auto next = next_link_of(value)) {
            return next;
        }
    }
    return std::nullopt;
}

dvk_common::Result<std::optional<NextPage>, ApiError> next_page_url(
    const Url& base, const http::Response& response) {
    const auto link = following_page_url(response);
    if (!link) {
        // An empty optional inside a success marks the last page, as distinct from a link that
        // cannot be resolved, which is an error.
        return std::optional<NextPage>{};
    }
    auto joined = base.join(*link);
    if (!joined) {
        return dvk_common::unexpected(ApiError::url_parse_error(std::move(joined).error()));
    }
    // A server may name itself by another alias than the configured one.
    if (joined->origin() == base.origin()) {
        return std::optional<NextPage>(NextPage{std::move(*joined), std::nullopt});
    }
    // Keeps the link's path and query but reads them at the configured server, since the inner
    // client's default headers carry the key. The link as received goes along for the log.
    auto moved = joined->with_origin_of(base);
    if (!moved) {
        return dvk_common::unexpected(ApiError::url_parse_error(std::move(moved).error()));
    }
    return std::optional<NextPage>(NextPage{std::move(*moved), joined->text()});
}

// Nothing is returned for a timeout, be it the client's own or the server's status 408, so the
// caller can tell it from failures that have a message.
std::optional<std::string> error_message_unless_timeout(const ApiError& error) {
    if (error.is_timeout() ||
        (error.kind() == ApiError::Kind::ResponseNotOk && error.status() == 408)) {
        return std::nullopt;
    }
    return to_string(error);
}

}  // namespace mevra_api
