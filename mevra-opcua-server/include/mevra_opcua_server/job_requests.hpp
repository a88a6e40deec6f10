#pragma once

// The job requests of the object nodes: for every tagged sensor, device and
// group a job that reads the object from the Mevra API into its node, and for
// every tagged sensor an acknowledgement job that watches the sensor's alarm
// condition and acknowledges the sensor on the Mevra server.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dvk_common/result.hpp"
#include "mevra_api/config.hpp"
#include "mevra_opcua_server/app_errors.hpp"
#include "mevra_opcua_server/job_ids.hpp"
#include "mevra_opcua_server/monitoring_tree.hpp"
#include "mevra_opcua_server/node_tree.hpp"
#include "vantic_core_job/job_request.hpp"
#include "vantic_sink_opcua/server_config.hpp"

namespace mevra_opcua_server {

// What the requests take from the settings.
struct JobRequestSettings {
    // The description of the program's own server (from the OPC UA
    // settings); every sink carries it, so that all share that server, and
    // its port is where the alarm sources connect.
    vantic_sink_opcua::ServerConfig server;
    // The API connection of the Mevra settings.
    mevra_api::ApiConfig api;
    // Seconds between two triggers of an object or summary job.
    std::uint64_t update_interval = 30;
};

// The alarm source's component id in every acknowledgement job.
inline constexpr std::string_view kAlarmComponent = "alarm";

using JobRequests = std::map<vantic_core_job::JobId, vantic_core_job::JobRequest>;

// One source and one sink.
[[nodiscard]] vantic_core_job::JobRequest new_job_request(vantic_core_job::JobId job_id,
                                                          vantic_core_job::TriggerType trigger,
                                                          vantic_core_job::ComponentSpec source,
                                                          vantic_core_job::ComponentSpec sink);

// The source of an object job; InvalidSourceType for kinds without one.
[[nodiscard]] dvk_common::Result<vantic_core_job::ComponentSpec, JobServiceError>
create_source_config(const MevraNodeKind& kind, const std::string& name, const MevraId& id,
                     const mevra_api::ApiConfig& api);

[[nodiscard]] dvk_common::Result<vantic_core_job::JobRequest, TreeError>
create_acknowledgement_job_request(const JobRequestSettings& settings,
                                   vantic_core_job::JobId job_id,
                                   const opcua_binding::NodeId& node_id, const MevraId& sensor_id);

// None for an untagged node or a kind without jobs; the object job, and for
// a sensor the acknowledgement job after it (left out, logged, when it cannot
// be made).
[[nodiscard]] dvk_common::Result<
    std::vector<std::pair<vantic_core_job::JobId, vantic_core_job::JobRequest>>, JobServiceError>
create_node_job_request(const OpcUaNode& node, const JobRequestSettings& settings);

// The requests of every node of the tree, in pre-order; a node that fails is
// logged and gives none. Of two requests with one job id the later one stays.
[[nodiscard]] JobRequests collect_job_requests(const OpcUaNode& tree,
                                               const JobRequestSettings& settings);

}  // namespace mevra_opcua_server
