#include "mevra_api/http.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>

#include "curl_global.hpp"
#include "dvk_runtime/spawn.hpp"

namespace mevra_api::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ShareDeleter {
    void operator()(CURLSH* handle) const noexcept { curl_share_cleanup(handle); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

bool equal_names(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Appends header lines to a curl list; false when curl is out of memory.
bool append_headers(HeaderList& list, const Headers& headers) {
    for (const auto& header : headers) {
        const std::string line = header.name + ": " + header.value;
        curl_slist* extended = curl_slist_append(list.get(), line.c_str());
        if (extended == nullptr) {
            return false;
        }
        static_cast<void>(list.release());  // curl_slist_append kept the old nodes in `extended`
        list.reset(extended);
    }
    return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Keeps the header lines of the last response only: a new status line (after
// an interim 100 Continue, for instance) starts the list again.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& headers = *static_cast<Headers*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1)))});
    }
    return size * count;
}

Error::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Error::Kind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Error::Kind::Connect;
        default:
            return Error::Kind::Request;
    }
}

constexpr auto kReasons = std::to_array<std::pair<std::uint16_t, std::string_view>>({
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
});

}  // namespace

// What all copies of a client share: the default header lines, the DNS and TLS
// session caches, and the idle transfer handles with their open connections.
// curl does not support one connection cache shared by transfers on several
// threads at once, so each handle keeps its own connections, and a transfer
// borrows an idle handle to reuse them.
struct Client::State {
    ClientSettings settings;
    HeaderList default_headers;
    // Declared before the share and the handles, which are destroyed first:
    // curl_easy_cleanup and curl_share_cleanup still take these locks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ShareHandle share;
    std::mutex idle_lock;
    std::vector<EasyHandle> idle;

    static void lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/,
                     void* user) {
        static_cast<State*>(user)->locks.at(data).lock();
    }
    static void unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
        static_cast<State*>(user)->locks.at(data).unlock();
    }

    // An idle handle, or a new one; null when curl is out of memory.
    EasyHandle take_handle() {
        {
            const std::lock_guard guard(idle_lock);
            if (!idle.empty()) {
                EasyHandle handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return EasyHandle(curl_easy_init());
    }

    // Takes a handle back for the next transfer. Resetting its options drops
    // the pointers into the finished transfer; its connections stay open.
    void put_back(EasyHandle handle) {
        curl_easy_reset(handle.get());
        const std::lock_guard guard(idle_lock);
        idle.push_back(std::move(handle));
    }

    // Lends a handle for one transfer and puts it back when dropped.
    class Lease {
      public:
        explicit Lease(State& state) : state_(state), handle_(state.take_handle()) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease(Lease&&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (handle_) {
                state_.put_back(std::move(handle_));
            }
        }

        [[nodiscard]] CURL* get() const noexcept { return handle_.get(); }

      private:
        State& state_;
        EasyHandle handle_;
    };
};

std::vector<std::string> Response::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& header : headers) {
        if (equal_names(header.name, name)) {
            values.push_back(header.value);
        }
    }
    return values;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& header : headers) {
        if (equal_names(header.name, name)) {
            return header.value;
        }
    }
    return std::nullopt;
}

Error Error::builder(std::string detail) {
    return {Kind::Builder, {}, Detail{std::move(detail)}};
}
Error Error::transfer(Kind kind, std::string url, std::string detail) {
    return {kind, std::move(url), Detail{std::move(detail)}};
}
Error Error::body(std::string detail) {
    return {Kind::Body, {}, Detail{std::move(detail)}};
}
Error Error::decode(dvk_common::Cause decode_error) {
    return {Kind::Decode, {}, std::move(decode_error)};
}

std::string to_string(const Error& error) {
    switch (error.kind()) {
        case Error::Kind::Builder:
            return "builder error";
        case Error::Kind::Body:
            return "error reading response body";
        case Error::Kind::Decode:
            return "error decoding response body";
        default:
            return fmt::format("error sending request for url ({})", error.url());
    }
}

std::string to_debug_string(const Error& error) {
    constexpr std::array<std::string_view, 6> kKinds = {"Builder", "Connect", "Timeout",
                                                        "Request", "Body",    "Decode"};
    return fmt::format("Error {{ kind: {}, url: \"{}\", source: \"{}\" }}",
                       kKinds.at(static_cast<std::size_t>(error.kind())), error.url(),
                       error.cause().text());
}

dvk_common::Result<Client, Error> Client::build(ClientSettings settings) {
    if (!detail::curl_initialised()) {
        return dvk_common::unexpected(Error::builder("libcurl could not be initialised"));
    }
    auto state = std::make_shared<State>();
    state->settings = std::move(settings);
    if (!append_headers(state->default_headers, state->settings.default_headers)) {
        return dvk_common::unexpected(Error::builder("out of memory for the default headers"));
    }
    state->share.reset(curl_share_init());
    CURLSH* share = state->share.get();
    if (share == nullptr ||
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &State::lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &State::unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, state.get()) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        return dvk_common::unexpected(Error::builder("the shared caches could not be set up"));
    }
    return Client(std::move(state));
}

dvk_common::Result<Response, Error> Client::perform_blocking(const Request& request) const {
    State& state = *state_;
    Response response;
    std::array<char, CURL_ERROR_SIZE> message{};
    HeaderList extra_headers;
    curl_slist* header_lines = state.default_headers.get();
    if (!request.headers.empty()) {
        if (!append_headers(extra_headers, state.settings.default_headers) ||
            !append_headers(extra_headers, request.headers)) {
            return dvk_common::unexpected(
                Error::transfer(Error::Kind::Request, request.url, "out of memory"));
        }
        header_lines = extra_headers.get();
    }
    // After the buffers it points to, so that it is put back before they go.
    const State::Lease handle(state);
    CURL* easy = handle.get();
    if (easy == nullptr) {
        return dvk_common::unexpected(
            Error::transfer(Error::Kind::Request, request.url, "out of memory"));
    }
    const long verify = state.settings.accept_invalid_certificates ? 0L : 1L;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_SHARE, state.share.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: we run in threads
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(state.settings.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, verify);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, verify * 2L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_lines);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, message.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.headers);
    if (request.method == Method::Post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.c_str());
    }
    if (const CURLcode code = curl_easy_perform(easy); code != CURLE_OK) {
        const std::string detail =
            message[0] != '\0' ? std::string(message.data()) : curl_easy_strerror(code);
        return dvk_common::unexpected(Error::transfer(kind_of(code), request.url, detail));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<std::uint16_t>(status);
    return response;
}

// Each transfer is one blocking curl_easy_perform on the runtime's blocking
// pool: the workers stay free, and the client's idle handles still let later
// transfers reuse the connections of earlier ones. Driving a curl multi handle from asio
// would save the pool threads but is much more code to get right; the pool is
// large enough for the program's few requests in flight. A cancelled caller
// leaves the transfer running until it ends, at the latest at the time-out.
dvk_runtime::Task<dvk_common::Result<Response, Error>> Client::send(Request request) const {
    // GCC 12 miscompiles a braced temporary (a lambda among them) passed to a
    // coroutine from inside a coroutine: it is copied bitwise. A named local
    // moved in is handled correctly.
    auto transfer = [client = *this, request = std::move(request)] {
        return client.perform_blocking(request);
    };
    co_return co_await dvk_runtime::spawn_blocking(std::move(transfer));
}

bool Client::accepts_invalid_certificates() const noexcept {
    return state_->settings.accept_invalid_certificates;
}

std::chrono::milliseconds Client::timeout() const noexcept {
    return state_->settings.timeout;
}

std::string to_debug_string(const Client& client) {
    return fmt::format("Client {{ accept_invalid_certificates: {}, timeout: {}ms }}",
                       client.accepts_invalid_certificates(), client.timeout().count());
}

std::string_view reason_phrase(std::uint16_t status) noexcept {
    for (const auto& [code, phrase] : kReasons) {
        if (code == status) {
            return phrase;
        }
    }
    return {};
}

}  // namespace mevra_api::http
