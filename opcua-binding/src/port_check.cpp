/*
 * Finds out whether a TCP port is taken by binding it on the IPv4 and then the IPv6 wildcard
 * address, each with a short-lived socket that is closed again without listening. Only an
 * address-in-use failure counts against the port. Other failures, such as a missing address
 * family, are passed over, so success does not promise that the server's own bind will work.
 */
#include "port_check.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace opcua_binding::detail {

namespace {

class Socket {
  public:
    explicit Socket(int family) noexcept : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&&) = delete;
    Socket& operator=(Socket&&) = delete;
    ~Socket() {
        // A failed socket() leaves -1 here, and there is nothing to close.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int fd() const noexcept { return fd_; }

  private:
    int fd_;
};

// Whether binding the family's wildcard address fails because the port is
// taken. A family the host does not offer says nothing.
bool port_taken(int family, std::uint16_t port) {
    const Socket probe(family);
    if (probe.fd() < 0) {
        return false;
    }
    const int on = 1;
    ::setsockopt(probe.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    int bound = 0;
    if (family == AF_INET6) {
        // The library listens on IPv6 only with its IPv6 sockets.
        ::setsockopt(probe.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_any;
        bound = ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(probe.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    }
    // errno means something only after a failed bind. It is read before the probe's destructor
    // calls close, which could overwrite it.
    return bound != 0 && errno == EADDRINUSE;
}

}  // namespace

dvk_common::Result<void, Error> check_port_free(std::uint16_t port) {
    // Port 0 lets the system choose a free port, so no particular port can be in conflict.
    if (port == 0) {
        return {};
    }
    for (const int family : std::array{AF_INET, AF_INET6}) {
        if (port_taken(family, port)) {
            return dvk_common::unexpected(Error::bad_or_uncertain_sc_with_context(
                fmt::format("TCP port {} is already in use", port),
                StatusCode::Badresourceunavailable));
        }
    }
    return {};
}

}  // namespace opcua_binding::detail
