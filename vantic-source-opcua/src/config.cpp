/*
 * Turns YAML text into an alarm source configuration, and a client configuration into an endpoint
 * text, debug texts and a hash. Reading runs in two passes over one parsed document: the first
 * takes the source's own keys and hands on the remaining ones, from which the second takes the
 * connection keys. The first step that fails ends the reading, and its error goes to the caller.
 */
#include "vantic_source_opcua/config.hpp"

#include <fmt/format.h>

#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_yaml/parse.hpp"
#include "dvk_yaml/read.hpp"
#include "opcua_binding/node_id_yaml.hpp"

namespace vantic_source_opcua {

std::string endpoint_authority(const ClientConfig& config) {
    // Any colon marks the address as IPv6, so it must not carry a port of its own. With port 4840,
    // "::1" becomes "[::1]:4840", "[::1]" keeps its single pair of brackets, and "plc" becomes
    // "plc:4840".
    const bool ipv6 =
        config.address.find(':') != std::string::npos && !config.address.starts_with('[');
    if (ipv6) {
        return fmt::format("[{}]:{}", config.address, config.port);
    }
    return fmt::format("{}:{}", config.address, config.port);
}

std::string to_debug_string(const ClientConfig& config) {
    return dvk_common::DebugStruct("ClientConfig")
        .field("address", dvk_common::debug_quoted(config.address))
        .field("port", std::to_string(config.port))
        .field("time_between_attempts", std::to_string(config.time_between_attempts))
        .field("max_connection_attempts", std::to_string(config.max_connection_attempts))
        .finish();
}

std::string to_debug_string(const OpcUaAlarmSourceConfig& config) {
    return dvk_common::DebugStruct("OpcUaAlarmSourceConfig")
        .field("client", to_debug_string(config.client))
        .field("condition_source", opcua_binding::to_debug_string(config.condition_source))
        .field("sensor_id", std::to_string(config.sensor_id))
        .finish();
}

dvk_yaml::Result<OpcUaAlarmSourceConfig> read_opcua_alarm_source_config(std::string_view text) {
    auto root = dvk_yaml::parse(text);
    if (!root) {
        return dvk_common::unexpected(std::move(root).error());
    }
    // The text sets neither time_between_attempts nor max_connection_attempts here, so both keep
    // what ClientConfig starts with.
    OpcUaAlarmSourceConfig config;
    auto rest = dvk_yaml::read_fields(
        *root, "struct OpcUaAlarmSourceConfig",
        {dvk_yaml::required_field("condition_source", config.condition_source,
                                  opcua_binding::read_node_id),
         dvk_yaml::required_field("sensor_id", config.sensor_id, dvk_yaml::read_u32)});
    if (!rest) {
        return dvk_common::unexpected(std::move(rest).error());
    }
    // The connection keys were set aside untyped, so they are read as YAML
    // resolves them: a quoted port is a text, a bare number no address.
    auto unused = dvk_yaml::read_fields(
        *rest, {dvk_yaml::required_field("address", config.client.address, dvk_yaml::read_string),
                dvk_yaml::required_field("port", config.client.port,
                                         dvk_yaml::read_resolved_int<std::uint16_t>)});
    if (!unused) {
        return dvk_common::unexpected(std::move(unused).error());
    }
    return config;
}

}  // namespace vantic_source_opcua

std::size_t std::hash<vantic_source_opcua::ClientConfig>::operator()(
    const vantic_source_opcua::ClientConfig& config) const noexcept {
    std::size_t seed = std::hash<std::string>{}(config.address);
    // The old seed enters each step through the shifts, so the order of the calls below is part of
    // the result. A field that takes no part in equality must stay out, since equal configurations
    // have to hash alike.
    const auto mix = [&seed](std::uint64_t value) {
        seed ^=
            std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6U) + (seed >> 2U);
    };
    mix(config.port);
    mix(config.time_between_attempts);
    mix(config.max_connection_attempts);
    return seed;
}
