/*
 * Runs server.js under node and steers it over HTTP. `start` builds the command line, spawns the
 * child and reads one JSON line with its ports; from then on the control calls go through
 * `control`, which sends them to `/_control/<route>` on the control port and turns failures into a
 * DoubleError. Helpers write rules as JSON and read lists and counts back. The object owns the
 * child's pid and the write end of its input, and `stop` gives up both. FixtureFile stands apart:
 * it keeps a temporary JSON file whose path can be passed to `start` in the options.
 */
#include "mevra_api_double/mevra_api_double.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <utility>

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawn needs it

namespace mevra_api_double {
namespace {

using Json = nlohmann::json;
using mevra_api::http::Method;

constexpr auto kStartTimeout = std::chrono::seconds(30);
// The double answers its control requests on the thread that also takes the
// tests' requests; with a thousand of those at once on a loaded machine an
// answer can take many seconds, and it must come.
constexpr auto kControlTimeout = std::chrono::seconds(60);
constexpr auto kStopTimeout = std::chrono::seconds(5);
// The pause between two questions in wait_for_held; each question is a control request that the
// double has to answer besides the tests' own.
constexpr auto kHeldPollInterval = std::chrono::milliseconds(10);

DoubleError error(std::string text) {
    return DoubleError{std::move(text)};
}
// Reads errno, so it must run before another call can change it.
DoubleError system_error(std::string_view what) {
    return DoubleError{std::string(what) + ": " +
                       std::strerror(errno)};  // NOLINT(concurrency-mt-unsafe)
}

// Owns one file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swaps instead of closing: the old descriptor closes when `other` is destroyed. Assigning a
    // temporary `Fd()` therefore closes it at the end of that statement.
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Gives the descriptor away without closing it; the caller has to close it from then on.
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// The read end comes first, the write end second. Both close on exec, so a child keeps just the
// ends that are copied to its standard streams.
Result<std::pair<Fd, Fd>> make_pipe() {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return dvk_common::unexpected(system_error("pipe2"));
    }
    return std::pair<Fd, Fd>{Fd(ends[0]), Fd(ends[1])};
}

// The first line the child writes: its ports.
Result<std::string> read_first_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    // The line may come in pieces, so reads are joined until a line break appears. What follows
    // the break in the same read is dropped.
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return dvk_common::unexpected(
                error("the test double did not report its ports in time"));
        }
        pollfd waiting{fd, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return dvk_common::unexpected(system_error("poll"));
        }
        std::array<char, 512> buffer{};
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // End of file means that no write end is open any more. It can show up here because
        // `start` closes its own copy of that end before it reads.
        if (n == 0) {
            return dvk_common::unexpected(
                error("the test double ended before reporting its ports"));
        }
        if (n > 0) {
            line.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    return line.substr(0, line.find('\n'));
}

// Waits for the child to end after SIGTERM, on its pidfd; kills it when it
// takes longer than kStopTimeout.
void wait_or_kill(pid_t pid) noexcept {
    // When pidfd_open fails there is nothing to wait on: `ended` stays false and the child is
    // killed at once.
    const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool ended = false;
    if (process.get() >= 0) {
        pollfd waiting{process.get(), POLLIN, 0};
        const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout);
        ended = ::poll(&waiting, 1, static_cast<int>(timeout.count())) > 0;
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
    }
    // Needed on both ways, as an ended child stays a zombie until it is collected. It does not
    // hang after the kill, since a process cannot ignore SIGKILL.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Writes just the fields that are set, so the double can tell "not given" from a value: a rule
// with path "/api/v2/health" and status 503 becomes {"path":"/api/v2/health","status":503}. A
// field added to Rule needs a line here too, or it is silently left out.
Json rule_json(const Rule& rule) {
    Json json = Json::object();
    const auto put = [&json](const char* key, const auto& value) {
        // Tests whether the optional holds something, not what it holds: `hold` set to false is
        // still sent, as false.
        if (value) {
            json[key] = *value;
        }
    };
    put("method", rule.method);
    put("path", rule.path);
    put("path_prefix", rule.path_prefix);
    put("page", rule.page);
    put("busy_over", rule.busy_over);
    put("status", rule.status);
    put("body", rule.body);
    put("content_type", rule.content_type);
    put("link", rule.link);
    put("delay_ms", rule.delay_ms);
    put("hold", rule.hold);
    put("cut", rule.cut);
    put("reset", rule.reset);
    put("effect_at_answer", rule.effect_at_answer);
    put("times", rule.times);
    return json;
}

// Turns null, numbers and other values that are no strings into "", where get<std::string>() would
// throw.
std::string text_or_empty(const Json& value) {
    return value.is_string() ? value.get<std::string>() : "";
}

// Takes the outcome of a control call as it is, so that a failed call passes its error on and
// callers need no check of their own. `convert` makes one T from one array element, and the order
// of the array is kept.
template <class T, class Convert>
Result<std::vector<T>> parse_list(const Result<std::string>& body, Convert convert) {
    if (!body) {
        return dvk_common::unexpected(body.error());
    }
    // With exceptions off, text that is no JSON gives a discarded value. That is no array either,
    // so the check below catches both cases.
    const Json list = Json::parse(*body, nullptr, false);
    if (!list.is_array()) {
        return dvk_common::unexpected(error("the test double sent no list: " + *body));
    }
    std::vector<T> items;
    items.reserve(list.size());
    for (const auto& item : list) {
        items.push_back(convert(item));
    }
    return items;
}

// For control calls whose answer carries nothing of use: keeps the error and drops the text.
Result<> ignore_body(const Result<std::string>& body) {
    if (!body) {
        return dvk_common::unexpected(body.error());
    }
    return {};
}

}  // namespace

std::filesystem::path MevraApiDouble::default_fixture() {
    return std::filesystem::path(MEVRA_API_DOUBLE_DIR) / "fixtures" / "default.json";
}

Result<MevraApiDouble> MevraApiDouble::start(Options options) {
    // Built before the child is spawned, so that a failure here leaves no process to stop.
    auto control = mevra_api::http::Client::build({{}, false, kControlTimeout});
    if (!control) {
        return dvk_common::unexpected(error(to_string(control.error())));
    }
    // Both ports are passed as 0; the ones really in use are read back from the child's first
    // line. The child also gets told to exit when its input closes, which happens even if this
    // process dies without running a destructor.
    std::vector<std::string> args = {
        "node",
        (std::filesystem::path(MEVRA_API_DOUBLE_DIR) / "server.js").string(),
        "--port",
        "0",
        "--exit-on-stdin-close",
        "--control-port",
        "0",
        "--fixture",
        (options.fixture.empty() ? default_fixture() : options.fixture).string()};
    if (options.https) {
        args.emplace_back("--https");
    }
    if (options.api_key) {
        args.insert(args.end(), {"--api-key", *options.api_key});
    }
    if (options.page_size) {
        args.insert(args.end(), {"--page-size", std::to_string(*options.page_size)});
    }
    if (options.relative_links) {
        args.insert(args.end(), {"--link-style", "relative"});
    }
    // posix_spawnp wants a null-terminated array of mutable pointers. They point into the strings
    // of `args`, which must not change or go away before the spawn.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    auto input = make_pipe();
    auto output = make_pipe();
    if (!input || !output) {
        // Reports the pipe that failed; when both did, the error of the input pipe.
        return dvk_common::unexpected(input ? output.error() : input.error());
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input->first.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output->second.get(), STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawnp returns the error code and need not set errno, which system_error reads.
        errno = spawned;
        return dvk_common::unexpected(system_error("starting node"));
    }
    // The child has its own copies by now. Keeping the write end of its output open here would
    // hide its death: read_first_line would never see the end of file.
    input->first = Fd();
    output->second = Fd();
    // From here the object owns the child, so that every way out stops it.
    MevraApiDouble api(pid, input->second.release(), std::move(*control));
    auto line = read_first_line(output->first.get());
    if (!line) {
        return dvk_common::unexpected(line.error());
    }
    const Json ports = Json::parse(*line, nullptr, false);
    // A line that is no JSON fails the first test, as a discarded value is no object. The "https"
    // port may be missing, so it is looked up apart.
    if (!ports.is_object() || !ports.contains("http") || !ports.contains("control")) {
        return dvk_common::unexpected(error("unexpected first line of the test double: " + *line));
    }
    api.http_port_ = ports["http"].get<std::uint16_t>();
    api.control_port_ = ports["control"].get<std::uint16_t>();
    // Without this key `https_port_` stays empty, and https_url() returns an empty string.
    if (ports.contains("https")) {
        api.https_port_ = ports["https"].get<std::uint16_t>();
        api.certificate_ = ports.value("cert", "");
    }
    return api;
}

MevraApiDouble::MevraApiDouble(pid_t pid, int input, mevra_api::http::Client control)
    : pid_(pid), input_(input), control_(std::move(control)) {}

// Pid and input are taken out of the source, so that one object alone stops the child. The ports
// stay behind in the source, but its process is no longer its own.
MevraApiDouble::MevraApiDouble(MevraApiDouble&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      http_port_(other.http_port_),
      control_port_(other.control_port_),
      https_port_(other.https_port_),
      certificate_(std::move(other.certificate_)),
      control_(other.control_) {}

MevraApiDouble& MevraApiDouble::operator=(MevraApiDouble&& other) noexcept {
    // Without this test a self-assignment would stop the very child that the object is meant to
    // keep.
    if (this != &other) {
        // Ends the child held so far before its pid is overwritten; otherwise it could no longer
        // be signalled or collected.
        stop();
        pid_ = std::exchange(other.pid_, -1);
        input_ = std::exchange(other.input_, -1);
        http_port_ = other.http_port_;
        control_port_ = other.control_port_;
        https_port_ = other.https_port_;
        certificate_ = std::move(other.certificate_);
        control_ = other.control_;
    }
    return *this;
}

MevraApiDouble::~MevraApiDouble() {
    stop();
}

// Sets both members to -1 as it goes, so a second call, or one on a moved-from object, does
// nothing. The signal cannot reach a stranger: the system does not reuse the pid before
// wait_or_kill has collected the child.
void MevraApiDouble::stop() noexcept {
    if (input_ >= 0) {
        ::close(std::exchange(input_, -1));
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        wait_or_kill(std::exchange(pid_, -1));
    }
}

std::string MevraApiDouble::http_url() const {
    return "http://127.0.0.1:" + std::to_string(http_port_);
}

std::string MevraApiDouble::https_url() const {
    return https_port_ ? "https://127.0.0.1:" + std::to_string(*https_port_) : std::string();
}

// Returns the body of a successful answer. A request that got no answer gives the client's chain
// of errors; an answer with another status gives the route, the status and the body, so a failed
// test shows what the double objected to.
Result<std::string> MevraApiDouble::control(Method method, std::string_view route,
                                            std::string body) const {
    mevra_api::http::Request request;
    request.method = method;
    request.url =
        "http://127.0.0.1:" + std::to_string(control_port_) + "/_control/" + std::string(route);
    request.body = std::move(body);
    if (method == Method::Post) {
        request.headers.push_back({"Content-Type", "application/json"});
    }
    auto response = control_.perform_blocking(request);
    if (!response) {
        return dvk_common::unexpected(error(dvk_common::error_chain_text(response.error())));
    }
    if (!response->is_success()) {
        return dvk_common::unexpected(error("control call " + std::string(route) + " answered " +
                                            std::to_string(response->status) + ": " +
                                            response->body));
    }
    return std::move(response->body);
}

Result<> MevraApiDouble::add_rule(const Rule& rule) const {
    return ignore_body(control(Method::Post, "rules", rule_json(rule).dump()));
}

Result<> MevraApiDouble::clear_rules() const {
    return ignore_body(control(Method::Post, "rules/clear", "{}"));
}

Result<> MevraApiDouble::set_status(std::string_view id, std::string_view status) const {
    // nlohmann/json reads a braced list of pairs that start with a string as an object: id "7" and
    // status "DOWN" give {"id":"7","status":"DOWN"}, with quotes inside the values escaped.
    return ignore_body(
        control(Method::Post, "status", Json{{"id", id}, {"status", status}}.dump()));
}

Result<> MevraApiDouble::update_object(std::string_view id, std::string_view fields_json) const {
    // Checked before the call: text that does not parse, or that parses to a list or a number, is
    // refused without asking the double.
    Json fields = Json::parse(fields_json, nullptr, false);
    if (!fields.is_object()) {
        return dvk_common::unexpected(DoubleError{"the fields are no JSON object"});
    }
    // Set after parsing, so the argument wins over an "id" inside the given fields.
    fields["id"] = id;
    return ignore_body(control(Method::Post, "object", fields.dump()));
}

Result<> MevraApiDouble::set_page_size(std::size_t page_size) const {
    return ignore_body(control(Method::Post, "page-size", Json{{"page_size", page_size}}.dump()));
}

Result<> MevraApiDouble::reset() const {
    return ignore_body(control(Method::Post, "reset", "{}"));
}

Result<> MevraApiDouble::down() const {
    return ignore_body(control(Method::Post, "down", "{}"));
}

Result<> MevraApiDouble::up() const {
    return ignore_body(control(Method::Post, "up", "{}"));
}

Result<std::vector<Acknowledgement>> MevraApiDouble::acknowledgements() const {
    // The two numbers fall back to 0 when their key is absent.
    return parse_list<Acknowledgement>(control(Method::Get, "acks"), [](const Json& item) {
        return Acknowledgement{text_or_empty(item["sensor_id"]),
                               item.value("duration", std::uint64_t{0}),
                               text_or_empty(item["message"]), text_or_empty(item["content_type"]),
                               item.value("at_ms", std::int64_t{0})};
    });
}

Result<std::vector<LoggedRequest>> MevraApiDouble::requests() const {
    return parse_list<LoggedRequest>(control(Method::Get, "requests"), [](const Json& item) {
        LoggedRequest request{
            text_or_empty(item["method"]), text_or_empty(item["scheme"]),
            text_or_empty(item["url"]),    text_or_empty(item["path"]),
            text_or_empty(item["query"]),  {},
            text_or_empty(item["body"]),   item.value("connection", std::uint64_t{0})};
        // Header values that are no strings are left out of the map instead of being stored as
        // empty text.
        for (const auto& [name, value] : item["headers"].items()) {
            if (value.is_string()) {
                request.headers[name] = value.get<std::string>();
            }
        }
        return request;
    });
}

Result<> MevraApiDouble::clear_requests() const {
    return ignore_body(control(Method::Post, "requests/clear", "{}"));
}

Result<Stats> MevraApiDouble::stats() const {
    const auto body = control(Method::Get, "stats");
    if (!body) {
        return dvk_common::unexpected(body.error());
    }
    const Json answer = Json::parse(*body, nullptr, false);
    // Looks up one count. The parser marks whole numbers from 0 up as unsigned, so -1, 1.5 and "3"
    // give no value, just like a missing key. `contains` has to come before the access, as reading
    // a missing key of a const object is undefined.
    const auto count = [&answer](const char* key) {
        return answer.is_object() && answer.contains(key) && answer[key].is_number_unsigned()
                   ? std::optional<std::size_t>(answer[key].get<std::size_t>())
                   : std::nullopt;
    };
    const auto acks = count("acks");
    const auto open = count("open");
    const auto most_open = count("most_open");
    // All three are required: {"acks":2,"open":0,"most_open":5} gives Stats{2, 0, 5}, while an
    // answer without "most_open" is an error and not a 0 that a test might believe.
    if (!acks || !open || !most_open) {
        return dvk_common::unexpected(error("the test double sent no counts: " + *body));
    }
    return Stats{*acks, *open, *most_open};
}

Result<> MevraApiDouble::clear_stats() const {
    return ignore_body(control(Method::Post, "stats/clear", "{}"));
}

Result<std::size_t> MevraApiDouble::held() const {
    const auto body = control(Method::Get, "held");
    if (!body) {
        return dvk_common::unexpected(body.error());
    }
    const Json answer = Json::parse(*body, nullptr, false);
    // The type is tested before get, which would throw on text and convert a negative number to a
    // huge count.
    if (!answer.is_object() || !answer.contains("held") || !answer["held"].is_number_unsigned()) {
        return dvk_common::unexpected(error("the test double sent no held count: " + *body));
    }
    return answer["held"].get<std::size_t>();
}

// Asks again and again over the control port, since the double does not report held requests by
// itself. A failed control call ends the wait at once with its own error.
Result<> MevraApiDouble::wait_for_held(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const auto now_held = held();
        if (!now_held) {
            return dvk_common::unexpected(now_held.error());
        }
        // Compared before the deadline is looked at, so a timeout of 0 still asks once and a count
        // reached in the last round succeeds. With a timeout of 25 ms and instant answers, it asks
        // at about 0, 10, 20 and 30 ms, then fails.
        if (*now_held >= count) {
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return dvk_common::unexpected(error(
                "the test double held " + std::to_string(*now_held) + " requests, not " +
                std::to_string(count) + ", after " + std::to_string(timeout.count()) + " ms"));
        }
        std::this_thread::sleep_for(kHeldPollInterval);
    }
}

Result<> MevraApiDouble::release() const {
    return ignore_body(control(Method::Post, "release", "{}"));
}

Result<FixtureFile> FixtureFile::write(std::string_view json) {
    // The pid and a random number keep apart the files of test processes that run at once, and
    // those of one process.
    std::random_device seed;
    const auto name =
        "mevra-api-fixture-" + std::to_string(::getpid()) + "-" + std::to_string(seed()) + ".json";
    auto path = std::filesystem::temp_directory_path() / name;
    std::ofstream out(path, std::ios::binary);
    out << json;
    // Writes out what the stream still buffers, so that a full disk shows up here and the child
    // finds the whole text when it opens the file.
    if (!out.flush()) {
        return dvk_common::unexpected(error("cannot write " + path.string()));
    }
    return FixtureFile(std::move(path));
}

// After the swap `other` holds the old path and removes that file when it is destroyed.
FixtureFile& FixtureFile::operator=(FixtureFile&& other) noexcept {
    std::swap(path_, other.path_);
    return *this;
}

FixtureFile::~FixtureFile() {
    // An empty path marks an object that was moved from: its file now belongs to another one.
    if (!path_.empty()) {
        // The overload with an error code does not throw when the file is already gone, as a
        // destructor must not let an exception out.
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

}  // namespace mevra_api_double
