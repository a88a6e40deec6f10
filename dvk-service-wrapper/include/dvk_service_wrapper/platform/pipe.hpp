#pragma once

// Named pipes as Unix stream sockets. The pipe "\\.\pipe\X" is the socket
// <dir>/X, where <dir> is $RUNTIME_DIRECTORY (its first entry), else
// $XDG_RUNTIME_DIR, else a per-user folder of mode 0700 under $TMPDIR (or
// /tmp). One server per name, with one client, of our own user: a pipe with
// a single instance, which is busy while its client is connected.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/platform/os_error.hpp"
#include "dvk_service_wrapper/platform/stop_event.hpp"

namespace dvk_service_wrapper::platform {

inline constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

// How long a client waits for a busy pipe (WaitNamedPipe's time-out).
inline constexpr std::chrono::milliseconds kPipeBusyWait{20'000};

// A stopped server's reads take first all that the pipe held when they saw
// the stop: what the ended writers wrote before, however slowly it is taken,
// and no more than the pipe's capacity. A pipe whose writers have all closed
// it is read to its end. Where some writer still holds it open, reads then
// take what it sends until the linger has passed, counted from when what the
// pipe held is taken, and the drain at most: not a writer that never ends,
// however often it writes. Only the linger waits: what the pipe held is
// taken as far as a read returns it, not as far as the kernel counts it.
inline constexpr std::chrono::milliseconds kStopLinger{100};
inline constexpr std::size_t kStopDrain = std::size_t{1} << 20;

// The socket path of a pipe name. Refused (ERROR_INVALID_NAME): a name
// without the prefix, an empty rest, a rest with '/' or NUL, "." or "..", and
// a path too long for a socket address.
[[nodiscard]] dvk_common::Result<std::filesystem::path, OsError> pipe_path(std::string_view name);

// The server's check of its client: only our own user may connect
// (ERROR_ACCESS_DENIED otherwise).
[[nodiscard]] dvk_common::Result<void, OsError> check_peer_user(uid_t peer, uid_t self);

// The server end of one pipe. While it lives no other server of the name can
// be created; it listens until its one client has connected.
class PipeServer {
  public:
    // A server that listens on `listener` (bound at `socket_path`) and holds
    // the name's lock.
    PipeServer(UniqueFd listener, UniqueFd lock, std::filesystem::path socket_path,
               std::filesystem::path lock_path) noexcept;
    // A server whose client is already connected on `stream` (for fakes).
    [[nodiscard]] static PipeServer connected(UniqueFd stream) noexcept;

    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    PipeServer(PipeServer&& other) noexcept;
    PipeServer& operator=(PipeServer&& other) noexcept;
    ~PipeServer();

    // Blocks until a client of our user has connected, refusing others.
    // Succeeds at once when the client is connected. From then on the pipe
    // is busy: a later client waits for it, as for a single instance, until
    // its wait runs out or the server has ended. A raised `stop` ends the
    // wait for a client with ERROR_OPERATION_ABORTED.
    [[nodiscard]] dvk_common::Result<void, OsError> wait_for_client(
        const StopEvent* stop = nullptr);

    // Reads what the client wrote, at most `buffer.size()` bytes; 0 when the
    // client has closed its end. Interrupted reads are repeated. Once a read
    // has seen `stop` raised, reads take what the pipe held then, and the
    // rest up to the end once no writer holds the pipe any more; while one
    // does, they take what comes until kStopLinger after what the pipe held
    // is taken, and kStopDrain bytes of it at most: after that they fail
    // with ERROR_OPERATION_ABORTED. The read that sees the stop raises
    // `held` when a writer still holds the pipe then.
    [[nodiscard]] dvk_common::Result<std::size_t, OsError> read(std::span<char> buffer,
                                                                const StopEvent* stop = nullptr,
                                                                const StopEvent* held = nullptr);

    // The inode of the client's socket, which its holders' descriptors name;
    // none when the system does not tell.
    [[nodiscard]] std::optional<std::uint64_t> client_socket() const;

  private:
    PipeServer() noexcept = default;
    void see_stop(const StopEvent* held);
    // Keeps the pipe busy for later clients while its client is connected.
    void occupy() noexcept;
    void stop_listening() noexcept;
    void release() noexcept;

    UniqueFd listener_;
    // A connection of our own in the listener's one queue place.
    UniqueFd occupant_;
    UniqueFd stream_;
    UniqueFd lock_;
    std::filesystem::path socket_path_;
    std::filesystem::path lock_path_;
    // The reads since `stop` was seen.
    struct Stopping {
        bool seen = false;
        // What the pipe held when the stop was seen, not read yet.
        std::size_t owed = 0;
        // No writer holds the pipe: what it holds is all that comes.
        bool writers_gone = false;
        // Set once what was owed is taken.
        std::optional<std::chrono::steady_clock::time_point> linger_end;
        // Read beyond what was owed.
        std::size_t drained = 0;
    };
    Stopping stopping_;
};

// Creates the server of `name`. Refused when a server of the name exists
// (ERROR_ACCESS_DENIED, as a second first instance); a socket left behind by
// an ended server of our user is removed first.
[[nodiscard]] dvk_common::Result<PipeServer, OsError> create_pipe_server(std::string_view name);

// Connects to the server of `name`; the descriptor is a stream for reading
// and writing. No server gives ERROR_FILE_NOT_FOUND at once; a busy server,
// connected to its client or with another one in its queue, is waited for up
// to `busy_wait`, then ERROR_SEM_TIMEOUT; a server that ends meanwhile gives
// ERROR_FILE_NOT_FOUND.
[[nodiscard]] dvk_common::Result<UniqueFd, OsError> connect_pipe_client(
    std::string_view name, std::chrono::milliseconds busy_wait = kPipeBusyWait);

}  // namespace dvk_service_wrapper::platform
