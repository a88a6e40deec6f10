/*
 * Spawns node with pipes on its standard input and output and exchanges JSON lines over them.
 * `start` hands the parent's pipe ends and the pid to a Peer, which holds them until the
 * destructor or `kill` gives them up. `request` numbers and writes one line, then calls
 * `read_line` until the reply with that number comes; bytes read past a line wait in `buffered_`.
 * The buffer and the counter have no lock, so requests on one Peer must not overlap.
 */
#include "opcua_peer/peer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

extern char** environ;  // NOLINT(readability-redundant-declaration): posix_spawnp needs it

namespace opcua_peer {

namespace {

constexpr auto stop_timeout = std::chrono::seconds(10);

PeerError system_failure(std::string_view what) {
    return {std::string(what) + ": " + std::strerror(errno)};  // NOLINT(concurrency-mt-unsafe)
}

// Leaves -1 behind, so a second call does nothing and cannot close a number the system has since
// given to another file.
void close_fd(int& fd) noexcept {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Both ends of a pipe that closes on exec; the child gets one end by dup2.
struct Pipe {
    std::array<int, 2> ends{-1, -1};
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    Pipe(Pipe&&) = delete;
    Pipe& operator=(Pipe&&) = delete;
    ~Pipe() {
        close_fd(ends[0]);
        close_fd(ends[1]);
    }
    bool open() { return ::pipe2(ends.data(), O_CLOEXEC) == 0; }
    int take(std::size_t end) { return std::exchange(ends.at(end), -1); }
};

// Reaps the child once it has ended, waiting for that on its process file
// descriptor at most `timeout`; false when it still runs.
bool reaped_within(pid_t pid, std::chrono::milliseconds timeout) {
    // A failed pidfd_open gives -1, which counts as still running: the destructor then goes
    // straight to SIGKILL.
    int process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    pollfd ended{process, POLLIN, 0};
    const bool done = process >= 0 && ::poll(&ended, 1, static_cast<int>(timeout.count())) > 0;
    close_fd(process);
    int status = 0;
    // The process descriptor turns readable when the child has ended, so this waitpid collects it
    // without blocking.
    return done && ::waitpid(pid, &status, 0) == pid;
}

// Waits until the descriptor has something to read, at most until the deadline.
bool readable_before(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Rounds up, so that 0.4 ms left becomes a wait of 1 ms; rounding down would give 0 and
        // end the wait before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return false;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready != 0) {
            return ready > 0 || errno != EINTR;
        }
    }
}

}  // namespace

dvk_common::Result<Peer, PeerError> Peer::start() {
    const std::filesystem::path folder = OPCUA_PEER_DIR;
    if (!std::filesystem::exists(folder / "node_modules" / "node-opcua-client")) {
        return dvk_common::unexpected(
            PeerError{"node-opcua is not installed in " + folder.string() + ": run scripts/setup"});
    }
    Pipe to_peer;
    Pipe from_peer;
    if (!to_peer.open() || !from_peer.open()) {
        return dvk_common::unexpected(system_failure("pipe2"));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies, while the originals close in the child. Were the
    // write end of its own input left open there, closing `input_` would never show it an end of
    // file.
    posix_spawn_file_actions_adddup2(&actions, to_peer.ends[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_peer.ends[1], STDOUT_FILENO);
    const std::string script = (folder / "peer.js").string();
    std::array<char*, 3> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                                 nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawnp returns its error code instead of setting errno, where system_failure looks
        // for it.
        errno = spawned;
        return dvk_common::unexpected(system_failure("starting node"));
    }
    // The child's two ends close here with the Pipe objects, so that a read reports the end of the
    // output once the child is gone.
    return Peer(pid, to_peer.take(1), from_peer.take(0));
}

Peer::Peer(Peer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      buffered_(std::move(other.buffered_)),
      next_id_(other.next_id_) {}

Peer::~Peer() {
    close_fd(input_);
    if (pid_ > 0 && !reaped_within(pid_, stop_timeout)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // Closed last, so that what the child still writes on its way out does not hit a closed pipe.
    close_fd(output_);
}

void Peer::kill() noexcept {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    close_fd(input_);
    close_fd(output_);
}

dvk_common::Result<std::string, PeerError> Peer::read_line(
    std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Looks in the buffer before reading, since one read may bring several lines; a second
        // line is then returned without touching the pipe.
        if (const auto end = buffered_.find('\n'); end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (!readable_before(output_, deadline)) {
            return dvk_common::unexpected(PeerError{"the peer did not reply in time"});
        }
        std::array<char, 4096> chunk{};
        const ssize_t count = ::read(output_, chunk.data(), chunk.size());
        if (count == 0) {
            return dvk_common::unexpected(PeerError{"the peer ended"});
        }
        if (count < 0 && errno != EINTR) {
            return dvk_common::unexpected(system_failure("reading from the peer"));
        }
        buffered_.append(chunk.data(), static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    }
}

dvk_common::Result<nlohmann::json, PeerError> Peer::request(nlohmann::json request,
                                                            std::chrono::milliseconds timeout) {
    const int id = next_id_++;
    request["id"] = id;
    const std::string line = request.dump() + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
        const ssize_t n = ::write(input_, line.data() + sent, line.size() - sent);
        if (n < 0 && errno != EINTR) {
            return dvk_common::unexpected(system_failure("writing to the peer"));
        }
        // A pipe may take part of the line: if 4 of 10 bytes went, the next write starts at offset
        // 4. An interrupted write adds 0 and is repeated.
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto reply_line = read_line(deadline);
        if (!reply_line) {
            return dvk_common::unexpected(std::move(reply_line).error());
        }
        const nlohmann::json reply = nlohmann::json::parse(*reply_line, nullptr, false);
        if (reply.is_discarded() || !reply.is_object()) {
            return dvk_common::unexpected(PeerError{"the peer wrote no JSON: " + *reply_line});
        }
        // Skips late replies: if request 1 timed out, request 2 may read reply 1 first. A reply
        // without an id counts as 0, which matches no request, as ids start at 1.
        if (reply.value("id", 0) != id) {
            continue;
        }
        if (reply.value("ok", false)) {
            return reply.value("result", nlohmann::json::object());
        }
        return dvk_common::unexpected(PeerError{reply.value("error", std::string("failed"))});
    }
}

}  // namespace opcua_peer
