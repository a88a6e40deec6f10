/*
 * Answers three questions about the host through POSIX calls: which addresses its interfaces have,
 * what name belongs to an address, and what the host itself is called. Failures of the first two
 * become an IoError and a LookupError, while a missing host name is just an empty optional.
 */
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>
#include <memory>

#include "opcua_binding/certificate.hpp"

namespace opcua_binding {

namespace {

LookupError::Kind lookup_kind(int code) noexcept {
    switch (code) {
        case EAI_AGAIN:
            return LookupError::Kind::Again;
        case EAI_BADFLAGS:
            return LookupError::Kind::Badflags;
        case EAI_NONAME:
            return LookupError::Kind::NoName;
        case EAI_FAIL:
            return LookupError::Kind::Fail;
        case EAI_FAMILY:
            return LookupError::Kind::Family;
        case EAI_SOCKTYPE:
            return LookupError::Kind::Socktype;
        case EAI_SERVICE:
            return LookupError::Kind::Service;
        case EAI_MEMORY:
            return LookupError::Kind::MemoryFailure;
        case EAI_SYSTEM:
            return LookupError::Kind::System;
        default:
            return LookupError::Kind::Unknown;
    }
}

std::optional<asio::ip::address> address_of(const sockaddr* address) noexcept {
    // getifaddrs also lists interfaces without an address and link-level entries; only IPv4 and
    // IPv6 pass.
    if (address == nullptr || (address->sa_family != AF_INET && address->sa_family != AF_INET6)) {
        return std::nullopt;
    }
    asio::ip::tcp::endpoint endpoint;
    const std::size_t size =
        address->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // The endpoint's buffer has room for either family, and the copied bytes include the family,
    // which address() goes by.
    std::memcpy(endpoint.data(), address, size);
    endpoint.resize(size);
    return endpoint.address();
}

}  // namespace

dvk_common::Result<std::vector<InterfaceAddress>, IoError> SystemHostLookup::interfaces() const {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return dvk_common::unexpected(IoError{std::error_code(errno, std::system_category())});
    }
    // Frees the list on every way out; the loop copies the names, so nothing returned points into
    // it.
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);
    std::vector<InterfaceAddress> out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (auto address = address_of(entry->ifa_addr)) {
            out.push_back({entry->ifa_name != nullptr ? entry->ifa_name : "", *address});
        }
    }
    return out;
}

dvk_common::Result<std::string, LookupError> SystemHostLookup::reverse_lookup(
    const asio::ip::address& address, std::uint16_t port) const {
    // The socket address of the address and port (IPv6: flow information and scope 0).
    const asio::ip::tcp::endpoint endpoint(
        address.is_v6() ? asio::ip::address(asio::ip::address_v6(address.to_v6().to_bytes()))
                        : address,
        port);
    std::array<char, NI_MAXHOST> host{};
    // With flags 0, an address without a name yields its numeric form and not an error, so success
    // does not prove that a name exists.
    const int code = getnameinfo(endpoint.data(), static_cast<socklen_t>(endpoint.size()),
                                 host.data(), host.size(), nullptr, 0, 0);
    if (code != 0) {
        // Saved first, because later calls may overwrite errno; it matters for EAI_SYSTEM only.
        const int system_error = errno;
        return dvk_common::unexpected(LookupError{lookup_kind(code), code,
                                                  code == EAI_SYSTEM
                                                      ? std::system_category().message(system_error)
                                                      : gai_strerror(code)});
    }
    return std::string(host.data());
}

std::optional<std::string> SystemHostLookup::host_name() const {
    std::array<char, 256> name{};
    // The last byte is kept out of the call and stays zero, so a truncated name still ends.
    if (gethostname(name.data(), name.size() - 1) != 0) {
        return std::nullopt;
    }
    return std::string(name.data());
}

}  // namespace opcua_binding
