#pragma once

// The YAML configuration texts that the application writes into job
// requests, for the factories of the sources and sinks to read. Every text is
// one mapping made by the YAML writer, so that each value, whatever
// characters it holds, reads back unchanged.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "dvk_yaml/error.hpp"
#include "mevra_api/config.hpp"
#include "mevra_opcua_server/monitoring_tree.hpp"
#include "opcua_binding/node_id.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_sink_opcua/config.hpp"
#include "vantic_source_mevra/config.hpp"

namespace mevra_opcua_server {

// The host name through which the alarm source reaches the program's own server.
inline constexpr std::string_view kLoopbackHost = "localhost";

// "address", "api_key", "allow_invalid_certificates".
[[nodiscard]] dvk_yaml::Result<std::string> api_config_yaml(const mevra_api::ApiConfig& api);

// The configuration of an opcua_sink, keys in the sink's order.
[[nodiscard]] dvk_yaml::Result<std::string> sink_config_yaml(
    const vantic_sink_opcua::Config& config);

// A sensor_overview, device_overview or group_overview source: the API
// connection and `id_key` ("sensor_id", "device_id", "group_id") with the id.
[[nodiscard]] dvk_yaml::Result<std::string> object_source_config_yaml(
    const mevra_api::ApiConfig& api, std::string_view id_key, const MevraId& id);

// An opcua_alarm_source watching the condition of `node` on the own server at `port`.
[[nodiscard]] dvk_yaml::Result<std::string> alarm_source_config_yaml(
    std::uint16_t port, const MevraId& sensor_id, const opcua_binding::NodeId& node);

// A mevra_api_ack_sink acknowledging `sensor_id` with the comment and the
// acknowledgement flag of the alarm source `alarm`, each acknowledgement on
// its way for at most `in_flight` from the time of its event; no
// "ack_duration".
[[nodiscard]] dvk_yaml::Result<std::string> ack_sink_config_yaml(
    const MevraId& sensor_id, const vantic_core_job::ComponentId& alarm,
    const mevra_api::ApiConfig& api, std::chrono::milliseconds in_flight);

// A tag_status_summary source: the API connection, "tags", "separator".
[[nodiscard]] dvk_yaml::Result<std::string> tag_status_summary_config_yaml(
    const vantic_source_mevra::TagStatusSummarySourceType& config);

}  // namespace mevra_opcua_server
