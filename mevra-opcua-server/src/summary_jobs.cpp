/*
 * Builds the job requests that read tag status summaries at a fixed interval and write them to OPC
 * UA nodes. The two create functions fill a SummaryNode with what sets their job apart, and
 * summary_job turns it and the shared settings into a source config, a sink config and a trigger.
 * A config that cannot be serialized, or an identifier that cannot become a node id, ends the
 * build with a TreeError and no request.
 */
#include "mevra_opcua_server/summary_jobs.hpp"

#include "mevra_opcua_server/component_configs.hpp"
#include "vantic_sink_opcua/node_identifier.hpp"
#include "vantic_source_mevra/config.hpp"

namespace mevra_opcua_server {

namespace {

// What differs between the sensor status summary and a tag status summary.
struct SummaryNode {
    std::vector<std::string> tags;
    std::string identifier;
    opcua_binding::NodeId parent;
    std::string browse_name;
    std::string display_name;
};

dvk_common::Result<vantic_core_job::JobRequest, TreeError> summary_job(
    const JobRequestSettings& settings, vantic_core_job::JobId job_id, SummaryNode summary) {
    // One separator goes into both the source config and the sink's array fields, so that the two
    // ends agree on it.
    const std::string separator = vantic_source_mevra::default_separator();
    auto source_config =
        tag_status_summary_config_yaml(vantic_source_mevra::TagStatusSummarySourceType{
            std::move(summary.tags), separator, settings.api});
    if (!source_config) {
        return dvk_common::unexpected(
            TreeError::serialization_failure(std::move(source_config).error()));
    }
    auto node = opcua_binding::node_id_string(kObjectNamespace, summary.identifier);
    if (!node) {
        return dvk_common::unexpected(TreeError::invalid_opcua_string(
            opcua_binding::StringError::null_in_string(std::move(node).error())));
    }
    vantic_sink_opcua::Config sink;
    sink.server = settings.server;
    sink.node = std::move(*node);
    sink.parent_node = std::move(summary.parent);
    sink.browse_name = std::move(summary.browse_name);
    sink.display_name = std::move(summary.display_name);
    sink.array_fields = summary_array_fields(separator);
    auto sink_config = sink_config_yaml(sink);
    if (!sink_config) {
        return dvk_common::unexpected(
            TreeError::serialization_failure(std::move(sink_config).error()));
    }
    // The interval is multiplied by 1000 to get milliseconds, so an update_interval of 5 triggers
    // the job every 5000 ms.
    return new_job_request(
        job_id, vantic_core_job::TriggerType::interval_millis(settings.update_interval * 1000),
        vantic_core_job::ComponentSpec{"tag_status_summary", std::move(*source_config),
                                       std::nullopt},
        vantic_core_job::ComponentSpec{"opcua_sink", std::move(*sink_config), std::nullopt});
}

}  // namespace

// The namespace is written into the pattern here, while ${} stays in it as a placeholder: with
// namespace 1 the pattern is ns=1;i=${}.
std::vector<vantic_sink_opcua::ArrayFieldConfig> summary_array_fields(std::string_view separator) {
    return {vantic_sink_opcua::ArrayFieldConfig{"sensors_", std::string(separator),
                                                "ns=" + std::to_string(kObjectNamespace) + ";i=${}",
                                                vantic_sink_opcua::SupportedDataType::NodeId}};
}

dvk_common::Result<vantic_core_job::JobRequest, TreeError> create_sensor_summary_job(
    const JobRequestSettings& settings, const std::vector<std::string>& tags,
    vantic_core_job::JobId job_id) {
    return summary_job(
        settings, job_id,
        SummaryNode{tags, "SensorStatusSummary", vantic_sink_opcua::default_parent_node(),
                    "SensorStatusSummary", "Sensor Status Summary"});
}

// The tag and the suffix are joined before to_pascal_case runs, so the identifier depends on the
// tag. The browse name is the same for each tag, and the folder given as parent tells the nodes
// apart when browsing.
dvk_common::Result<vantic_core_job::JobRequest, TreeError> create_tag_status_summary_job(
    const JobRequestSettings& settings, vantic_core_job::JobId job_id, const std::string& tag,
    const opcua_binding::NodeId& folder) {
    return summary_job(settings, job_id,
                       SummaryNode{{tag},
                                   vantic_sink_opcua::to_pascal_case(tag + "StatusSummary"),
                                   folder,
                                   "TagStatusSummary",
                                   tag});
}

}  // namespace mevra_opcua_server
