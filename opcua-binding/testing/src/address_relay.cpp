#include "opcua_binding/testing/address_relay.hpp"

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <thread>

namespace opcua_binding::testing {

namespace {

using asio::ip::tcp;

// One relayed connection: what either socket reads goes to the other, one
// buffer at a time, so that a side that does not read holds the other back
// as it would without the relay.
struct Pair : std::enable_shared_from_this<Pair> {
    explicit Pair(asio::io_context& io) : client(io), server(io) {}

    // Can run more than once for a pair: closing the sockets cancels the other direction's pending
    // operation, whose handler then comes here with an error as well.
    void close() {
        asio::error_code ignored;
        client.close(ignored);
        server.close(ignored);
    }

    // The handlers hold `self`, which keeps the sockets and the buffer behind these references
    // alive. The next read starts only when the write is done, as both use the same buffer. An end
    // of stream arrives as an error, so one side's close ends both directions.
    void pump(tcp::socket& from, tcp::socket& to, std::array<char, 65536>& buffer) {
        from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer](
                                                       asio::error_code error, std::size_t size) {
            if (error) {
                self->close();
                return;
            }
            asio::async_write(to, asio::buffer(buffer.data(), size),
                              [self, &from, &to, &buffer](asio::error_code written, std::size_t) {
                                  if (written) {
                                      self->close();
                                      return;
                                  }
                                  self->pump(from, to, buffer);
                              });
        });
    }

    tcp::socket client;
    tcp::socket server;
    std::array<char, 65536> upstream{};
    std::array<char, 65536> downstream{};
};

}  // namespace

struct AddressRelay::State {
    State(std::uint16_t target_port, const std::string& source_address)
        : target(asio::ip::make_address("127.0.0.1"), target_port),
          source(asio::ip::make_address(source_address)) {}

    void accept() {
        auto pair = std::make_shared<Pair>(io);
        acceptor.async_accept(pair->client, [this, pair](asio::error_code error) {
            if (error) {
                return;
            }
            asio::error_code opened;
            pair->server.open(tcp::v4(), opened);
            if (!opened) {
                // Port 0 leaves the port to the system. The socket is IPv4, so an IPv6 source
                // fails here and closes the pair.
                pair->server.bind(tcp::endpoint(source, 0), opened);
            }
            if (opened) {
                pair->close();
            } else {
                pair->server.async_connect(target, [pair](asio::error_code connected) {
                    if (connected) {
                        pair->close();
                        return;
                    }
                    pair->pump(pair->client, pair->server, pair->upstream);
                    pair->pump(pair->server, pair->client, pair->downstream);
                });
            }
            accept();
        });
    }

    // Destroyed last: the pending handlers own the pairs, and with them their
    // sockets.
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::endpoint target;
    asio::ip::address source;
    std::thread thread;
};

AddressRelay::AddressRelay(std::uint16_t target_port, const std::string& source)
    : state_(std::make_unique<State>(target_port, source)),
      port_(state_->acceptor.local_endpoint().port()) {
    // Queued before the thread starts, since run() returns at once when it has no work.
    state_->accept();
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

AddressRelay::~AddressRelay() {
    // Makes run() return without waiting for open connections; the join must come before the state
    // is destroyed, as the thread still uses it.
    state_->io.stop();
    state_->thread.join();
}

}  // namespace opcua_binding::testing
