/*
 * Runs the collector as a Node.js child and talks to it over two pipes. Starting it spawns the
 * child and waits for a first JSON line with the port; each later line is then handed out as one
 * request. Both go through the same line reader, which keeps surplus bytes for the next call. The
 * open input pipe keeps the child running, and the destructor closes it and reaps the process.
 */
#include "dvk_logger/testing/otlp_collector.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawn needs it

namespace dvk_logger::testing {

dvk_common::Result<OtlpCollector, std::string> OtlpCollector::start(int status) {
    std::array<int, 2> to_child{};
    std::array<int, 2> from_child{};
    // Close-on-exec keeps the child from inheriting the parent's ends. Otherwise it would hold the
    // write end of its own input and never see it close. The copies made by dup2 below lose the
    // flag and stay open.
    if (::pipe2(to_child.data(), O_CLOEXEC) != 0 || ::pipe2(from_child.data(), O_CLOEXEC) != 0) {
        return dvk_common::unexpected(std::string("pipe2 failed"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<std::string> args = {
        "node",
        (std::filesystem::path(DVK_LOGGER_COLLECTOR_DIR) / "collector.js").string(),
        "--port",
        "0",
        "--status",
        std::to_string(status),
        "--exit-on-stdin-close"};
    // These pointers refer into args, which must stay unchanged until the spawn call returns.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (spawned != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return dvk_common::unexpected(std::string("node cannot be started"));
    }
    // From here the object owns the process and the pipes, so each early return below also stops
    // the child.
    OtlpCollector collector(pid, to_child[1], from_child[0]);
    auto first = collector.read_line(std::chrono::seconds(30));
    if (!first) {
        return dvk_common::unexpected(std::string("the collector did not report its port"));
    }
    // With exceptions off, bad JSON gives a discarded value, which the object test rejects.
    const auto json = nlohmann::json::parse(*first, nullptr, false);
    if (!json.is_object() || !json.contains("port")) {
        return dvk_common::unexpected("the collector said: " + *first);
    }
    collector.port_ = json["port"].get<std::uint16_t>();
    return collector;
}

// The source is left with -1 for the process and both pipes, so its destructor neither closes nor
// kills anything.
OtlpCollector::OtlpCollector(OtlpCollector&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      port_(other.port_),
      buffer_(std::move(other.buffer_)) {}

OtlpCollector::~OtlpCollector() {
    if (input_ >= 0) {
        ::close(input_);  // the collector ends when its input closes
    }
    if (pid_ > 0) {
        int status = 0;
        // Give it a moment to end by itself, then make sure.
        for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            // Polling no descriptor is a 10 ms sleep; 200 rounds give the child about two seconds
            // before it is killed.
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, 10);
            if (i == 199) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    if (output_ >= 0) {
        ::close(output_);
    }
}

std::string OtlpCollector::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1/traces";
}

// The deadline is fixed once, so data arriving in pieces doesn't extend the wait. If "a\nb\n"
// arrives together, this call returns "a" and the next finds "b" in the buffer without reading.
std::optional<std::string> OtlpCollector::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            auto line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd waiting{output_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
            // A timeout or an interrupted poll goes back to the deadline check.
            continue;
        }
        std::array<char, 4096> chunk{};
        const ssize_t n = ::read(output_, chunk.data(), chunk.size());
        if (n <= 0) {
            return std::nullopt;
        }
        buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    }
}

std::optional<nlohmann::json> OtlpCollector::next_request(std::chrono::milliseconds timeout) {
    auto line = read_line(timeout);
    if (!line) {
        return std::nullopt;
    }
    // A line that is not JSON gives a discarded value, not nullopt, which is kept for a missing
    // line.
    return nlohmann::json::parse(*line, nullptr, false);
}

}  // namespace dvk_logger::testing
