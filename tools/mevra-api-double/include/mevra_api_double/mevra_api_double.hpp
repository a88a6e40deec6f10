#pragma once

// Starts the Mevra API test double (server.js) as a child process for a test,
// offers its control calls and stops it when dropped.
//
//     auto api = mevra_api_double::MevraApiDouble::start({.https = true});
//     ASSERT_TRUE(api) << api.error().text;
//     auto address = mevra_api::deserialize_address(api->https_url());
//
// The control calls block the calling thread: call them from the test's own
// thread, not from inside a task of the runtime.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/result.hpp"
#include "mevra_api/http.hpp"

namespace mevra_api_double {

struct DoubleError {
    std::string text;
};
inline std::string to_string(const DoubleError& error) {
    return error.text;
}

template <class T = void>
using Result = dvk_common::Result<T, DoubleError>;

struct Options {
    std::filesystem::path fixture;         // empty: fixtures/default.json
    bool https = false;                    // also serve HTTPS with a fresh self-signed certificate
    std::optional<std::string> api_key;    // else the fixture's "api_key"
    std::optional<std::size_t> page_size;  // else the fixture's "page_size" (default 100)
    bool relative_links = false;           // "next" links as paths instead of absolute URLs
};

// Changes the answers to the requests it matches (all given matchers must
// hold): forces a status or body, replaces the "Link" values ({self} stands for
// the request's own absolute URL, {origin} for scheme, host and port), delays
// the answer or holds it until release(), or drops the connection. Without
// `times` it stays until clear_rules(). An acknowledgement answered outside
// 200 to 299, or whose connection is dropped, is not taken.
struct Rule {
    std::optional<std::string> method;
    std::optional<std::string> path;  // exact path, e.g. "/api/v2/health"
    std::optional<std::string> path_prefix;
    std::optional<int> page;  // page number of a paged list (from 1)
    // Only while more API requests than this are open, the one at hand
    // counted: a server that takes part of a burst.
    std::optional<int> busy_over;
    std::optional<int> status;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    std::optional<std::vector<std::string>> link;
    std::optional<int> delay_ms;
    std::optional<bool> hold;   // answer only at release(), reset() or when the double stops
    std::optional<bool> cut;    // send half the body, then close the connection
    std::optional<bool> reset;  // drop the connection without an answer
    // An acknowledgement takes effect (recorded, DOWN turns DOWN_ACKNOWLEDGED)
    // when its answer is sent, not when it comes: with `delay_ms` or `hold`, a
    // Mevra that takes it late.
    std::optional<bool> effect_at_answer;
    std::optional<int> times;
};

struct Acknowledgement {
    std::string sensor_id;
    std::uint64_t duration = 0;
    std::string message;
    std::string content_type;
    std::int64_t at_ms = 0;  // when it took effect, milliseconds since 1970 (UTC)
};

// What the double counts: the acknowledgements taken, the API requests open
// now, and the most open at once since the start, a reset or clear_stats().
struct Stats {
    std::size_t acks = 0;
    std::size_t open = 0;
    std::size_t most_open = 0;
};

struct LoggedRequest {
    std::string method;
    std::string scheme;  // "http" or "https"
    std::string url;     // path and query as sent
    std::string path;
    std::string query;  // raw, without "?"
    std::map<std::string, std::string>
        headers;  // authorization, user-agent, x-client-type, content-type
    std::string body;
    std::uint64_t connection = 0;  // the connection it came on, numbered from 1
};

class MevraApiDouble {
  public:
    static Result<MevraApiDouble> start(Options options = {});

    MevraApiDouble(const MevraApiDouble&) = delete;
    MevraApiDouble& operator=(const MevraApiDouble&) = delete;
    MevraApiDouble(MevraApiDouble&& other) noexcept;
    MevraApiDouble& operator=(MevraApiDouble&& other) noexcept;
    // Stops the process and waits for it.
    ~MevraApiDouble();

    static std::filesystem::path default_fixture();
    static std::string default_api_key() { return "test-api-key"; }

    [[nodiscard]] std::uint16_t http_port() const noexcept { return http_port_; }
    [[nodiscard]] std::optional<std::uint16_t> https_port() const noexcept { return https_port_; }
    [[nodiscard]] std::string http_url() const;   // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string https_url() const;  // "https://127.0.0.1:<port>"; empty without HTTPS
    [[nodiscard]] const std::filesystem::path& certificate() const noexcept { return certificate_; }

    Result<> add_rule(const Rule& rule) const;
    Result<> clear_rules() const;
    Result<> set_status(std::string_view id, std::string_view status) const;
    // Replaces the given fields of a record, e.g. R"({"tags": [], "status": "DOWN"})".
    Result<> update_object(std::string_view id, std::string_view fields_json) const;
    Result<> set_page_size(std::size_t page_size) const;
    // Reloads the fixture and forgets rules, requests and acknowledgements.
    Result<> reset() const;
    // The API's ports refuse connections and drop those they have, as a
    // server that is down, until up(); the control calls go on working.
    Result<> down() const;
    Result<> up() const;
    [[nodiscard]] Result<std::vector<Acknowledgement>> acknowledgements() const;
    [[nodiscard]] Result<std::vector<LoggedRequest>> requests() const;
    Result<> clear_requests() const;
    [[nodiscard]] Result<Stats> stats() const;
    // The most open at once starts again from those open now.
    Result<> clear_stats() const;
    // The number of requests whose answers a `hold` rule keeps.
    [[nodiscard]] Result<std::size_t> held() const;
    // Waits until at least `count` requests are held; fails after `timeout`,
    // which only bounds a failing test: a thousand clients' connections on a
    // loaded machine take tens of seconds.
    Result<> wait_for_held(std::size_t count,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
    // Answers every held request, in the order they came.
    Result<> release() const;

  private:
    MevraApiDouble(pid_t pid, int input, mevra_api::http::Client control);
    [[nodiscard]] Result<std::string> control(mevra_api::http::Method method,
                                              std::string_view route, std::string body = {}) const;
    void stop() noexcept;

    pid_t pid_ = -1;
    int input_ = -1;  // the child's standard input: closing it ends the child
    std::uint16_t http_port_ = 0;
    std::uint16_t control_port_ = 0;  // the control calls' own port, up while the API is down
    std::optional<std::uint16_t> https_port_;
    std::filesystem::path certificate_;
    mevra_api::http::Client control_;
};

// A fixture file in the temporary directory, removed when dropped.
class FixtureFile {
  public:
    static Result<FixtureFile> write(std::string_view json);
    FixtureFile(const FixtureFile&) = delete;
    FixtureFile& operator=(const FixtureFile&) = delete;
    FixtureFile(FixtureFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    FixtureFile& operator=(FixtureFile&& other) noexcept;
    ~FixtureFile();

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    explicit FixtureFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace mevra_api_double
