/*
 * Turns the exported nodes of the OPC UA tree into job requests, each with one source, one sink
 * and a trigger. collect_job_requests walks the tree and calls create_node_job_request, which
 * builds an interval job that reads the object from Mevra and writes to its node. A sensor also
 * gets an async job that carries an acknowledgement of its OPC UA alarm back to the Mevra API.
 * That job's id is derived from the first one's, and both refer to the same node id. A node that
 * fails is logged and does not stop the others.
 */
#include "mevra_opcua_server/job_requests.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "dvk_runtime/duration.hpp"
#include "dvk_tracing.hpp"
#include "mevra_api/status.hpp"
#include "mevra_opcua_server/component_configs.hpp"
#include "vantic_sink_opcua/managed_condition.hpp"

namespace mevra_opcua_server {

namespace {

constexpr std::string_view kTreeTarget = "mevra_opcua_server::job_service::tree::opcua";
constexpr std::string_view kRequestTarget =
    "mevra_opcua_server::job_service::tree::opcua::node::request";

// OPC UA severities run from 1 to 1000, so this is the middle of the scale.
constexpr std::uint16_t kAlarmSeverity = 500;

// The component type that a job request names, and the configuration key that carries the object's
// id. Both are plain strings and have to match what the source's factory expects.
struct SourceNames {
    std::string_view component_type;
    std::string_view id_key;
};

// Null means that the kind has no source. create_node_job_request uses this as a filter, so adding
// a case here also makes nodes of that kind eligible for export. The result points to static data
// and stays valid.
const SourceNames* source_names(MevraNodeKind::Tag kind) {
    static constexpr SourceNames kSensor{"sensor_overview", "sensor_id"};
    static constexpr SourceNames kDevice{"device_overview", "device_id"};
    static constexpr SourceNames kGroup{"group_overview", "group_id"};
    switch (kind) {
        case MevraNodeKind::Tag::Sensor:
            return &kSensor;
        case MevraNodeKind::Tag::Device:
            return &kDevice;
        case MevraNodeKind::Tag::Group:
            return &kGroup;
        default:
            return nullptr;
    }
}

// The interval is set in seconds: 60 becomes 60000 milliseconds.
vantic_core_job::TriggerType update_trigger(const JobRequestSettings& settings) {
    return vantic_core_job::TriggerType::interval_millis(settings.update_interval * 1000);
}

// An acknowledgement's tries may go on for as long as its alarm waits for
// it: one that Mevra takes later finds the alarm raised again. The longest
// intervals the settings take give the longest time the milliseconds hold.
std::chrono::milliseconds acknowledgement_in_flight(const JobRequestSettings& settings) {
    const auto interval = dvk_runtime::Duration::from_secs(settings.update_interval);
    dvk_runtime::Duration intervals;
    // Multiplies by repeated addition: if kAcknowledgementGracePoints were 3, an interval of 60
    // seconds would add up to 180 seconds.
    for (std::uint32_t point = 0; point < vantic_sink_opcua::kAcknowledgementGracePoints; ++point) {
        intervals = intervals + interval;
    }
    // The unsigned count can exceed what the signed milliseconds type holds. Capping it first
    // keeps the cast below from turning a huge interval into a negative time.
    const auto millis = std::min<std::uint64_t>(
        intervals.as_millis_saturating(),
        static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()));
    // With short update intervals the sum can fall below kAcknowledgementGrace, which therefore
    // serves as the lower limit.
    return std::max<std::chrono::milliseconds>(
        vantic_sink_opcua::kAcknowledgementGrace,
        std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
}

// The alarm of a sensor's sink, on the fields of its source `component`.
vantic_sink_opcua::AlarmConfig sensor_alarm(const vantic_core_job::ComponentId& component) {
    // Both field references use the id of the source in the same job; with a different id the
    // alarm would refer to a component that the job does not have. The conditions are status names
    // as text, to go with the observed field `status_display`.
    return vantic_sink_opcua::AlarmConfig{
        .observe = {component, "status_display"},
        .condition = std::string(mevra_api::status_name(mevra_api::ObjectStatus::Down)),
        .acknowledged_condition =
            std::string(mevra_api::status_name(mevra_api::ObjectStatus::DownAcknowledged)),
        .severity = kAlarmSeverity,
        .message = vantic_sink_opcua::MessageSource::ref({component, "message"}),
    };
}

}  // namespace

vantic_core_job::JobRequest new_job_request(vantic_core_job::JobId job_id,
                                            vantic_core_job::TriggerType trigger,
                                            vantic_core_job::ComponentSpec source,
                                            vantic_core_job::ComponentSpec sink) {
    // The specs are moved in with push_back because a braced list would copy them.
    vantic_core_job::JobRequest request{job_id, trigger, {}, {}};
    request.sources.push_back(std::move(source));
    request.sinks.push_back(std::move(sink));
    return request;
}

// The component id is made from the object's name and is always set on success;
// create_node_job_request relies on that when it dereferences the id for the alarm.
dvk_common::Result<vantic_core_job::ComponentSpec, JobServiceError> create_source_config(
    const MevraNodeKind& kind, const std::string& name, const MevraId& id,
    const mevra_api::ApiConfig& api) {
    const SourceNames* names = source_names(kind.tag());
    if (names == nullptr) {
        return dvk_common::unexpected(JobServiceError::invalid_source_type(to_debug_string(kind)));
    }
    auto config = object_source_config_yaml(api, names->id_key, id);
    if (!config) {
        return dvk_common::unexpected(JobServiceError::could_not_serialize_api_config());
    }
    return vantic_core_job::ComponentSpec{std::string(names->component_type), std::move(*config),
                                          vantic_core_job::sanitize_component_id(name)};
}

// The source is given the port of the same server configuration that the object sinks use,
// together with the sensor's node id. The sink's configuration names the source by the `alarm` id,
// so the id in the source's spec must be that same value.
dvk_common::Result<vantic_core_job::JobRequest, TreeError> create_acknowledgement_job_request(
    const JobRequestSettings& settings, vantic_core_job::JobId job_id,
    const opcua_binding::NodeId& node_id, const MevraId& sensor_id) {
    const vantic_core_job::ComponentId alarm =
        vantic_core_job::sanitize_component_id(kAlarmComponent);
    auto source_config = alarm_source_config_yaml(settings.server.port, sensor_id, node_id);
    if (!source_config) {
        return dvk_common::unexpected(
            TreeError::serialization_failure(std::move(source_config).error()));
    }
    auto sink_config =
        ack_sink_config_yaml(sensor_id, alarm, settings.api, acknowledgement_in_flight(settings));
    if (!sink_config) {
        return dvk_common::unexpected(
            TreeError::serialization_failure(std::move(sink_config).error()));
    }
    return new_job_request(
        job_id, vantic_core_job::TriggerType::async(),
        vantic_core_job::ComponentSpec{"opcua_alarm_source", std::move(*source_config), alarm},
        vantic_core_job::ComponentSpec{"mevra_api_ack_sink", std::move(*sink_config),
                                       std::nullopt});
}

dvk_common::Result<std::vector<std::pair<vantic_core_job::JobId, vantic_core_job::JobRequest>>,
                   JobServiceError>
create_node_job_request(const OpcUaNode& node, const JobRequestSettings& settings) {
    std::vector<std::pair<vantic_core_job::JobId, vantic_core_job::JobRequest>> requests;
    // Not an error: the caller gets an empty list for a node that is not marked or whose kind has
    // no source.
    if (!node.marked_for_export || source_names(node.kind.tag()) == nullptr) {
        return requests;
    }
    auto source = create_source_config(node.kind, node.name, node.id, settings.api);
    if (!source) {
        return dvk_common::unexpected(std::move(source).error());
    }
    // Job ids are computed from the numeric object id, so an id without a number cannot have a
    // job.
    const std::int32_t* number = node.id.as_number();
    if (number == nullptr) {
        return dvk_common::unexpected(JobServiceError::cannot_convert_mevra_id_to_job_id());
    }
    const vantic_core_job::JobId job_id = object_job_id(*number);
    const bool sensor = node.kind.tag() == MevraNodeKind::Tag::Sensor;

    vantic_sink_opcua::Config sink;
    sink.server = settings.server;
    sink.node = node.node_id.id;
    sink.parent_node = node.parent_id.id;
    sink.browse_name = node.browse_name.text;
    sink.display_name = node.display_name.text;
    if (sensor) {
        sink.subfolder = vantic_sink_opcua::SubFolderConfig{"Channel ", "Channels", "Channels"};
        // Refers into `source`, which is moved into the request further down; the alarm has to be
        // built before that.
        const vantic_core_job::ComponentId& component = *source->id;
        // An id that does not validate costs only the alarm. The sensor's job is still created.
        if (auto valid = vantic_core_job::validate_component_id(component.text()); valid) {
            sink.alarm = sensor_alarm(component);
        } else {
            DVK_ERROR(kRequestTarget, "Could not parse component id",
                      {"error", to_string(valid.error())});
        }
    }
    auto sink_config = sink_config_yaml(sink);
    if (!sink_config) {
        return dvk_common::unexpected(
            JobServiceError::failed_to_serialize_opcua_config(std::move(sink_config).error()));
    }
    requests.emplace_back(
        job_id, new_job_request(job_id, update_trigger(settings), std::move(*source),
                                vantic_core_job::ComponentSpec{
                                    "opcua_sink", std::move(*sink_config), std::nullopt}));
    // A failure here is logged and leaves the sensor's own request in the list, so its values are
    // exported even without the acknowledgement job.
    if (sensor) {
        const vantic_core_job::JobId ack_id = acknowledge_job_id(job_id);
        auto ack = create_acknowledgement_job_request(settings, ack_id, node.node_id.id, node.id);
        if (ack) {
            requests.emplace_back(ack_id, std::move(*ack));
        } else {
            DVK_ERROR(kRequestTarget, "Could not create acknowledgement job",
                      {"error", to_string(ack.error())});
        }
    }
    return requests;
}

// A node whose request fails is absent from the result. The tag check then treats its running job
// like that of an object that lost its tag, and deletes it.
JobRequests collect_job_requests(const OpcUaNode& tree, const JobRequestSettings& settings) {
    JobRequests requests;
    for_each_node(tree, [&](const OpcUaNode& node) {
        auto made = create_node_job_request(node, settings);
        if (!made) {
            DVK_ERROR(kTreeTarget, "Could not create job request",
                      {"error", to_string(made.error())});
            return;
        }
        // Visiting in pre-order and assigning keeps, of equal ids, the later one.
        for (auto& [job_id, request] : *made) {
            requests.insert_or_assign(job_id, std::move(request));
        }
    });
    return requests;
}

}  // namespace mevra_opcua_server
