#pragma once

// node-opcua's client (tests/opcua-peer) as a client of the program's own
// server, connected without security, with the requests the tests use.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dvk_common/testing/eventually.hpp"
#include "opcua_peer/peer.hpp"

namespace mevra_opcua_server::testing {

struct BrowsedNode {
    std::string node_id;
    std::string display_name;
    int node_class = 0;
};

class PeerClient {
  public:
    explicit PeerClient(const std::filesystem::path& folder) : pki_(folder / "peer-pki") {
        auto started = opcua_peer::Peer::start();
        if (!started) {
            throw std::runtime_error(started.error().text);
        }
        peer_.emplace(std::move(*started));
    }

    // Tries until the server answers, while `alive` holds: the server comes up
    // while the program starts, and a refused connection fails at once. Before
    // it listens, the program may make its 4096-bit key, which on a loaded
    // machine can take longer than a test's usual wait; a program that ends
    // ends the wait. The peer's first connection also makes its certificate,
    // which can take longer than a request's usual limit: an attempt given up
    // early would be asked again while the first still runs in the peer.
    [[nodiscard]] bool connect(std::uint16_t port, const std::function<bool()>& alive) {
        const nlohmann::json request{{"op", "connect"},
                                     {"endpointUrl", "opc.tcp://127.0.0.1:" + std::to_string(port)},
                                     {"pkiFolder", pki_.string()},
                                     {"endpointMustExist", false}};
        bool connected = false;
        (void)dvk_common::testing::eventually(
            [&] {
                if (!alive()) {
                    return true;  // nothing left to wait for
                }
                connected =
                    peer_->request(request, dvk_common::testing::kEventuallyLimit).has_value();
                return connected;
            },
            3 * dvk_common::testing::kEventuallyLimit);
        return connected;
    }

    // {value, dataType, statusCode}, or {error}.
    nlohmann::json read(std::string_view node) {
        auto reply = peer_->request({{"op", "read"}, {"nodeId", node}});
        return reply ? *reply : nlohmann::json{{"error", reply.error().text}};
    }

    // Browse name ("1:Device") -> the referenced node.
    std::map<std::string, BrowsedNode> browse(std::string_view node) {
        std::map<std::string, BrowsedNode> children;
        auto reply = peer_->request({{"op", "browse"}, {"nodeId", node}});
        if (reply) {
            for (const auto& reference : *reply) {
                children[reference["browseName"].get<std::string>()] =
                    BrowsedNode{reference["nodeId"].get<std::string>(),
                                reference["displayName"].is_string()
                                    ? reference["displayName"].get<std::string>()
                                    : std::string(),
                                reference["nodeClass"].get<int>()};
            }
        }
        return children;
    }

    // Subscribes to the events of the node; false with the reason in `error`.
    [[nodiscard]] bool subscribe_events(std::string_view node, std::string* error = nullptr) {
        auto reply = peer_->request({{"op", "subscribe_events"}, {"nodeId", node}});
        if (!reply && error != nullptr) {
            *error = reply.error().text;
        }
        return reply.has_value();
    }

    // The next event ({eventId, activeState, ackedState, message, comment,
    // time, severity}), or {error} when none came within `timeout`.
    nlohmann::json next_event(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        auto reply = peer_->request({{"op", "next_event"}, {"timeoutMs", timeout.count()}},
                                    timeout + std::chrono::seconds(5));
        return reply ? *reply : nlohmann::json{{"error", reply.error().text}};
    }

    // Calls the Acknowledge method of the condition: {statusCode}, or {error}.
    nlohmann::json acknowledge(std::string_view condition, std::string_view event_id,
                               std::string_view comment) {
        auto reply = peer_->request({{"op", "acknowledge"},
                                     {"conditionId", condition},
                                     {"eventId", event_id},
                                     {"comment", comment}});
        return reply ? *reply : nlohmann::json{{"error", reply.error().text}};
    }

    // The status code names of the items of one request of the service, as
    // node-opcua's class `type` made from `fields` (tests/opcua-peer), or
    // {error}.
    nlohmann::json item_results(std::string_view type, nlohmann::json fields) {
        auto reply =
            peer_->request({{"op", "service"}, {"type", type}, {"fields", std::move(fields)}});
        return reply ? (*reply)["results"] : nlohmann::json{{"error", reply.error().text}};
    }

  private:
    std::filesystem::path pki_;
    std::optional<opcua_peer::Peer> peer_;
};

}  // namespace mevra_opcua_server::testing
