#pragma once

// The gateway's OPC UA server, built as the gateway builds it (its access
// control and limits, here with unencrypted endpoints) with a small sensor
// tree whose sensors carry alarm conditions, reached through an in-process
// connection manager instead of TCP: the bytes of one input are what a client
// sends on one connection, and the chunks the server sends back are kept.
// The fuzz thread drives the server's event loop itself, so that everything
// an input sets off happens on it, in order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fuzz::opcua {

// The node ids of the tree, as the seeds name them (namespace 1, string ids).
inline constexpr std::uint16_t kNamespace = 1;
inline constexpr const char* kSiteFolder = "site";
// Sensor n (0, 1, 2) is "site/sensor-n", its value "site/sensor-n/value", its
// alarm "site/sensor-n/alarm": sensor 0's is active, sensor 1's active and
// acknowledged, sensor 2's reset.
inline constexpr int kSensors = 3;
[[nodiscard]] std::string sensor_node(int sensor);
[[nodiscard]] std::string value_node(int sensor);
[[nodiscard]] std::string alarm_node(int sensor);

// In the chunks of MSG and CLO messages, these stand for the secure channel
// and token the server gave the connection, which differ from connection to
// connection: the server counts them up.
inline constexpr std::uint32_t kChannelPlaceholder = 1;
inline constexpr std::uint32_t kTokenPlaceholder = 1;
// Likewise in the bodies of MSG chunks, for the n-th subscription made on the
// connection (n < kSubscriptionPlaceholders): the server counts its
// subscription ids up over all sessions.
inline constexpr std::uint32_t kSubscriptionPlaceholder = 0xf00d0000;
inline constexpr std::uint32_t kSubscriptionPlaceholders = 4;
// And this GUID, in namespace 1 as the server's are, for the authentication
// token of the last session made on the connection: the server draws its
// tokens at random.
inline constexpr std::uint32_t kSessionPlaceholder = 0xf00d5e55;
// And these 16 bytes, whose fifth is the sensor's number, for the EventId
// its alarm has when the chunk arrives: the server draws event ids at random.
[[nodiscard]] std::vector<std::uint8_t> event_placeholder(int sensor);

// One chunk, as its header frames it.
struct Chunk {
    std::string message_type;  // "HEL", "OPN", "MSG", "CLO", "ACK", "ERR", ...
    char chunk_type = 0;       // 'F' final, 'C' continued, 'A' aborted
    std::uint32_t request_id = 0;
    // For the first chunk of a MSG request: the numeric id of the body's
    // encoding in namespace 0, when the chunk names one.
    std::optional<std::uint32_t> body_type;
    std::span<const std::uint8_t> bytes;
};

// The complete chunks at the start of `bytes`; a last incomplete one is left out.
[[nodiscard]] std::vector<Chunk> split_chunks(std::span<const std::uint8_t> bytes);

struct Exchange {
    std::vector<std::vector<std::uint8_t>> replies;  // each chunk the server sent
    bool closed_by_server = false;
};

// Sends `input` on a new connection, then closes it as a client hanging up
// would, closes every session the server then has and lets the server finish
// what the closing leaves for later. After an input with a Call, the alarms
// are put back into their states; a server that still holds a subscription
// then is replaced by a fresh one. The first call builds the server.
[[nodiscard]] Exchange exchange(std::span<const std::uint8_t> input);

// What the server holds now of what clients make: its sessions and its
// subscriptions, those left behind by a session included.
struct Held {
    std::uint32_t sessions = 0;
    std::uint32_t subscriptions = 0;
};
[[nodiscard]] Held held();

}  // namespace fuzz::opcua
