#pragma once

// A relay of TCP connections on loopback that makes each one from a source
// address of its own, so that a client of the library, which cannot choose
// where its connections come from, reaches a server as a client of another
// machine would. Linux routes all of 127.0.0.0/8 to loopback.

#include <cstdint>
#include <memory>
#include <string>

namespace opcua_binding::testing {

class AddressRelay {
  public:
    // Relays each connection to its own port to `target_port` on 127.0.0.1,
    // from `source` (127.0.0.2, say); a connection's end on either side ends
    // it on the other.
    AddressRelay(std::uint16_t target_port, const std::string& source);
    AddressRelay(const AddressRelay&) = delete;
    AddressRelay& operator=(const AddressRelay&) = delete;
    AddressRelay(AddressRelay&&) = delete;
    AddressRelay& operator=(AddressRelay&&) = delete;
    // Closes every relayed connection.
    ~AddressRelay();

    // Where the clients connect instead of the target.
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint16_t port_;
};

}  // namespace opcua_binding::testing
