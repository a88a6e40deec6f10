#pragma once

// The configuration of an alarm source: the OPC UA server its shared client
// connection goes to, the alarm condition's source node and the Mevra sensor
// the alarm stands for. One YAML mapping holds all keys at its top level.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dvk_yaml/error.hpp"
#include "opcua_binding/node_id.hpp"

namespace vantic_source_opcua {

// The server a client connection goes to, and the key under which the pool
// shares connections: equal over all four fields (the address as exact text).
struct ClientConfig {
    std::string address;
    std::uint16_t port = 0;
    // Milliseconds; the n-th failed attempt is followed by a pause of n of them.
    std::uint64_t time_between_attempts = 1000;
    std::uint64_t max_connection_attempts = 3;

    friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// Host and port as the binding's connect wants them: 127.0.0.1:4840; an IPv6
// address in brackets ([::1]:4840), so that its colons do not read as the port's.
[[nodiscard]] std::string endpoint_authority(const ClientConfig& config);

// ClientConfig { address: "127.0.0.1", port: 4840, time_between_attempts: 1000,
// max_connection_attempts: 3 }.
[[nodiscard]] std::string to_debug_string(const ClientConfig& config);

struct OpcUaAlarmSourceConfig {
    ClientConfig client;
    opcua_binding::NodeId condition_source;
    std::uint32_t sensor_id = 0;
};

[[nodiscard]] std::string to_debug_string(const OpcUaAlarmSourceConfig& config);

// Reads the keys `condition_source` and `sensor_id` where they stand, then
// `address` and `port` from what is left; every other key is ignored. The
// attempts and their pause unit are always 3 and 1000 ms. The first fault
// ends the reading with the YAML reader's error.
[[nodiscard]] dvk_yaml::Result<OpcUaAlarmSourceConfig> read_opcua_alarm_source_config(
    std::string_view text);

}  // namespace vantic_source_opcua

template <>
struct std::hash<vantic_source_opcua::ClientConfig> {
    std::size_t operator()(const vantic_source_opcua::ClientConfig& config) const noexcept;
};
