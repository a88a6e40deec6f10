// Values from data points: the condition first, then every field's value.

#include <variant>

#include "dvk_tracing.hpp"
#include "opcua_binding/node_access.hpp"
#include "opcua_binding/server.hpp"
#include "vantic_sink_opcua/field_value.hpp"
#include "vantic_sink_opcua/sink.hpp"

namespace vantic_sink_opcua {

namespace {

namespace ua = opcua_binding;
namespace job = vantic_core_job;

void write_field(OpcUaSink& sink, ua::ServerLock& lock, const job::FqComponentId& source,
                 job::FieldId field, const job::FieldValue& value) {
    const FieldNode* node = find_field_node(sink, source, field);
    if (node == nullptr) {
        if (sink.unknown_fields.first_time(source, field)) {
            DVK_WARN(kSinkTarget, "Unknown field", {"source_id", job::to_string(source)},
                     {"field", job::to_string(field)}, {"value", job::to_debug_string(value)});
        }
        return;
    }
    // The write views the field's value: the data point outlives it.
    auto converted = field_value_to_write(value, array_config(sink, *node));
    if (!converted) {
        DVK_WARN(kSinkTarget, "String contained '\\0'", {"error", to_string(converted.error())});
        return;
    }
    auto written = std::visit(
        [&](const auto& lib_value) { return ua::write_value_from(lock, node->node_id, lib_value); },
        *converted);
    if (!written) {
        DVK_ERROR(kSinkTarget, "Could not write value to node",
                  {"source_id", job::to_string(source)}, {"field", job::to_string(field)},
                  {"value", job::to_debug_string(value)}, {"error", to_string(written.error())});
    }
}

// A field without a usable value must not go on reading as Good: its node
// keeps the last value with the status Bad until a value comes again.
void mark_field_bad(OpcUaSink& sink, ua::ServerLock& lock, const job::FqComponentId& source,
                    job::FieldId field) {
    const FieldNode* node = find_field_node(sink, source, field);
    if (node == nullptr) {
        return;
    }
    auto marked = ua::mark_value_status(lock, node->node_id, ua::StatusCode::Bad);
    if (!marked) {
        DVK_ERROR(kSinkTarget, "Could not write value to node",
                  {"source_id", job::to_string(source)}, {"field", job::to_string(field)},
                  {"error", to_string(marked.error())});
    }
}

// A source whose reading failed sent no values at all: its nodes keep their
// last value, marked as no longer updated, until a reading succeeds again;
// left as they were they would read as current and Good.
void mark_source_uncertain(OpcUaSink& sink, ua::ServerLock& lock,
                           const job::FqComponentId& source) {
    const auto place = field_source_place(sink, source);
    if (!place) {
        return;
    }
    for (const FieldNode& node : sink.field_nodes) {
        if (node.source != *place) {
            continue;
        }
        auto marked =
            ua::mark_value_status(lock, node.node_id, ua::StatusCode::Uncertainlastusablevalue);
        if (!marked) {
            DVK_WARN(kSinkTarget, "Failed to set Uncertain status for node",
                     {"error", to_string(marked.error())},
                     {"node_id", ua::to_string(node.node_id)});
        }
    }
}

}  // namespace

void handle_data_point_msg(OpcUaSink& sink, const job::DataPoint& data_point) {
    DVK_TRACE(kSinkTarget, "received DataPoint", {"dp", job::to_debug_string(data_point)});
    // One hold of the server's lock for the condition and all of the point's
    // values: taken once per value, the sinks of many jobs queue for it.
    ua::ServerLock lock = sink.server->lock();
    if (auto checked = check_condition(sink.managed_condition, lock, data_point, sink.clock);
        !checked) {
        if (sink.condition_check_failure.first_failure()) {
            DVK_WARN(kSinkTarget, "Failed to check condition",
                     {"error", to_string(checked.error())});
        }
    } else {
        sink.condition_check_failure.recovered();
    }
    for (const auto& [source, measurement] : data_point.measurements) {
        if (!measurement) {
            mark_source_uncertain(sink, lock, source);
            continue;
        }
        for (const auto& [field, value] : measurement->fields) {
            if (value) {
                write_field(sink, lock, source, field, *value);
            } else {
                mark_field_bad(sink, lock, source, field);
            }
        }
    }
}

}  // namespace vantic_sink_opcua
