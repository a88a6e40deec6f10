#pragma once

// The records an alarm source hands its sinks, for tests: the description of
// its six fields and one data point per event.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/records.hpp"

namespace vantic_sink_mevra::testing {

using vantic_core_job::DataPoint;
using vantic_core_job::DataPointDescription;
using vantic_core_job::DataType;
using vantic_core_job::FieldId;
using vantic_core_job::FieldValue;
using vantic_core_job::FqComponentId;

inline FqComponentId component(std::int64_t job, const std::string& name) {
    return {vantic_core_job::JobId(job), *vantic_core_job::ComponentId::create(name)};
}

// The alarm source of the tests: component "alarms" of job 7.
inline FqComponentId alarm_source() {
    return component(7, "alarms");
}

enum AlarmField : std::int32_t { SensorId, Acknowledge, Active, Message, Comment, Time };

inline FieldId field_id(AlarmField field) {
    return FieldId(static_cast<std::int32_t>(field));
}

// The six fields in id order, under `source`.
inline DataPointDescription alarm_description(const FqComponentId& source = alarm_source()) {
    DataPointDescription description;
    const std::pair<const char*, DataType> fields[] = {
        {"sensor_id", DataType::Integer},      {"acknowledge", DataType::UnsignedInteger},
        {"active", DataType::UnsignedInteger}, {"message", DataType::String},
        {"comment", DataType::String},         {"time", DataType::Integer}};
    std::int32_t id = 0;
    for (const auto& [name, type] : fields) {
        description.insert_field(source, FieldId(id++), {name, type});
    }
    return description;
}

// The values of one event of an active alarm of `sensor`.
struct AlarmEvent {
    std::int64_t sensor = 2105;
    std::uint64_t acknowledge = 1;
    std::string comment = "Looked at it";
};

inline vantic_core_job::Measurement alarm_measurement(const AlarmEvent& event) {
    vantic_core_job::Measurement measurement;
    measurement.fields.insert_or_assign(field_id(SensorId), FieldValue::integer(event.sensor));
    measurement.fields.insert_or_assign(field_id(Acknowledge),
                                        FieldValue::unsigned_integer(event.acknowledge));
    measurement.fields.insert_or_assign(field_id(Active), FieldValue::unsigned_integer(1));
    measurement.fields.insert_or_assign(field_id(Message), FieldValue::string("Sensor down"));
    measurement.fields.insert_or_assign(field_id(Comment), FieldValue::string(event.comment));
    measurement.fields.insert_or_assign(field_id(Time), FieldValue::integer(1765800000));
    return measurement;
}

inline DataPoint alarm_point(const AlarmEvent& event = {},
                             const FqComponentId& source = alarm_source()) {
    DataPoint point;
    point.insert_measurement(source, alarm_measurement(event));
    return point;
}

// An alarm point with one field replaced (or, with nullopt, without value).
inline DataPoint alarm_point_with(AlarmField field, std::optional<FieldValue> value,
                                  const AlarmEvent& event = {}) {
    auto measurement = alarm_measurement(event);
    if (value) {
        measurement.fields.insert_or_assign(field_id(field), std::move(*value));
    } else {
        measurement.fields.insert_or_assign(
            field_id(field), dvk_common::unexpected(vantic_core_job::FieldError::NoValue));
    }
    DataPoint point;
    point.insert_measurement(alarm_source(), std::move(measurement));
    return point;
}

}  // namespace vantic_sink_mevra::testing
