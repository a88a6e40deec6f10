/*
 * Describes the data fields of an alarm source and turns each event into one measurement with
 * those fields. One table gives the names and types for the description, while the conversion
 * picks the value type itself, so the two must agree field by field. The caller owns the
 * acknowledged flag and passes the same one with each event, as it links an event to the one
 * before.
 */
#include "vantic_source_opcua/event_result.hpp"

#include <array>
#include <utility>

#include "opcua_binding/date_time.hpp"
#include "opcua_binding/strings.hpp"

namespace vantic_source_opcua {
namespace {

using vantic_core_job::DataType;
using vantic_core_job::FieldValue;

struct Channel {
    std::string_view name;
    DataType type;
};

// The position of a row is the numeric value of its EventField, and also the field id, so rows and
// enumerators must keep the same order.
constexpr std::array<Channel, static_cast<std::size_t>(EventField::kind_count)> channels = {{
    {"sensor_id", DataType::Integer},
    {"acknowledge", DataType::UnsignedInteger},
    {"active", DataType::UnsignedInteger},
    {"message", DataType::String},
    {"comment", DataType::String},
    {"time", DataType::Integer},
}};

const Channel& channel(EventField field) {
    // A value outside the table makes at() throw, which ends the program when the call comes from
    // the noexcept to_string.
    return channels.at(static_cast<std::size_t>(field));
}

std::uint64_t flag(const std::optional<bool>& value) {
    return value.value_or(false) ? 1U : 0U;
}

}  // namespace

std::string_view to_string(EventField field) noexcept {
    return channel(field).name;
}

vantic_core_job::FieldId field_id(EventField field) noexcept {
    return vantic_core_job::FieldId(static_cast<std::int32_t>(field));
}

vantic_core_job::DataPointDescription initial_data_description(
    const vantic_core_job::FqComponentId& id) {
    vantic_core_job::DataPointDescription description;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        const auto field = static_cast<EventField>(i);
        description.insert_field(id, field_id(field),
                                 {std::string(channel(field).name), channel(field).type});
    }
    return description;
}

dvk_common::Result<vantic_core_job::Measurement, std::string> event_result_to_data_point(
    std::uint32_t sensor_id, opcua_binding::EventItem item, bool& acknowledged) {
    if (!item) {
        // A connection problem forgets the last state, so an event that arrives acknowledged
        // afterwards reports 1 again.
        acknowledged = false;
        return dvk_common::unexpected("Connection problem to the OPC UA server: " +
                                      to_string(item.error()));
    }
    opcua_binding::EventResult& event = *item;
    vantic_core_job::Measurement measurement;
    auto& fields = measurement.fields;
    fields.emplace(field_id(EventField::SensorId), FieldValue::integer(sensor_id));
    // Stores the new state and gets the old one in a single step, so that the field below is 1
    // only on the change to acknowledged. Starting from false, the states true, true, false, true
    // give 1, 0, 0, 1; a missing value counts as false.
    const bool acknowledged_before =
        std::exchange(acknowledged, event.acknowledged.value.value_or(false));
    fields.emplace(field_id(EventField::Acknowledge),
                   FieldValue::unsigned_integer(acknowledged && !acknowledged_before ? 1U : 0U));
    fields.emplace(field_id(EventField::Active),
                   FieldValue::unsigned_integer(flag(event.active.value)));
    fields.emplace(field_id(EventField::Message),
                   FieldValue::string(std::string(ua_string_as_str(event.message.value))));
    fields.emplace(field_id(EventField::Comment),
                   FieldValue::string(std::string(ua_string_as_str(event.comment.value))));
    // Whole seconds of a UTC date-time are already floored towards the past.
    const opcua_binding::UtcDateTime time = take_event_field_value(std::move(event.time));
    fields.emplace(field_id(EventField::Time), FieldValue::integer(time.seconds));
    return measurement;
}

}  // namespace vantic_source_opcua
