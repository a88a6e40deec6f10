#include "mevra_api/http.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "curl_global.hpp"
#include "dvk_common/try.hpp"

namespace mevra_api::http {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MultiDeleter {
    void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

struct ShareDeleter {
    void operator()(CURLSH* handle) const noexcept { curl_share_cleanup(handle); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;

struct HeaderListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Sets options one after the other and keeps the first refusal, so that a
// whole run of settings is checked at once. For easy and multi handles alike.
template <auto Setopt, auto Ok>
class Options {
  public:
    using Code = decltype(Ok);

    explicit Options(void* handle) noexcept : handle_(handle) {}

    template <class Option, class Value>
    Options& set(Option option, Value value) {
        if (code_ == Ok) {
            code_ = Setopt(handle_, option, value);
        }
        return *this;
    }

    [[nodiscard]] bool ok() const noexcept { return code_ == Ok; }
    [[nodiscard]] Code code() const noexcept { return code_; }

  private:
    void* handle_;
    Code code_ = Ok;
};
using EasyOptions = Options<&curl_easy_setopt, CURLE_OK>;
using MultiOptions = Options<&curl_multi_setopt, CURLM_OK>;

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

// What one transfer receives, and the buffers curl writes to while it runs.
struct Exchange {
    explicit Exchange(std::span<const std::string> kept) noexcept : kept_headers(kept) {}

    Response response;
    std::array<char, CURL_ERROR_SIZE> message{};
    HeaderList extra_headers;
    std::span<const std::string> kept_headers;  // empty: all of them
    // A callback could not keep what curl handed it. Growing the strings may
    // throw, and an exception must not unwind through curl's C frames: the
    // callback catches it and fails the transfer through its return value.
    bool out_of_memory = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto& exchange = *static_cast<Exchange*>(user);
    try {
        exchange.response.body.append(data, size * count);
        return size * count;
    } catch (...) {
        exchange.out_of_memory = true;
        return 0;  // any other count than the one given ends the transfer
    }
}

// Room for the header lines of most responses at once.
constexpr std::size_t kUsualHeaderCount = 12;

bool keeps_all(const Exchange& exchange) {
    return exchange.kept_headers.empty();
}

bool keeps(const Exchange& exchange, std::string_view name) {
    return keeps_all(exchange) ||
           std::any_of(exchange.kept_headers.begin(), exchange.kept_headers.end(),
                       [name](const std::string& kept) { return equal_names(kept, name); });
}

// Keeps the header lines of the last response only: a new status line (after
// an interim 100 Continue, for instance) starts the list again. Only the
// headers the client reads are copied.
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto& exchange = *static_cast<Exchange*>(user);
    auto& headers = exchange.response.headers;
    const std::string_view line(data, size * count);
    try {
        if (line.starts_with("HTTP/")) {
            headers.clear();
            if (keeps_all(exchange)) {
                headers.reserve(kUsualHeaderCount);
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            if (const auto name = trim(line.substr(0, colon)); keeps(exchange, name)) {
                headers.push_back(
                    Header{std::string(name), std::string(trim(line.substr(colon + 1)))});
            }
        }
        return size * count;
    } catch (...) {
        exchange.out_of_memory = true;
        return 0;
    }
}

// A broken TLS handshake (CURLE_SSL_CONNECT_ERROR) is a failure of the
// transfer like a reset: the certificate checks have their own codes.
Error::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return Error::Kind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Error::Kind::Connect;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return Error::Kind::Tls;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_FAILED_INIT:
        case CURLE_URL_MALFORMAT:
        case CURLE_NOT_BUILT_IN:
        case CURLE_BAD_FUNCTION_ARGUMENT:
        case CURLE_UNKNOWN_OPTION:
            return Error::Kind::Setup;
        default:
            return Error::Kind::Request;
    }
}

Error not_set_up(const Request& request, std::string detail) {
    return Error::transfer(Error::Kind::Setup, request.url, std::move(detail));
}

// The client's time-out, or the request's own when that is shorter.
std::chrono::milliseconds time_limit_of(const ClientSettings& settings, const Request& request) {
    return request.time_limit ? std::min(*request.time_limit, settings.timeout) : settings.timeout;
}

Error out_of_memory(const Request& request) {
    return Error::transfer(Error::Kind::Request, request.url, "out of memory");
}

// The locks of the DNS and TLS session caches that all transfers of a client
// share, whichever thread runs them.
struct Caches {
    // Declared before the share, which is destroyed first: curl_share_cleanup
    // still takes these locks.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    ShareHandle share;

    static void lock(CURL* /*handle*/, curl_lock_data data, curl_lock_access /*access*/,
                     void* user) {
        static_cast<Caches*>(user)->locks.at(data).lock();
    }
    static void unlock(CURL* /*handle*/, curl_lock_data data, void* user) {
        static_cast<Caches*>(user)->locks.at(data).unlock();
    }
};

// The proxy settings of the environment, read once when the client is built
// instead of by curl at the start of every transfer, with curl's own rules: a
// variable set to an empty value counts as unset; `<scheme>_proxy` is read in
// lower case, and in upper case too except for http (where HTTP_PROXY could
// come from a request's own header in a CGI program); then all_proxy and
// ALL_PROXY; hosts named in no_proxy or NO_PROXY go direct. Empty texts tell
// curl to use no proxy and to bypass it for no host, without reading the
// environment again.
struct Proxies {
    std::string http;
    std::string https;
    std::string bypass;

    static Proxies from_environment() {
        const auto read = [](std::initializer_list<const char*> names) {
            for (const char* name : names) {
                // NOLINTNEXTLINE(concurrency-mt-unsafe): read once, when the client is built
                if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
                    return std::string(value);
                }
            }
            return std::string();
        };
        return Proxies{read({"http_proxy", "all_proxy", "ALL_PROXY"}),
                       read({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}),
                       read({"no_proxy", "NO_PROXY"})};
    }

    // The proxy of the URL's scheme: curl takes a URL without one for http.
    [[nodiscard]] const std::string& of(std::string_view url) const {
        constexpr std::string_view kSecure = "https://";
        return url.size() >= kSecure.size() && equal_names(url.substr(0, kSecure.size()), kSecure)
                   ? https
                   : http;
    }
    [[nodiscard]] bool by_scheme() const { return http != https; }
};

class Multi;

// What all copies of a client share: the settings, the default header lines,
// the caches, and one multi handle per worker thread that sends through the
// client, whose connection cache keeps the open connections for the next
// transfers of that worker.
struct Core {
    ClientSettings settings;
    Proxies proxies;
    HeaderList default_headers;
    std::shared_ptr<Caches> caches;
    // Idle handles with their own connections, for transfers on the calling thread.
    std::mutex idle_lock;
    std::vector<EasyHandle> idle;
    std::mutex multis_lock;
    std::vector<std::shared_ptr<Multi>> multis;

    // The multi handle for transfers from tasks of `io`; null when curl
    // cannot make one.
    std::shared_ptr<Multi> multi_for(asio::io_context& io);
};

// curl allocates its receive buffer for every transfer and frees it when the
// transfer ends. Its default of 16 KB is a request that glibc serves only
// after merging and sorting its free lists (malloc_consolidate), a few percent
// of all the program's time under load; at curl's smallest size the buffer of
// the last transfer is taken back from the thread's cache. The replies are a
// few hundred bytes each; a long list page needs more reads, once per tag check.
constexpr long kReceiveBufferBytes = 1024;

// Sets the options of one transfer. A handle that served a transfer of the
// same client before keeps the options every transfer shares (`reused`); the
// others are set again.
dvk_common::Result<void, Error> prepare(CURL* easy, const Core& core, const Request& request,
                                        Exchange& exchange, bool reused) {
    curl_slist* header_lines = core.default_headers.get();
    if (!request.headers.empty()) {
        if (!append_headers(exchange.extra_headers, core.settings.default_headers) ||
            !append_headers(exchange.extra_headers, request.headers)) {
            return dvk_common::unexpected(out_of_memory(request));
        }
        header_lines = exchange.extra_headers.get();
    }
    const std::chrono::milliseconds limit = time_limit_of(core.settings, request);
    // curl reads a time-out of zero as none at all.
    if (request.time_limit && limit <= std::chrono::milliseconds::zero()) {
        return dvk_common::unexpected(
            Error::transfer(Error::Kind::Timeout, request.url, "no time was left for the request"));
    }
    EasyOptions options(easy);
    if (!reused) {
        const long verify = core.settings.accept_invalid_certificates ? 0L : 1L;
        options.set(CURLOPT_PROTOCOLS_STR, "http,https")
            .set(CURLOPT_SHARE, core.caches->share.get())
            .set(CURLOPT_NOSIGNAL, 1L)  // time-outs without signals: we run in threads
            .set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes)
            .set(CURLOPT_SSL_VERIFYPEER, verify)
            .set(CURLOPT_SSL_VERIFYHOST, verify * 2L)
            .set(CURLOPT_WRITEFUNCTION, static_cast<curl_write_callback>(&on_body))
            .set(CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(&on_header))
            .set(CURLOPT_NOPROXY, core.proxies.bypass.c_str());
    }
    if (!reused || core.proxies.by_scheme()) {
        options.set(CURLOPT_PROXY, core.proxies.of(request.url).c_str());
    }
    options.set(CURLOPT_URL, request.url.c_str())
        .set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()))
        .set(CURLOPT_HTTPHEADER, header_lines)
        .set(CURLOPT_ERRORBUFFER, exchange.message.data())
        .set(CURLOPT_WRITEDATA, &exchange)
        .set(CURLOPT_HEADERDATA, &exchange);
    if (request.method == Method::Post) {
        options.set(CURLOPT_POST, 1L)
            .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
            .set(CURLOPT_POSTFIELDS, request.body.c_str());
    } else {
        options.set(CURLOPT_HTTPGET, 1L);  // also after a POST on the same handle
    }
    if (!options.ok()) {
        return dvk_common::unexpected(
            not_set_up(request, fmt::format("the transfer could not be set up: {}",
                                            curl_easy_strerror(options.code()))));
    }
    return {};
}

// The response of a transfer that ended with `code`.
dvk_common::Result<Response, Error> outcome(CURL* easy, CURLcode code, const Request& request,
                                            Exchange& exchange) {
    if (exchange.out_of_memory) {
        return dvk_common::unexpected(Error::body("out of memory for the response"));
    }
    if (code != CURLE_OK) {
        const std::string detail = exchange.message[0] != '\0'
                                       ? std::string(exchange.message.data())
                                       : curl_easy_strerror(code);
        return dvk_common::unexpected(Error::transfer(kind_of(code), request.url, detail));
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = static_cast<std::uint16_t>(status);
    return std::move(exchange.response);
}

// The completion handler of a task awaiting a transfer. Transfers are only
// ever awaited with `use_awaitable`, so its type is known and the transfer
// holds it in place, without an allocation of its own.
using Completion = asio::async_result<asio::use_awaitable_t<>, void(std::error_code)>::handler_type;

// One request on its way through a multi handle.
struct Transfer {
    Transfer(std::shared_ptr<const Core> c, Request r)
        : core(std::move(c)), request(std::move(r)), exchange(core->settings.response_headers) {}

    static constexpr std::size_t kInactive = std::numeric_limits<std::size_t>::max();

    std::shared_ptr<const Core> core;  // the header lines and caches the handle points to
    Request request;                   // the URL and body the handle points to
    Exchange exchange;
    EasyHandle easy;  // while the transfer runs
    std::optional<dvk_common::Result<Response, Error>> result;
    std::optional<Completion> completion;
    std::size_t position = kInactive;  // in the multi handle's running transfers
};

// A curl multi handle driven by the runtime: curl names the sockets it waits
// on and the time-out it wants, Asio waits for them on the context the handle
// belongs to (one worker's), and every call into curl runs under one lock, so
// thousands of transfers need no thread of their own. Each worker has its own
// handle, so a request and its reply never wake another thread: a transfer of
// a task on that context's thread starts at once in the task, and its task
// goes on inline when the reply's event finishes it. A transfer from another
// thread is handed over to the handle's thread. The lock guards against the
// cancellations, which come from any thread. curl cannot share connections
// between threads, so each worker keeps its own.
//
// Nothing under the lock calls a handler: a finished transfer leaves its
// task's handler in `ready_`, and the caller of the step resumes it after
// unlocking (`locked`). A socket or timer event resumes its tasks through
// dispatch, so a task on this thread goes on inline, without a post; a step
// that a task made (a start, a cancellation) posts them, so that no task ever
// runs inside another one's frame. Handlers hold the handle weakly: dropping
// the client's last copy ends it.
class Multi final : public std::enable_shared_from_this<Multi> {
  public:
    Multi(asio::io_context& io, std::shared_ptr<Caches> caches, MultiHandle handle)
        : io_(io),
          timer_(std::in_place, io),
          caches_(std::move(caches)),
          multi_(std::move(handle)) {}
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;
    Multi(Multi&&) = delete;
    Multi& operator=(Multi&&) = delete;
    ~Multi() { close(); }

    // Null when curl refuses to make or set up the handle.
    static std::shared_ptr<Multi> make(asio::io_context& io, std::shared_ptr<Caches> caches);

    [[nodiscard]] bool serves(const asio::io_context& io) const noexcept {
        return &io == &io_ && !closed_.load(std::memory_order_acquire);
    }
    [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Runs the transfer to its end and leaves the outcome in `transfer->result`.
    // Cancelling the awaiting task removes the transfer; it then ends as aborted.
    auto run(std::shared_ptr<Transfer> transfer) {
        return asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
            [this](Completion handler, const std::shared_ptr<Transfer>& t) {
                initiate(std::move(handler), t);
            },
            asio::use_awaitable, std::move(transfer));
    }

    // At the runtime's shutdown, when no thread runs its tasks any more: drops
    // the awaiting tasks without resuming them and lets go of every Asio
    // object before the runtime's services go.
    void shutdown() noexcept;

  private:
    struct Watch {
        Watch(asio::io_context& io, curl_socket_t s) : descriptor(io, s), socket(s) {}
        asio::posix::stream_descriptor descriptor;  // borrows the socket, which curl closes
        curl_socket_t socket;
        bool opened_here = false;  // by on_open: registered until on_close
        int wanted = 0;
        bool reading = false;
        bool writing = false;
        bool removed = false;
    };

    // A task's handler with what to resume it with.
    struct Ready {
        Completion handler;
        std::error_code error;
    };

    // How the tasks that a step completed go on.
    enum class Resume {
        Dispatched,  // from an event handler: inline when the task is on this thread
        Posted,      // from inside a task: never inline
    };

    // Cancellation is emitted on the awaiting task's executor, never under
    // the lock.
    void initiate(Completion handler, const std::shared_ptr<Transfer>& transfer) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        transfer->completion.emplace(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([weak_self = weak_from_this(),
                         weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
                if (const auto self = weak_self.lock()) {
                    self->locked(Resume::Posted, [&] { self->cancel(weak.lock().get()); });
                }
            });
        }
        if (io_.get_executor().running_in_this_thread()) {
            if (!locked(Resume::Posted, [&] { start(transfer); })) {
                transfer->completion.reset();  // the handle closes: the task ends where it waits
            }
            return;
        }
        post_step([transfer](Multi& self) { self.start(transfer); },
                  [transfer] {
                      // The runtime shuts down: the task ends where it waits.
                      transfer->completion.reset();
                  });
    }

    // Runs `step` under the lock unless the handle is closing, then resumes
    // the tasks it completed; false when it did not run.
    template <class Step>
    bool locked(Resume resume, Step&& step) {
        std::optional<Ready> one;
        std::vector<Ready> more;
        {
            const std::lock_guard guard(lock_);
            if (closing_) {
                return false;
            }
            std::forward<Step>(step)();
            // Mostly one at a time: moved out without giving up the
            // vector's room for the next ones.
            if (ready_.size() == 1) {
                one.emplace(std::move(ready_.front()));
                ready_.clear();
            } else if (!ready_.empty()) {
                more.swap(ready_);
            }
        }
        if (one) {
            hand_over(std::move(*one), resume);
        }
        for (auto& ready : more) {
            hand_over(std::move(ready), resume);
        }
        return true;
    }

    static void hand_over(Ready ready, Resume resume) {
        const auto executor = asio::get_associated_executor(ready.handler);
        auto go = [r = std::move(ready)]() mutable { std::move(r.handler)(r.error); };
        if (resume == Resume::Dispatched) {
            asio::dispatch(executor, std::move(go));
        } else {
            asio::post(executor, std::move(go));
        }
    }

    // Runs `step` on the handle's own thread later, unless the handle is gone
    // or closing by then; `dropped` runs instead, outside the lock. It also
    // runs when the context shuts down with the step still queued: Asio then
    // destroys the handler without calling it.
    template <class Step, class Dropped>
    void post_step(Step step, Dropped dropped) {
        asio::post(io_, [weak = weak_from_this(), step = std::move(step),
                         unless_run = DropUnlessRun<Dropped>(std::move(dropped))]() mutable {
            const auto self = weak.lock();
            if (self && self->locked(Resume::Dispatched, [&] { step(*self); })) {
                unless_run.ran();
            }
        });
    }

    // Calls its function once when destroyed, unless told the step ran.
    template <class Dropped>
    class DropUnlessRun {
      public:
        explicit DropUnlessRun(Dropped dropped) : dropped_(std::move(dropped)) {}
        DropUnlessRun(DropUnlessRun&& other) noexcept
            : dropped_(std::move(other.dropped_)), armed_(std::exchange(other.armed_, false)) {}
        DropUnlessRun(const DropUnlessRun&) = delete;
        DropUnlessRun& operator=(const DropUnlessRun&) = delete;
        DropUnlessRun& operator=(DropUnlessRun&&) = delete;
        ~DropUnlessRun() {
            if (armed_) {
                dropped_();
            }
        }
        void ran() noexcept { armed_ = false; }

      private:
        Dropped dropped_;
        bool armed_ = true;
    };
    template <class Step>
    void post_step(Step step) {
        post_step(std::move(step), [] {});
    }

    // Leaves the task waiting for `transfer` to be resumed after the lock.
    void complete(Transfer& transfer, std::error_code error);

    void start(const std::shared_ptr<Transfer>& transfer);
    void cancel(Transfer* transfer);
    // Takes a running transfer out of the handle; the caller holds it meanwhile.
    std::shared_ptr<Transfer> detach(Transfer& transfer);
    void finish(Transfer& transfer, CURLcode code);
    void put_idle(EasyHandle easy);
    void keep_connections();
    void act(curl_socket_t socket, int events);
    void settle();
    void collect_done();
    void arm(const std::shared_ptr<Watch>& watch);
    void wait(const std::shared_ptr<Watch>& watch, asio::posix::descriptor_base::wait_type type);
    void forget(curl_socket_t socket);
    void schedule(long timeout_ms);
    void close() noexcept;

    static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user,
                         void* socket_data) noexcept;
    static curl_socket_t on_open(void* user, curlsocktype purpose, curl_sockaddr* address) noexcept;
    static int on_close(void* user, curl_socket_t socket) noexcept;
    static int on_timer(CURLM* multi, long timeout_ms, void* user) noexcept;

    // Idle handles kept for the next transfers; more are made when needed.
    static constexpr std::size_t kMaxIdle = 64;

    // Rounds of time-outs due at once run in a row before the rest is posted,
    // so that one handle cannot hold its thread for long.
    static constexpr int kMaxRoundsInARow = 8;

    asio::io_context& io_;
    std::mutex lock_;  // over everything below and every call into curl
    std::optional<asio::steady_timer> timer_;
    std::chrono::steady_clock::time_point wake_up_;  // of the pending wait of the timer
    bool wake_up_pending_ = false;
    std::uint64_t wake_up_generation_ = 0;
    std::shared_ptr<Caches> caches_;  // the handles' share outlives them
    std::vector<EasyHandle> idle_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::vector<std::shared_ptr<Transfer>> running_;
    std::vector<Ready> ready_;  // finished, to be resumed once the lock is free
    MultiHandle multi_;
    bool closing_ = false;              // curl calls back while the multi handle is cleaned up
    bool due_now_ = false;              // curl named a time-out of zero from inside a call
    std::size_t kept_connections_ = 0;  // the connection cache's size set last
    std::atomic<bool> closed_{false};
};

// Tells the multi handles of one worker context that it shuts down.
class MultiRegistry final : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;  // NOLINT(cert-err58-cpp): cannot throw

    explicit MultiRegistry(asio::execution_context& context) : service(context) {}

    void add(const std::shared_ptr<Multi>& multi) {
        const std::lock_guard guard(lock_);
        if (multis_.size() >= prune_at_) {
            std::erase_if(multis_, [](const auto& weak) { return weak.expired(); });
            prune_at_ = std::max<std::size_t>(16, multis_.size() * 2);
        }
        multis_.push_back(multi);
    }

  private:
    void shutdown() override {
        std::vector<std::weak_ptr<Multi>> multis;
        {
            const std::lock_guard guard(lock_);
            multis.swap(multis_);
        }
        for (const auto& weak : multis) {
            if (const auto multi = weak.lock()) {
                multi->shutdown();
            }
        }
    }

    std::mutex lock_;
    std::vector<std::weak_ptr<Multi>> multis_;
    std::size_t prune_at_ = 16;
};

std::shared_ptr<Multi> Multi::make(asio::io_context& io, std::shared_ptr<Caches> caches) {
    MultiHandle handle(curl_multi_init());
    if (!handle) {
        return nullptr;
    }
    CURLM* raw = handle.get();
    auto multi = std::make_shared<Multi>(io, std::move(caches), std::move(handle));
    MultiOptions options(raw);
    options.set(CURLMOPT_SOCKETFUNCTION, static_cast<curl_socket_callback>(&Multi::on_socket))
        .set(CURLMOPT_SOCKETDATA, multi.get())
        .set(CURLMOPT_TIMERFUNCTION, static_cast<curl_multi_timer_callback>(&Multi::on_timer))
        .set(CURLMOPT_TIMERDATA, multi.get());
    if (!options.ok()) {
        return nullptr;
    }
    // After the timer, so that the runtime shuts this registry
    // down before the services those use.
    asio::use_service<MultiRegistry>(io).add(multi);
    return multi;
}

void Multi::start(const std::shared_ptr<Transfer>& transfer) {
    if (!transfer->completion) {
        return;  // cancelled while its start was queued
    }
    EasyHandle easy;
    const bool reused = !idle_.empty();
    if (reused) {
        easy = std::move(idle_.back());
        idle_.pop_back();
    } else {
        easy.reset(curl_easy_init());
    }
    if (!easy) {
        transfer->result.emplace(dvk_common::unexpected(out_of_memory(transfer->request)));
        complete(*transfer, {});
        return;
    }
    auto prepared =
        prepare(easy.get(), *transfer->core, transfer->request, transfer->exchange, reused);
    if (prepared) {
        EasyOptions options(easy.get());
        options.set(CURLOPT_PRIVATE, transfer.get());
        if (!reused) {
            options
                .set(CURLOPT_OPENSOCKETFUNCTION,
                     static_cast<curl_opensocket_callback>(&Multi::on_open))
                .set(CURLOPT_OPENSOCKETDATA, this)
                .set(CURLOPT_CLOSESOCKETFUNCTION,
                     static_cast<curl_closesocket_callback>(&Multi::on_close))
                .set(CURLOPT_CLOSESOCKETDATA, this);
        }
        if (!options.ok()) {
            prepared = dvk_common::unexpected(
                not_set_up(transfer->request, fmt::format("the transfer could not be set up: {}",
                                                          curl_easy_strerror(options.code()))));
        }
    }
    if (prepared) {
        transfer->easy = std::move(easy);
        transfer->position = running_.size();
        running_.push_back(transfer);
        keep_connections();
        if (const CURLMcode code = curl_multi_add_handle(multi_.get(), transfer->easy.get());
            code != CURLM_OK) {
            running_.pop_back();
            transfer->position = Transfer::kInactive;
            easy = std::move(transfer->easy);
            prepared = dvk_common::unexpected(not_set_up(
                transfer->request,
                fmt::format("the transfer could not be started: {}", curl_multi_strerror(code))));
        }
    }
    if (prepared) {
        settle();  // adding the handle made it due at once: it sends its request now
        return;
    }
    // A new handle whose setup failed partway lacks options that a reused one
    // is trusted to carry, so only a handle that had them all goes back.
    if (reused) {
        put_idle(std::move(easy));
    }
    transfer->result.emplace(dvk_common::unexpected(std::move(prepared).error()));
    complete(*transfer, {});
}

// By default curl keeps four idle connections per transfer running at the
// moment one ends. Under a steady stream of requests that number swings with
// every burst: a connection opened for one burst is closed as it ends and
// opened again for the next, a TCP handshake on both sides each time. Here
// the cache holds at least as many connections as the handle keeps idle easy
// handles, and the default's four per transfer when more run.
void Multi::keep_connections() {
    const auto wanted = std::max(kMaxIdle, 4 * running_.size());
    if (wanted != kept_connections_ && curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS,
                                                         static_cast<long>(wanted)) == CURLM_OK) {
        kept_connections_ = wanted;
    }
}

void Multi::complete(Transfer& transfer, std::error_code error) {
    if (transfer.completion) {
        ready_.push_back(Ready{std::move(*transfer.completion), error});
        transfer.completion.reset();
    }
}

std::shared_ptr<Transfer> Multi::detach(Transfer& transfer) {
    curl_multi_remove_handle(multi_.get(), transfer.easy.get());
    const std::size_t at = transfer.position;
    std::shared_ptr<Transfer> kept = std::move(running_[at]);
    if (at + 1 != running_.size()) {
        running_[at] = std::move(running_.back());
        running_[at]->position = at;
    }
    running_.pop_back();
    // Lowered again as a burst ends, so that its surplus connections are
    // closed as the next transfers hand theirs back.
    keep_connections();
    transfer.position = Transfer::kInactive;
    return kept;
}

void Multi::cancel(Transfer* transfer) {
    if (transfer == nullptr) {
        return;
    }
    if (transfer->position == Transfer::kInactive) {
        // Ended meanwhile (nothing waits any more), or its start is still
        // queued on the handle's thread: the task goes on now, and the start
        // then finds nobody waiting.
        complete(*transfer, asio::error::operation_aborted);
        return;
    }
    const auto kept = detach(*transfer);
    put_idle(std::move(transfer->easy));
    complete(*transfer, asio::error::operation_aborted);
    settle();
}

void Multi::finish(Transfer& transfer, CURLcode code) {
    const auto kept = detach(transfer);
    transfer.result.emplace(
        outcome(transfer.easy.get(), code, transfer.request, transfer.exchange));
    put_idle(std::move(transfer.easy));
    complete(transfer, {});
}

// The handle keeps its options for the next transfer, which sets the ones of
// its own again; only the pointers into the finished transfer are dropped
// (the body pointer of a POST stays, and a GET does not read it). Handles
// with the wrong options never come here: every option is the client's.
void Multi::put_idle(EasyHandle easy) {
    if (!easy || idle_.size() >= kMaxIdle) {
        return;
    }
    if (!EasyOptions(easy.get())
             .set(CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr))
             .set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr))
             .ok()) {
        return;
    }
    idle_.push_back(std::move(easy));
}

void Multi::act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_.get(), socket, events, &running);
    collect_done();
    settle();
}

// Runs the time-outs that curl named as due now while it was called, which it
// cannot take from inside its own callback.
void Multi::settle() {
    for (int round = 0; due_now_; ++round) {
        if (round == kMaxRoundsInARow) {
            due_now_ = false;
            post_step([](Multi& self) { self.act(CURL_SOCKET_TIMEOUT, 0); });
            return;
        }
        due_now_ = false;
        int running = 0;
        curl_multi_socket_action(multi_.get(), CURL_SOCKET_TIMEOUT, 0, &running);
        collect_done();
    }
}

void Multi::collect_done() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        // The message is gone once its handle is removed: read it first.
        const CURLcode code = message->data.result;
        void* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        finish(*static_cast<Transfer*>(transfer), code);
    }
}

void Multi::arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) {
        watch->reading = true;
        wait(watch, asio::posix::descriptor_base::wait_read);
    }
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) {
        watch->writing = true;
        wait(watch, asio::posix::descriptor_base::wait_write);
    }
}

// Asio's wait on a descriptor re-reads its readiness when it starts, so no
// event that came while no wait was pending is lost.
void Multi::wait(const std::shared_ptr<Watch>& watch,
                 asio::posix::descriptor_base::wait_type type) {
    const bool read = type == asio::posix::descriptor_base::wait_read;
    watch->descriptor.async_wait(
        type, [weak = weak_from_this(), watch, read](const std::error_code& error) {
            const auto self = weak.lock();
            if (!self) {
                return;
            }
            self->locked(Resume::Dispatched, [&] {
                (read ? watch->reading : watch->writing) = false;
                if (watch->removed) {
                    return;
                }
                if (error != asio::error::operation_aborted) {
                    const int events = (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT) |
                                       (error ? CURL_CSELECT_ERR : 0);
                    self->act(watch->socket, events);
                }
                // Also after a wait cancelled while idle: a transfer that took
                // the connection up again meanwhile found this wait still pending.
                if (!watch->removed) {
                    self->arm(watch);
                }
            });
        });
}

void Multi::forget(curl_socket_t socket) {
    const auto found = watches_.find(socket);
    if (found == watches_.end()) {
        return;
    }
    Watch& watch = *found->second;
    watch.wanted = 0;
    if (watch.opened_here) {
        // An idle connection keeps its registration for its next transfer.
        if (watch.reading || watch.writing) {
            watch.descriptor.cancel();
        }
        return;
    }
    watch.removed = true;
    // Cancels the waits and leaves the socket open for curl to close.
    static_cast<void>(watch.descriptor.release());
    watches_.erase(found);
}

int Multi::on_socket(CURL* /*easy*/, curl_socket_t socket, int what, void* user,
                     void* /*socket_data*/) noexcept {
    auto& self = *static_cast<Multi*>(user);
    try {
        if (what == CURL_POLL_REMOVE) {
            self.forget(socket);
            return 0;
        }
        if (self.closing_) {
            return 0;
        }
        auto& watch = self.watches_[socket];
        if (!watch) {
            watch = std::make_shared<Watch>(self.io_, socket);
        }
        watch->wanted = what;
        self.arm(watch);
        return 0;
    } catch (...) {
        self.watches_.erase(socket);
        return -1;  // curl fails the transfers on this socket
    }
}

// Connections open and close through these two, so that a connection's socket
// is registered with Asio once for all the transfers it carries, not once for
// each of them.
curl_socket_t Multi::on_open(void* user, curlsocktype /*purpose*/,
                             curl_sockaddr* address) noexcept {
    auto& self = *static_cast<Multi*>(user);
    const curl_socket_t socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD || self.closing_) {
        return socket;
    }
    try {
        auto watch = std::make_shared<Watch>(self.io_, socket);
        watch->opened_here = true;
        self.watches_.insert_or_assign(socket, std::move(watch));
        return socket;
    } catch (...) {
        self.watches_.erase(socket);
        ::close(socket);
        return CURL_SOCKET_BAD;
    }
}

int Multi::on_close(void* user, curl_socket_t socket) noexcept {
    auto& self = *static_cast<Multi*>(user);
    if (const auto found = self.watches_.find(socket); found != self.watches_.end()) {
        found->second->removed = true;
        static_cast<void>(found->second->descriptor.release());
        self.watches_.erase(found);
    }
    return ::close(socket);
}

int Multi::on_timer(CURLM* /*multi*/, long timeout_ms, void* user) noexcept {
    auto& self = *static_cast<Multi*>(user);
    if (self.closing_ || !self.timer_) {
        return 0;
    }
    try {
        self.schedule(timeout_ms);
        return 0;
    } catch (...) {
        return -1;
    }
}

// curl's time-out moves at almost every step of every transfer, and setting
// the timer is a system call, the dearest part of a step. So a time-out due
// later than the pending wake-up keeps that wake-up: an early action only
// makes curl name its time-out again. Nothing due leaves the wake-up pending
// too; it then finds nothing to do. curl must not be called from its own
// callback: a time-out due now runs when the call that named it returns.
void Multi::schedule(long timeout_ms) {
    if (timeout_ms < 0) {
        return;
    }
    if (timeout_ms == 0) {
        due_now_ = true;
        return;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (wake_up_pending_ && wake_up_ <= due) {
        return;
    }
    wake_up_ = due;
    wake_up_pending_ = true;
    const std::uint64_t generation = ++wake_up_generation_;
    timer_->expires_at(due);
    timer_->async_wait([weak = weak_from_this(), generation](const std::error_code& error) {
        const auto multi = weak.lock();
        if (error || !multi) {
            return;  // replaced by an earlier one, or closed
        }
        multi->locked(Resume::Dispatched, [&] {
            if (generation == multi->wake_up_generation_) {
                multi->wake_up_pending_ = false;
            }
            multi->act(CURL_SOCKET_TIMEOUT, 0);
        });
    });
}

void Multi::close() noexcept {
    closing_ = true;
    multi_.reset();  // closes the cached connections, calling back to forget their sockets
    for (auto& [socket, watch] : watches_) {
        watch->removed = true;
        static_cast<void>(watch->descriptor.release());
    }
    watches_.clear();
    idle_.clear();
    timer_.reset();
}

void Multi::shutdown() noexcept {
    closed_.store(true, std::memory_order_release);
    std::vector<std::shared_ptr<Transfer>> running;
    {
        const std::lock_guard guard(lock_);
        running = std::move(running_);
        running_.clear();
        for (const auto& transfer : running) {
            curl_multi_remove_handle(multi_.get(), transfer->easy.get());
            transfer->position = Transfer::kInactive;
        }
        close();
    }
    // Dropping the handlers ends the awaiting tasks' frames, which let go of
    // their transfers; the handles close with the last holder. Outside the
    // lock: a frame's end may cancel another transfer of this handle.
    for (const auto& transfer : running) {
        transfer->completion.reset();
    }
}

std::shared_ptr<Multi> Core::multi_for(asio::io_context& io) {
    const std::lock_guard guard(multis_lock);
    for (const auto& multi : multis) {
        if (multi->serves(io)) {
            return multi;
        }
    }
    // A runtime that has shut down leaves a closed handle behind.
    std::erase_if(multis, [](const auto& multi) { return multi->closed(); });
    auto multi = Multi::make(io, caches);
    if (multi) {
        multis.push_back(multi);
    }
    return multi;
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

struct Client::State : Core {
    // Lends an idle handle for one transfer on the calling thread and puts it
    // back when dropped.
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
    constexpr std::array<std::string_view, 8> kKinds = {"Builder", "Connect", "Timeout", "Request",
                                                        "Tls",     "Setup",   "Body",    "Decode"};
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
    state->proxies = Proxies::from_environment();
    if (!append_headers(state->default_headers, state->settings.default_headers)) {
        return dvk_common::unexpected(Error::builder("out of memory for the default headers"));
    }
    state->caches = std::make_shared<Caches>();
    Caches& caches = *state->caches;
    caches.share.reset(curl_share_init());
    CURLSH* share = caches.share.get();
    if (share == nullptr ||
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Caches::lock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Caches::unlock) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_USERDATA, &caches) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
        return dvk_common::unexpected(Error::builder("the shared caches could not be set up"));
    }
    return Client(std::move(state));
}

dvk_common::Result<Response, Error> Client::perform_blocking(const Request& request) const {
    State& state = *state_;
    Exchange exchange(state.settings.response_headers);
    // After the buffers it points to, so that it is put back before they go.
    const State::Lease handle(state);
    CURL* easy = handle.get();
    if (easy == nullptr) {
        return dvk_common::unexpected(out_of_memory(request));
    }
    DVK_TRY(prepare(easy, state, request, exchange, false));
    return outcome(easy, curl_easy_perform(easy), request, exchange);
}

// The transfer runs in the multi handle of the calling task's worker: no
// thread waits for it, and its time-out counts from this call. The frame
// holds the client's state, so dropping the client meanwhile changes nothing.
dvk_runtime::Task<dvk_common::Result<Response, Error>> Client::send(Request request) const {
    const std::shared_ptr<State> state = state_;
    auto& io = dvk_runtime::worker_of(co_await asio::this_coro::executor);
    const std::shared_ptr<Multi> multi = state->multi_for(io);
    if (!multi) {
        co_return dvk_common::unexpected(not_set_up(request, "the transfers could not be set up"));
    }
    const auto transfer = std::make_shared<Transfer>(state, std::move(request));
    co_await multi->run(transfer);
    co_return std::move(*transfer->result);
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
