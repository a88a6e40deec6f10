#include "mevra_api/http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/spawn.hpp"
#include "test_support.hpp"

namespace mevra_api {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ApiTest;
using testing::client_for;
using testing::config_for;

// A socket listening on a free loopback port, and that port.
std::pair<int, std::uint16_t> listen_on_loopback() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    const bool listening =
        listener >= 0 &&
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&  // NOLINT
        ::listen(listener, SOMAXCONN) == 0 &&
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;  // NOLINT
    EXPECT_TRUE(listening);
    return {listener, ntohs(address.sin_port)};
}

// A loopback server that accepts every connection and never reads or answers.
class SilentServer {
  public:
    SilentServer() {
        std::tie(listener_, port_) = listen_on_loopback();
        acceptor_ = std::thread([this] { accept_all(); });
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    SilentServer(SilentServer&&) = delete;
    SilentServer& operator=(SilentServer&&) = delete;
    ~SilentServer() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
        acceptor_.join();
        ::close(listener_);
        for (const int connection : connections_) {
            ::close(connection);
        }
    }

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Waits until `count` connections have been accepted.
    bool wait_for_connections(std::size_t count) {
        std::unique_lock lock(mutex_);
        return accepted_.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return connections_.size() >= count; });
    }

  private:
    void accept_all() {
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            const std::lock_guard guard(mutex_);
            connections_.push_back(connection);
            accepted_.notify_all();
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable accepted_;
    std::vector<int> connections_;
    std::thread acceptor_;
};

// A loopback server that answers every connection's first read with `marker`
// as the body and closes it, and keeps the first line of each such read.
class MarkerServer {
  public:
    explicit MarkerServer(std::string marker) : marker_(std::move(marker)) {
        std::tie(listener_, port_) = listen_on_loopback();
        acceptor_ = std::thread([this] { answer_all(); });
    }
    MarkerServer(const MarkerServer&) = delete;
    MarkerServer& operator=(const MarkerServer&) = delete;
    MarkerServer(MarkerServer&&) = delete;
    MarkerServer& operator=(MarkerServer&&) = delete;
    ~MarkerServer() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
        acceptor_.join();
        ::close(listener_);
    }

    [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Taken after the transfers ended: a line is kept before its answer is sent.
    std::vector<std::string> take_lines() {
        const std::lock_guard guard(mutex_);
        return std::exchange(lines_, {});
    }

  private:
    void answer_all() {
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            std::array<char, 4096> buffer{};
            const auto received = ::recv(connection, buffer.data(), buffer.size(), 0);
            const std::string_view text(buffer.data(), received > 0 ? received : 0);
            {
                const std::lock_guard guard(mutex_);
                lines_.emplace_back(text.substr(0, text.find("\r\n")));
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(marker_.size()) +
                "\r\nConnection: close\r\n\r\n" + marker_;
            static_cast<void>(::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL));
            ::close(connection);
        }
    }

    std::string marker_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread acceptor_;
};

// Sets proxy variables for one test and puts back the ones it found.
class ProxyEnvironment {
  public:
    static constexpr std::array<const char*, 8> kNames = {
        "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
        "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

    ProxyEnvironment() {
        for (const char* name : kNames) {
            // NOLINTNEXTLINE(concurrency-mt-unsafe): no transfer runs meanwhile
            if (const char* value = std::getenv(name)) {
                saved_.emplace_back(name, value);
            }
        }
        clear();
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;
    ProxyEnvironment(ProxyEnvironment&&) = delete;
    ProxyEnvironment& operator=(ProxyEnvironment&&) = delete;
    ~ProxyEnvironment() {
        clear();
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
        }
    }

    static void clear() {
        for (const char* name : kNames) {
            ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe)
        }
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

http::Client plain_client(std::chrono::milliseconds timeout = http::kDefaultTimeout) {
    auto client = http::Client::build({{}, false, timeout});
    EXPECT_TRUE(client);
    return *client;
}

struct Timed {
    dvk_common::Result<http::Response, http::Error> result;
    Clock::duration taken;
};

dvk_runtime::Task<Timed> timed_get(http::Client client, std::string url) {
    const auto called = Clock::now();
    http::Request request;
    request.url = std::move(url);
    auto result = co_await client.send(std::move(request));
    co_return Timed{std::move(result), Clock::now() - called};
}

struct PostThenGet {
    dvk_common::Result<void, ApiError> posted;
    dvk_common::Result<http::Response, ApiError> response;
};

dvk_runtime::Task<PostThenGet> post_then_get(V2Client client) {
    auto posted = co_await client.post_json("sensors/4002/acknowledge", AckRequest{60, "ok"});
    auto response = co_await client.get_path("health");
    co_return PostThenGet{std::move(posted), std::move(response)};
}

class HttpTest : public ApiTest {};

// Each request's limit counts from its own call, however many wait at once,
// and waiting requests hold no thread that blocking work needs.
TEST_F(HttpTest, SilentServerFailsEveryRequestInItsOwnTimeLimit) {
    SilentServer server;
    const auto client = plain_client();
    ASSERT_EQ(client.timeout(), std::chrono::seconds(5));
    constexpr std::size_t kRequests = 48;
    std::atomic<std::size_t> finished{0};
    auto counted = [&finished](http::Client c, std::string url) -> dvk_runtime::Task<Timed> {
        auto timed = co_await timed_get(std::move(c), std::move(url));
        ++finished;
        co_return timed;
    };
    std::vector<dvk_runtime::JoinHandle<Timed>> requests;
    requests.reserve(kRequests);
    for (std::size_t i = 0; i < kRequests; ++i) {
        requests.push_back(dvk_runtime::spawn(runtime_.executor(), counted(client, server.url())));
    }
    ASSERT_TRUE(server.wait_for_connections(kRequests));
    const auto ran_during_requests =
        run(dvk_runtime::spawn_blocking([&finished] { return finished.load() == 0; }));
    EXPECT_TRUE(ran_during_requests);
    for (auto& request : requests) {
        const auto timed = run(request.join());
        ASSERT_TRUE(timed);
        ASSERT_FALSE(timed->result);
        EXPECT_TRUE(timed->result.error().is_timeout()) << to_debug_string(timed->result.error());
        EXPECT_EQ(to_string(timed->result.error()),
                  "error sending request for url (" + server.url() + ")");
        EXPECT_GE(timed->taken, client.timeout());
        // Limits that ran one after another would end the later requests only
        // after several limits; a loaded machine delays the end of one by a
        // fraction of a limit.
        EXPECT_LT(timed->taken, 4 * client.timeout());
    }
}

TEST_F(HttpTest, ThousandRequestsInFlightOnOneRuntimeThread) {
    start();
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/version", .hold = true}));
    dvk_runtime::Runtime one_thread(1);
    // A held request that gives up leaves the double: every request must wait
    // longer than the test waits for the last of them to be held, which on a
    // loaded machine takes more than the default limit.
    constexpr std::chrono::seconds kHeldWait{60};
    const auto client = client_for(config_for(api().http_url()), 2 * kHeldWait);
    constexpr std::size_t kRequests = 1000;
    std::vector<dvk_runtime::JoinHandle<dvk_common::Result<Version, ApiError>>> requests;
    requests.reserve(kRequests);
    for (std::size_t i = 0; i < kRequests; ++i) {
        requests.push_back(
            dvk_runtime::spawn(one_thread.executor(), client.get_json<Version>("version")));
    }
    // All of them wait in the double at once before any is answered.
    const auto held = api().wait_for_held(kRequests, kHeldWait);
    ASSERT_TRUE(held) << held.error().text;
    ASSERT_TRUE(api().release());
    std::size_t answered = 0;
    for (auto& request : requests) {
        const auto version = one_thread.block_on(request.join());
        ASSERT_TRUE(version);
        ASSERT_TRUE(*version) << dvk_common::error_chain_text(version->error());
        EXPECT_EQ((*version)->mevra_version, "25.1.102");
        ++answered;
    }
    EXPECT_EQ(answered, kRequests);
}

// Requests that came at once each opened a connection; when they have all
// been answered, the next ones at once find every connection still open,
// although fewer and fewer transfers ran while the first ones ended.
TEST_F(HttpTest, ConnectionsOfRequestsAtOnceStayOpenForTheNext) {
    start();
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/version", .hold = true}));
    dvk_runtime::Runtime one_thread(1);  // one worker: one connection cache
    const auto client = http_client();
    constexpr std::size_t kAtOnce = 24;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<dvk_runtime::JoinHandle<dvk_common::Result<Version, ApiError>>> requests;
        for (std::size_t i = 0; i < kAtOnce; ++i) {
            requests.push_back(
                dvk_runtime::spawn(one_thread.executor(), client.get_json<Version>("version")));
        }
        const auto held = api().wait_for_held(kAtOnce);
        ASSERT_TRUE(held) << held.error().text;
        ASSERT_TRUE(api().release());
        for (auto& request : requests) {
            const auto version = one_thread.block_on(request.join());
            ASSERT_TRUE(version);
            ASSERT_TRUE(*version) << dvk_common::error_chain_text(version->error());
        }
    }
    const auto requests = logged();
    ASSERT_EQ(requests.size(), 2 * kAtOnce);
    std::set<std::uint64_t> first;
    std::set<std::uint64_t> second;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        (i < kAtOnce ? first : second).insert(requests[i].connection);
    }
    EXPECT_EQ(first.size(), kAtOnce);
    EXPECT_EQ(second, first);
}

TEST_F(HttpTest, CancelledRequestIsRemovedAndTheClientGoesOn) {
    start();
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/health", .hold = true, .times = 1}));
    const auto client = http_client();
    auto held = dvk_runtime::spawn(runtime_.executor(), client.get_path("health"));
    ASSERT_TRUE(api().wait_for_held(1));
    held.cancel();
    EXPECT_EQ(run(held.join()), std::nullopt);
    const auto next = run(client.get_path("health"));
    ASSERT_TRUE(next) << to_string(next.error());
    EXPECT_EQ(next->status, 200);
    ASSERT_TRUE(api().release());
}

// A transfer that curl refuses before it leaves the machine fails inside its
// own start; its task and the transfers in flight beside it all go on, on one
// runtime thread.
TEST_F(HttpTest, TransfersRefusedAtTheirStartFailAndTheOthersGoOn) {
    start();
    const auto client = http_client().inner();
    dvk_runtime::Runtime one_thread(1);
    const std::string good = api().http_url() + "/api/v2/version";
    const std::vector<std::string> urls = {
        "ftp://127.0.0.1/x", good, "gopher://127.0.0.1/x", good, "http://127.0.0.1:99999/x", good};
    std::vector<dvk_runtime::JoinHandle<Timed>> requests;
    requests.reserve(urls.size());
    for (const auto& url : urls) {
        requests.push_back(dvk_runtime::spawn(one_thread.executor(), timed_get(client, url)));
    }
    for (std::size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        const auto timed = one_thread.block_on(requests[i].join());
        ASSERT_TRUE(timed);
        if (urls[i] == good) {
            ASSERT_TRUE(timed->result) << to_debug_string(timed->result.error());
            EXPECT_EQ(timed->result->status, 200);
            continue;
        }
        ASSERT_FALSE(timed->result);
        EXPECT_EQ(timed->result.error().kind(), http::Error::Kind::Setup)
            << to_debug_string(timed->result.error());
        EXPECT_EQ(to_string(timed->result.error()),
                  "error sending request for url (" + urls[i] + ")");
    }
}

// A client may outlive the runtime its transfers ran on, with one still
// waiting on each of its workers (each sends through a handle of its own)
// when the runtime went, and then serve another runtime.
TEST_F(HttpTest, ClientOutlivesARuntimeWithATransferInFlight) {
    start();
    const auto client = http_client();
    for (const std::size_t workers : {1U, 4U}) {
        SCOPED_TRACE(workers);
        ASSERT_TRUE(api().add_rule({.path = "/api/v2/health", .hold = true, .times = workers}));
        {
            dvk_runtime::Runtime first(workers);
            ASSERT_TRUE(first.block_on(client.get_path("version")));
            std::vector<dvk_runtime::JoinHandle<dvk_common::Result<http::Response, ApiError>>>
                waiting;
            waiting.reserve(workers);
            for (std::size_t i = 0; i < workers; ++i) {
                // The runtime's executor places each task on the next worker.
                waiting.push_back(dvk_runtime::spawn(first.executor(), client.get_path("health")));
            }
            ASSERT_TRUE(api().wait_for_held(workers));
        }
        dvk_runtime::Runtime second(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            const auto response = second.block_on(client.get_path("version"));
            ASSERT_TRUE(response) << to_string(response.error());
            EXPECT_EQ(response->status, 200);
        }
        ASSERT_TRUE(api().release());
    }
}

// curl hands a body over in pieces of its receive buffer; bodies shorter and
// longer than one piece, and of many pieces, arrive whole and in order.
TEST_F(HttpTest, BodiesOfAnyLengthArriveWhole) {
    start();
    const auto client = http_client();
    for (const std::size_t length : {0U, 1U, 1023U, 1024U, 1025U, 4096U, 250000U}) {
        SCOPED_TRACE(length);
        std::string body(length, ' ');
        for (std::size_t i = 0; i < length; ++i) {
            body[i] = static_cast<char>('a' + (i * 7 + i / 1024) % 26);
        }
        ASSERT_TRUE(api().add_rule({.path = "/api/v2/health", .body = body, .times = 1}));
        const auto response = run(client.get_path("health"));
        ASSERT_TRUE(response) << to_string(response.error());
        EXPECT_EQ(response->body.size(), length);
        EXPECT_TRUE(response->body == body);
    }
}

// Handles are kept with their options from one transfer to the next.
TEST_F(HttpTest, GetAfterPostOnTheSameConnectionIsAPlainGet) {
    start();
    // From one task: each worker thread keeps handles and connections of its own.
    const auto [posted, response] = run(post_then_get(http_client()));
    ASSERT_TRUE(posted) << to_string(posted.error());
    ASSERT_TRUE(response) << to_string(response.error());
    const auto requests = logged();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].headers.count("content-type"), 0U);
    EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer test-api-key");
    EXPECT_EQ(requests[1].connection, requests[0].connection);
}

// Only the response headers a client names are kept, in order, however
// their names are written; a client that names none keeps every one. Alike
// on the calling thread and through the runtime.
TEST_F(HttpTest, KeepsOnlyTheResponseHeadersItNames) {
    start();
    ASSERT_TRUE(api().add_rule({.path = "/api/v2/health",
                                .content_type = "application/json",
                                .link = std::vector<std::string>{"<a>; rel=\"next\"", "<b>"}}));
    const std::string url = api().http_url() + "/api/v2/health";
    auto names_of = [](const http::Response& response) {
        std::vector<std::string> names;
        for (const auto& header : response.headers) {
            std::string name = header.name;
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            names.push_back(std::move(name));
        }
        return names;
    };
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "on the calling thread" : "through the runtime");
        auto some = http::Client::build({.response_headers = {"LINK", "content-type"}});
        auto every = http::Client::build({});
        ASSERT_TRUE(some && every);
        auto get = [&](const http::Client& client) {
            http::Request request;
            request.url = url;
            return blocking ? client.perform_blocking(request)
                            : run(client.send(std::move(request)));
        };
        const auto kept = get(*some);
        ASSERT_TRUE(kept) << to_string(kept.error());
        EXPECT_EQ(names_of(*kept), (std::vector<std::string>{"content-type", "link", "link"}));
        EXPECT_EQ(kept->header_values("Link"),
                  (std::vector<std::string>{"<a>; rel=\"next\"", "<b>"}));
        EXPECT_EQ(kept->header("Content-Type"), "application/json");
        const auto all = get(*every);
        ASSERT_TRUE(all) << to_string(all.error());
        const auto names = names_of(*all);
        EXPECT_GT(names.size(), 3U);
        EXPECT_NE(std::find(names.begin(), names.end(), "date"), names.end());
        EXPECT_EQ(all->header_values("link").size(), 2U);
    }
}

// The proxy variables of the environment keep curl's meaning: `<scheme>_proxy`
// in lower case, and in upper case too except for http; all_proxy and
// ALL_PROXY for every scheme; hosts in no_proxy or NO_PROXY go direct; an
// empty variable counts as unset. Alike on the calling thread and through the
// runtime.
TEST_F(HttpTest, ProxyVariablesOfTheEnvironmentAreHonoured) {
    MarkerServer target("direct");
    MarkerServer proxy("proxy");
    const ProxyEnvironment environment;
    const std::string via = "http://" + proxy.address();
    struct Case {
        std::string_view name;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string_view scheme;
        bool proxied;
    };
    const std::vector<Case> cases = {
        {"none", {}, "http", false},
        {"http_proxy", {{"http_proxy", via}}, "http", true},
        {"HTTP_PROXY is not read", {{"HTTP_PROXY", via}}, "http", false},
        {"all_proxy", {{"all_proxy", via}}, "http", true},
        {"ALL_PROXY", {{"ALL_PROXY", via}}, "http", true},
        {"empty http_proxy", {{"http_proxy", ""}, {"all_proxy", via}}, "http", true},
        {"no_proxy", {{"http_proxy", via}, {"no_proxy", "127.0.0.1"}}, "http", false},
        {"NO_PROXY", {{"http_proxy", via}, {"NO_PROXY", "127.0.0.1"}}, "http", false},
        {"empty no_proxy", {{"http_proxy", via}, {"no_proxy", ""}}, "http", true},
        {"https_proxy", {{"https_proxy", via}}, "https", true},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", via}}, "https", true},
        {"http_proxy not for https", {{"http_proxy", via}}, "https", false},
        {"https_proxy not for http", {{"https_proxy", via}}, "http", false},
        {"ALL_PROXY for https", {{"ALL_PROXY", via}}, "https", true},
    };
    for (const auto& row : cases) {
        for (const bool blocking : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (blocking ? ", on the calling thread" : ""));
            ProxyEnvironment::clear();
            for (const auto& [name, value] : row.variables) {
                ::setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
            }
            const auto client = plain_client();
            http::Request request;
            request.url = std::string(row.scheme) + "://" + target.address() + "/api/v2/health";
            const auto response =
                blocking ? client.perform_blocking(request) : run(client.send(std::move(request)));
            const auto at_proxy = proxy.take_lines();
            const auto at_target = target.take_lines();
            EXPECT_EQ(at_proxy.size(), row.proxied ? 1U : 0U);
            EXPECT_EQ(at_target.size(), row.proxied ? 0U : 1U);
            if (row.scheme == "http") {
                ASSERT_TRUE(response) << to_debug_string(response.error());
                EXPECT_EQ(response->body, row.proxied ? "proxy" : "direct");
                if (row.proxied && !at_proxy.empty()) {
                    EXPECT_EQ(at_proxy.front(),
                              "GET http://" + target.address() + "/api/v2/health HTTP/1.1");
                }
            } else if (row.proxied && !at_proxy.empty()) {
                EXPECT_EQ(at_proxy.front(), "CONNECT " + target.address() + " HTTP/1.1");
            }
        }
    }
}

// One client, and so the same reused handles, sends each scheme through its
// own proxy, in turn.
TEST_F(HttpTest, OneClientSendsEachSchemeThroughItsOwnProxy) {
    MarkerServer target("direct");
    MarkerServer http_proxy("http proxy");
    MarkerServer https_proxy("https proxy");
    const ProxyEnvironment environment;
    const std::string http_via = "http://" + http_proxy.address();
    const std::string https_via = "http://" + https_proxy.address();
    ::setenv("http_proxy", http_via.c_str(), 1);    // NOLINT(concurrency-mt-unsafe)
    ::setenv("https_proxy", https_via.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    const auto client = plain_client();
    for (const std::string_view scheme : {"http", "https", "http", "https", "http"}) {
        SCOPED_TRACE(scheme);
        http::Request request;
        request.url = std::string(scheme) + "://" + target.address() + "/api/v2/health";
        const auto response = run(client.send(std::move(request)));
        const bool plain = scheme == "http";
        EXPECT_EQ(http_proxy.take_lines().size(), plain ? 1U : 0U);
        EXPECT_EQ(https_proxy.take_lines().size(), plain ? 0U : 1U);
        EXPECT_TRUE(target.take_lines().empty());
        if (plain) {
            ASSERT_TRUE(response) << to_debug_string(response.error());
            EXPECT_EQ(response->body, "http proxy");
        }
    }
}

TEST_F(HttpTest, ShortTimeLimitOfTheClient) {
    SilentServer server;
    const auto client = plain_client(std::chrono::milliseconds(100));
    EXPECT_EQ(to_debug_string(client),
              "Client { accept_invalid_certificates: false, timeout: 100ms }");
    const auto timed = run(timed_get(client, server.url()));
    ASSERT_FALSE(timed.result);
    EXPECT_EQ(timed.result.error().kind(), http::Error::Kind::Timeout);
    EXPECT_LT(timed.taken, std::chrono::seconds(5));
}

}  // namespace
}  // namespace mevra_api
