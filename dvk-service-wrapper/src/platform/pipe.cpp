#include "dvk_service_wrapper/platform/pipe.hpp"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

namespace dvk_service_wrapper::platform {

namespace {

using dvk_common::Result;
using dvk_common::unexpected;

constexpr std::string_view kLockSuffix = ".lock";

std::optional<std::string> absolute_variable(const char* name, bool list) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nobody sets it
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    if (list) {
        // systemd gives one entry per RuntimeDirectory=, separated by colons.
        text = text.substr(0, text.find(':'));
    }
    if (text.empty() || text.front() != '/') {
        return std::nullopt;
    }
    return text;
}

// Our own folder under the temporary folder: created with mode 0700, and
// used only while it is a real folder of ours that nobody else may enter.
Result<std::filesystem::path, OsError> private_temp_folder() {
    const std::filesystem::path base = absolute_variable("TMPDIR", false).value_or("/tmp");
    const auto user = ::geteuid();
    std::filesystem::path folder = base / ("dvk-service-wrapper-" + std::to_string(user));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return unexpected(last_os_error());
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        return unexpected(last_os_error());
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != user || (info.st_mode & 077) != 0) {
        return unexpected(win32_error(win32::kAccessDenied));
    }
    return folder;
}

Result<std::filesystem::path, OsError> pipe_folder() {
    if (auto folder = absolute_variable("RUNTIME_DIRECTORY", true)) {
        return std::filesystem::path(*folder);
    }
    if (auto folder = absolute_variable("XDG_RUNTIME_DIR", false)) {
        return std::filesystem::path(*folder);
    }
    return private_temp_folder();
}

Result<sockaddr_un, OsError> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) {
        return unexpected(win32_error(win32::kInvalidName));
    }
    text.copy(static_cast<char*>(address.sun_path), text.size());
    return address;
}

const sockaddr* as_sockaddr(const sockaddr_un& address) noexcept {
    return reinterpret_cast<const sockaddr*>(
        &address);  // NOLINT(*-reinterpret-cast): the socket API
}

Result<uid_t, OsError> peer_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return unexpected(last_os_error());
    }
    return credentials.uid;
}

// The lock that makes a server the name's only one. A lock file that an
// ending server removed after we opened it is no lock: open it again.
Result<UniqueFd, OsError> lock_name(const std::filesystem::path& lock_path) {
    for (;;) {
        UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!lock) {
            return unexpected(last_os_error());
        }
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                return unexpected(win32_error(win32::kAccessDenied));
            }
            return unexpected(last_os_error());
        }
        struct stat held {};
        struct stat named {};
        if (::fstat(lock.get(), &held) != 0) {
            return unexpected(last_os_error());
        }
        if (::lstat(lock_path.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
            named.st_dev == held.st_dev) {
            return lock;
        }
    }
}

// Binds `fd` to `path`. A socket file there is one an ended server of ours
// left behind (we hold the name's lock): it is removed, once.
Result<void, OsError> bind_socket(int fd, const std::filesystem::path& path) {
    auto address = socket_address(path);
    if (!address) {
        return unexpected(std::move(address).error());
    }
    for (int attempt = 0;; ++attempt) {
        if (::bind(fd, as_sockaddr(*address), sizeof(*address)) == 0) {
            return {};
        }
        if (errno != EADDRINUSE || attempt > 0) {
            return unexpected(last_os_error());
        }
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) ||
            info.st_uid != ::geteuid() || ::unlink(path.c_str()) != 0) {
            return unexpected(win32_error(win32::kAccessDenied));
        }
    }
}

Result<void, OsError> set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return unexpected(last_os_error());
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) != 0) {
        return unexpected(last_os_error());
    }
    return {};
}

Result<void, OsError> set_send_timeout(int fd, std::chrono::milliseconds timeout) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    timeval value{static_cast<time_t>(micros / 1'000'000),
                  static_cast<suseconds_t>(micros % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof(value)) != 0) {
        return unexpected(last_os_error());
    }
    return {};
}

// The bytes that `fd` holds for reading, as the kernel counts them; 0 when
// it cannot tell, so that the stopped reader's linger covers them instead.
// The count may hold bytes that no read returns: an urgent byte (MSG_OOB)
// of a stream socket is counted until a later one replaces it.
std::size_t queued_bytes(int fd) {
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) {
        return 0;
    }
    return static_cast<std::size_t>(count);
}

// Whether every writer has closed the stream, or shut its writing down.
bool writers_gone(int fd) {
    pollfd hang_up{fd, POLLRDHUP, 0};
    return ::poll(&hang_up, 1, 0) == 1 && (hang_up.revents & (POLLHUP | POLLRDHUP)) != 0;
}

// What `fd` holds now, at most `buffer.size()` bytes, without waiting: 0 at
// its end, none when nothing can be read now. A stream whose next bytes are
// an urgent byte reads as readable to poll while a read of it would block
// until more comes.
Result<std::optional<std::size_t>, OsError> receive_now(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        if (errno != EINTR) {
            return unexpected(last_os_error());
        }
    }
}

// The inode of the socket connected to `fd`, from the kernel's socket
// diagnostics; none where they are not built in or the peer is gone.
std::optional<ino_t> peer_inode(int fd) {
    struct stat own {};
    if (::fstat(fd, &own) != 0) {
        return std::nullopt;
    }
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) {
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } query{};
    query.header.nlmsg_len = sizeof(query);
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = AF_UNIX;
    query.request.udiag_states = ~0U;
    query.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
    query.request.udiag_show = UDIAG_SHOW_PEER;
    query.request.udiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.udiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::send(diag.get(), &query, sizeof(query), 0) != static_cast<ssize_t>(sizeof(query))) {
        return std::nullopt;
    }
    // One answer; a short wait bounds a kernel that gives none.
    pollfd answer{diag.get(), POLLIN, 0};
    if (::poll(&answer, 1, 100) != 1) {
        return std::nullopt;
    }
    alignas(nlmsghdr) std::array<char, 1024> buffer{};
    const ssize_t got = ::recv(diag.get(), buffer.data(), buffer.size(), 0);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(unix_diag_msg)))) {
        return std::nullopt;
    }
    // NOLINTBEGIN(*-reinterpret-cast,*-pointer-arithmetic): the netlink API
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer.data());
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len > static_cast<std::uint32_t>(got)) {
        return std::nullopt;
    }
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    auto length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(*message)));
    for (const auto* attribute = reinterpret_cast<const rtattr*>(message + 1);
         RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        if (attribute->rta_type == UNIX_DIAG_PEER &&
            RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
            std::uint32_t peer = 0;
            std::memcpy(&peer, RTA_DATA(attribute), sizeof(peer));
            return static_cast<ino_t>(peer);
        }
    }
    // NOLINTEND(*-reinterpret-cast,*-pointer-arithmetic)
    return std::nullopt;
}

OsError connect_error(int number) {
    // No socket file, or one no server listens on: the pipe does not exist.
    if (number == ENOENT || number == ECONNREFUSED) {
        return win32_error(win32::kFileNotFound);
    }
    return errno_error(number);
}

}  // namespace

Result<std::filesystem::path, OsError> pipe_path(std::string_view name) {
    if (!name.starts_with(kPipePrefix)) {
        return unexpected(win32_error(win32::kInvalidName));
    }
    const std::string_view rest = name.substr(kPipePrefix.size());
    if (rest.empty() || rest == "." || rest.find('/') != std::string_view::npos ||
        rest.find('\0') != std::string_view::npos || rest.find("..") != std::string_view::npos) {
        return unexpected(win32_error(win32::kInvalidName));
    }
    auto folder = pipe_folder();
    if (!folder) {
        return unexpected(std::move(folder).error());
    }
    std::filesystem::path path = *folder / std::string(rest);
    // The lock file beside the socket must fit as well as the socket address.
    if (path.native().size() + kLockSuffix.size() >= sizeof(sockaddr_un::sun_path)) {
        return unexpected(win32_error(win32::kInvalidName));
    }
    return path;
}

Result<void, OsError> check_peer_user(uid_t peer, uid_t self) {
    if (peer != self) {
        return unexpected(win32_error(win32::kAccessDenied));
    }
    return {};
}

PipeServer::PipeServer(UniqueFd listener, UniqueFd lock, std::filesystem::path socket_path,
                       std::filesystem::path lock_path) noexcept
    : listener_(std::move(listener)),
      lock_(std::move(lock)),
      socket_path_(std::move(socket_path)),
      lock_path_(std::move(lock_path)) {}

PipeServer PipeServer::connected(UniqueFd stream) noexcept {
    PipeServer server;
    server.stream_ = std::move(stream);
    return server;
}

PipeServer::PipeServer(PipeServer&& other) noexcept
    : listener_(std::move(other.listener_)),
      occupant_(std::move(other.occupant_)),
      stream_(std::move(other.stream_)),
      lock_(std::move(other.lock_)),
      socket_path_(std::exchange(other.socket_path_, {})),
      lock_path_(std::exchange(other.lock_path_, {})),
      stopping_(other.stopping_) {}

PipeServer& PipeServer::operator=(PipeServer&& other) noexcept {
    if (this != &other) {
        release();
        listener_ = std::move(other.listener_);
        occupant_ = std::move(other.occupant_);
        stream_ = std::move(other.stream_);
        lock_ = std::move(other.lock_);
        socket_path_ = std::exchange(other.socket_path_, {});
        lock_path_ = std::exchange(other.lock_path_, {});
        stopping_ = other.stopping_;
    }
    return *this;
}

PipeServer::~PipeServer() {
    release();
}

void PipeServer::stop_listening() noexcept {
    if (listener_) {
        // The clients waiting for the busy pipe wake up and find no pipe.
        listener_.reset();
        occupant_.reset();
        ::unlink(socket_path_.c_str());
    }
}

void PipeServer::occupy() noexcept {
    // The listener queues one connection: one of our own there makes every
    // later client find the pipe busy and wait, as a pipe's only instance
    // keeps them waiting while it is connected.
    auto address = socket_address(socket_path_);
    for (int attempt = 0; address && attempt < 4; ++attempt) {
        UniqueFd occupant(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!occupant) {
            break;
        }
        if (::connect(occupant.get(), as_sockaddr(*address), sizeof(*address)) == 0) {
            occupant_ = std::move(occupant);
            return;
        }
        if (errno != EAGAIN) {
            break;
        }
        // A client took the queue place between our accept and this: it is
        // let go, as the client of a server that has ended.
        const UniqueFd late(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    // Without its occupant the pipe cannot stay busy: later clients find none.
    stop_listening();
}

void PipeServer::release() noexcept {
    stop_listening();
    stream_.reset();
    if (lock_) {
        // Removed while we hold it; a server that opened it meanwhile sees
        // that and opens the name's new lock file.
        ::unlink(lock_path_.c_str());
        lock_.reset();
    }
}

Result<void, OsError> PipeServer::wait_for_client(const StopEvent* stop) {
    if (stream_) {
        return {};
    }
    while (!stream_) {
        if (!listener_) {
            return unexpected(win32_error(win32::kInvalidParameter));
        }
        std::array<pollfd, 2> watched{
            {{listener_.get(), POLLIN, 0}, {stop != nullptr ? stop->fd() : -1, POLLIN, 0}}};
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(last_os_error());
        }
        // A client that has connected is taken also when the stop has come:
        // what it wrote before is read.
        const bool stopped = watched[1].revents != 0;
        if (stopped && watched[0].revents == 0) {
            return unexpected(win32_error(win32::kOperationAborted));
        }
        UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            // A client that gave up between the poll and the accept.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) {
                if (stopped) {
                    return unexpected(win32_error(win32::kOperationAborted));
                }
                continue;
            }
            return unexpected(last_os_error());
        }
        auto user = peer_user(client.get());
        if (user && check_peer_user(*user, ::geteuid())) {
            stream_ = std::move(client);
        }
        // Another user's client is dropped; ours may still come.
    }
    occupy();
    return {};
}

void PipeServer::see_stop(const StopEvent* held) {
    stopping_.seen = true;
    stopping_.owed = queued_bytes(stream_.get());
    stopping_.writers_gone = writers_gone(stream_.get());
    if (!stopping_.writers_gone && held != nullptr) {
        held->raise();
    }
}

Result<std::size_t, OsError> PipeServer::read(std::span<char> buffer, const StopEvent* stop,
                                              const StopEvent* held) {
    for (;;) {
        if (stop == nullptr && !stopping_.seen) {
            return read_some(stream_.get(), buffer);
        }
        int timeout_ms = -1;
        if (stopping_.seen && stopping_.owed == 0 && !stopping_.writers_gone) {
            // Only a writer that still holds the pipe is cut off, and only
            // once what the pipe held at the stop is taken.
            const auto now = std::chrono::steady_clock::now();
            if (!stopping_.linger_end) {
                stopping_.linger_end = now + kStopLinger;
            }
            const auto left = *stopping_.linger_end - now;
            if (stopping_.drained >= kStopDrain ||
                left <= std::chrono::steady_clock::duration::zero()) {
                return unexpected(win32_error(win32::kOperationAborted));
            }
            // Rounded up: the linger's end is checked here, not by poll.
            timeout_ms =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        } else if (stopping_.seen) {
            // What the pipe held, or all there is once no writer is left:
            // there already, taken without waiting.
            timeout_ms = 0;
        }
        std::array<pollfd, 2> watched{{{stream_.get(), POLLIN | POLLRDHUP, 0},
                                       {stopping_.seen ? -1 : stop->fd(), POLLIN, 0}}};
        if (::poll(watched.data(), watched.size(), timeout_ms) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return unexpected(last_os_error());
        }
        if (!stopping_.seen && watched[1].revents != 0) {
            see_stop(held);
            continue;
        }
        // The last writer has closed its end: the rest comes to an end.
        if (stopping_.seen && (watched[0].revents & (POLLHUP | POLLRDHUP)) != 0) {
            stopping_.writers_gone = true;
        }
        if (watched[0].revents == 0 && timeout_ms != 0) {
            continue;
        }
        auto count = receive_now(stream_.get(), buffer);
        if (!count) {
            return unexpected(std::move(count).error());
        }
        if (!*count) {
            if (stopping_.seen) {
                // Nothing more is there: what the kernel still counts, no
                // read returns. With no writer left, that is the end.
                stopping_.owed = 0;
                if (stopping_.writers_gone) {
                    return 0;
                }
            }
            continue;
        }
        if (stopping_.seen) {
            const std::size_t owed = std::min(**count, stopping_.owed);
            stopping_.owed -= owed;
            stopping_.drained += **count - owed;
        }
        return **count;
    }
}

std::optional<std::uint64_t> PipeServer::client_socket() const {
    if (!stream_) {
        return std::nullopt;
    }
    return peer_inode(stream_.get());
}

Result<PipeServer, OsError> create_pipe_server(std::string_view name) {
    auto path = pipe_path(name);
    if (!path) {
        return unexpected(std::move(path).error());
    }
    std::filesystem::path lock_path = path->native() + std::string(kLockSuffix);
    auto lock = lock_name(lock_path);
    if (!lock) {
        return unexpected(std::move(lock).error());
    }
    // Not blocking: a client that gives up between the poll and the accept
    // must not leave the accept waiting.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) {
        return unexpected(last_os_error());
    }
    if (auto bound = bind_socket(listener.get(), *path); !bound) {
        ::unlink(lock_path.c_str());
        return unexpected(std::move(bound).error());
    }
    // A backlog of 0 queues one client; a second one finds the pipe busy.
    if (::listen(listener.get(), 0) != 0) {
        const OsError error = last_os_error();
        ::unlink(path->c_str());
        ::unlink(lock_path.c_str());
        return unexpected(error);
    }
    return PipeServer(std::move(listener), std::move(*lock), std::move(*path),
                      std::move(lock_path));
}

Result<UniqueFd, OsError> connect_pipe_client(std::string_view name,
                                              std::chrono::milliseconds busy_wait) {
    auto path = pipe_path(name);
    if (!path) {
        return unexpected(std::move(path).error());
    }
    auto address = socket_address(*path);
    if (!address) {
        return unexpected(std::move(address).error());
    }
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!client) {
        return unexpected(last_os_error());
    }
    if (::connect(client.get(), as_sockaddr(*address), sizeof(*address)) != 0) {
        if (errno != EAGAIN) {
            return unexpected(connect_error(errno));
        }
        // Busy: wait for the queue to take us, as WaitNamedPipe waits for a
        // free instance. A blocking connect waits up to the send time-out.
        if (auto blocking = set_blocking(client.get(), true); !blocking) {
            return unexpected(std::move(blocking).error());
        }
        if (auto timeout = set_send_timeout(client.get(), busy_wait); !timeout) {
            return unexpected(std::move(timeout).error());
        }
        int result = 0;
        while ((result = ::connect(client.get(), as_sockaddr(*address), sizeof(*address))) != 0 &&
               errno == EINTR) {
        }
        if (result != 0) {
            return unexpected(errno == EAGAIN ? win32_error(win32::kSemTimeout)
                                              : connect_error(errno));
        }
        // The descriptor becomes a command's output: its writes must block.
        if (auto timeout = set_send_timeout(client.get(), std::chrono::milliseconds(0)); !timeout) {
            return unexpected(std::move(timeout).error());
        }
    }
    if (auto blocking = set_blocking(client.get(), true); !blocking) {
        return unexpected(std::move(blocking).error());
    }
    // Our output goes only to a server of our own user.
    auto user = peer_user(client.get());
    if (!user) {
        return unexpected(std::move(user).error());
    }
    if (auto checked = check_peer_user(*user, ::geteuid()); !checked) {
        return unexpected(std::move(checked).error());
    }
    return client;
}

}  // namespace dvk_service_wrapper::platform
