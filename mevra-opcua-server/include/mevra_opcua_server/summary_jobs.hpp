#pragma once

// The job requests of the status summaries: one sensor status summary over
// all configured tags in the Objects folder, and one tag status summary per
// tag in the folder TagStatusSummary. The sensor ids that a summary lists are
// published as arrays of the node ids that the sensors' own nodes get with
// the default node-id template.

#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/result.hpp"
#include "mevra_opcua_server/app_errors.hpp"
#include "mevra_opcua_server/job_requests.hpp"
#include "opcua_binding/node_id.hpp"
#include "vantic_core_job/job_request.hpp"
#include "vantic_sink_opcua/config.hpp"

namespace mevra_opcua_server {

// One entry: the fields "sensors_..." split at `separator` into ns=1;i=<id>.
[[nodiscard]] std::vector<vantic_sink_opcua::ArrayFieldConfig> summary_array_fields(
    std::string_view separator);

// The summary over all `tags` (an empty list when none are configured).
[[nodiscard]] dvk_common::Result<vantic_core_job::JobRequest, TreeError> create_sensor_summary_job(
    const JobRequestSettings& settings, const std::vector<std::string>& tags,
    vantic_core_job::JobId job_id);

// The summary of one tag, below the folder `folder`.
[[nodiscard]] dvk_common::Result<vantic_core_job::JobRequest, TreeError>
create_tag_status_summary_job(const JobRequestSettings& settings, vantic_core_job::JobId job_id,
                              const std::string& tag, const opcua_binding::NodeId& folder);

}  // namespace mevra_opcua_server
