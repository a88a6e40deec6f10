/*
 * Fills and queries data points and their descriptions, and renders both, with the messages they
 * carry, as debug text. Values and descriptions are keyed alike, by component id and then field
 * id, so a value's name and type are found under the same pair of ids in the description. The
 * to_debug_string overloads call one another from the outer record down to the single field.
 * Persistent data breaks that chain: a fixed text is printed in its place.
 */
#include "vantic_core_job/records.hpp"

#include <fmt/format.h>

#include <cmath>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"

namespace vantic_core_job {

using dvk_common::debug_bool;
using dvk_common::debug_float;
using dvk_common::debug_list;
using dvk_common::debug_map;
using dvk_common::debug_optional;
using dvk_common::debug_result;
using dvk_common::debug_tuple;
using dvk_common::DebugStruct;

namespace {

// Has a single signature, so debug_map can take it as the printer for both keys and values of a
// text map.
std::string quoted(const std::string& text) {
    return dvk_common::debug_quoted(text);
}

// Small integer types are promoted to int by std::to_string, so an eight-bit value prints as a
// number and not as a character.
template <class T>
std::string number(T value) {
    return std::to_string(value);
}

// Makes one function per type out of the overload set: debug_of<FieldId> can be passed as a
// callable, plain to_debug_string cannot. The call depends on T, so overloads defined further down
// are found through the argument's namespace.
template <class T>
std::string debug_of(const T& value) {
    return to_debug_string(value);
}

}  // namespace

Timestamp utc_now() {
    // The tick of system_clock differs between platforms, so the cast to nanoseconds is explicit.
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Prints date and time down to the second, then the shortest fraction of three, six or nine digits
// that loses nothing. A whole second gets no fraction.
std::string to_debug_string(Timestamp timestamp) {
    using namespace std::chrono;
    // floor rounds towards the past, where a plain cast would round towards zero. One second
    // before the epoch thus falls on 1969-12-31 with a time of day of 23:59:59, and the time of
    // day is never negative.
    const auto day = floor<days>(timestamp);
    const year_month_day date(day);
    const hh_mm_ss<nanoseconds> time(timestamp - day);
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                            static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                            time.hours().count(), time.minutes().count(), time.seconds().count());
    const auto nanos = time.subseconds().count();
    // Tested from coarse to fine: 250'000'000 gives ".250", 250'000 gives ".000250" and 1'500
    // gives ".000001500". Zero is divisible by everything, hence the extra check against it.
    if (nanos % 1'000'000 == 0 && nanos != 0) {
        text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1000 == 0 && nanos != 0) {
        text += fmt::format(".{:06}", nanos / 1000);
    } else if (nanos != 0) {
        text += fmt::format(".{:09}", nanos);
    }
    return text + "Z";
}

std::string to_debug_string(DataType type) {
    switch (type) {
        case DataType::Float:
            return "Float";
        case DataType::Integer:
            return "Integer";
        case DataType::UnsignedInteger:
            return "UnsignedInteger";
        case DataType::String:
            return "String";
    }
    // Reached only by a value outside the enumerators, which prints as its number. Without a
    // default branch, compilers can warn when a new enumerator is not handled.
    return number(static_cast<int>(type));
}

// Position i in names belongs to the value i, and names must hold at least count entries. With
// three names, 2 prints the last one, while 3 and -1 print as plain numbers, so unknown values
// stay readable instead of failing.
std::string open_enum_debug(std::int32_t value, const std::string_view* names, std::size_t count) {
    if (value >= 0 && static_cast<std::size_t>(value) < count) {
        return std::string(
            names[value]);  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
    }
    return number(value);
}

// Replaces the whole entry of the component, including fields that insert_field added before.
void DataPointDescription::insert(FqComponentId id, MeasurementDescription description) {
    descriptions.insert_or_assign(std::move(id), std::move(description));
}

void DataPointDescription::insert_field(const FqComponentId& id, FieldId field,
                                        FieldDescription description) {
    // The index operator creates an empty entry for a component not yet known, so fields can be
    // added one by one without calling insert first. A field id already present gets the new
    // description.
    descriptions[id].descriptions.insert_or_assign(field, std::move(description));
}

// Searches linearly, because the reference holds a component id and a field name, while the maps
// are keyed by the full id and the field id. The first match in iteration order wins. The ids are
// returned as copies, so they stay valid when the description changes later.
std::optional<std::pair<FqComponentId, FieldId>> DataPointDescription::find_field(
    const ComponentFieldRef& ref) const {
    for (const auto& [component, measurement] : descriptions) {
        if (component.component != ref.component) {
            continue;
        }
        // If the field is not found here the outer loop goes on, since the same component id can
        // occur again under another job.
        for (const auto& [field, description] : measurement.descriptions) {
            if (description.name == ref.field) {
                return std::pair{component, field};
            }
        }
    }
    return std::nullopt;
}

void DataPoint::insert_measurement(FqComponentId id, Measurement measurement) {
    // The data point carries the latest time of its measurements: after one at 10, another at 7
    // leaves it at 10. Replacing a measurement does not bring the time back down.
    timestamp = std::max(timestamp, measurement.timestamp);
    measurements.insert_or_assign(std::move(id), std::move(measurement));
}

void DataPoint::insert_error(FqComponentId id, MeasurementError error) {
    // Takes the place of a measurement already stored for the component. The timestamp of the data
    // point stays as it is.
    measurements.insert_or_assign(std::move(id), dvk_common::unexpected(std::move(error)));
}

// Returns null in four cases that the caller cannot tell apart: no entry for the component, an
// error as its entry, no such field, or an error as the field. Otherwise the pointer leads into
// this data point, so it must not be used after the entry is replaced or the data point is gone.
const FieldValue* DataPoint::field_value(const FqComponentId& id, FieldId field) const {
    auto entry = measurements.find(id);
    if (entry == measurements.end() || !entry->second) {
        return nullptr;
    }
    const auto& fields = entry->second->fields;
    auto value = fields.find(field);
    if (value == fields.end() || !value->second) {
        return nullptr;
    }
    return &*value->second;
}

std::string to_debug_string(const FieldDescription& description) {
    return DebugStruct("FieldDescription")
        .field("name", quoted(description.name))
        .field("data_type", to_debug_string(description.data_type))
        .finish();
}

std::string to_debug_string(const MeasurementDescription& description) {
    return DebugStruct("MeasurementDescription")
        .field("descriptions",
               debug_map(description.descriptions, debug_of<FieldId>, debug_of<FieldDescription>))
        .finish();
}

std::string to_debug_string(const DataPointDescription& description) {
    return DebugStruct("DataPointDescription")
        .field("descriptions", debug_map(description.descriptions, debug_of<FqComponentId>,
                                         debug_of<MeasurementDescription>))
        .field("new_channels", debug_list(description.new_channels, debug_of<NewChannelMessage>))
        .finish();
}

// The indexes passed to std::get must agree with data_type(): Float is alternative 0, Integer 1,
// UnsignedInteger 2 and String 3. If the two drift apart, std::get throws.
std::string to_debug_string(const FieldValue& value) {
    switch (value.data_type()) {
        case DataType::Float:
            return debug_tuple("Float", debug_float(std::get<0>(value.value)));
        case DataType::Integer:
            return debug_tuple("Integer", number(std::get<1>(value.value)));
        case DataType::UnsignedInteger:
            return debug_tuple("UnsignedInteger", number(std::get<2>(value.value)));
        case DataType::String:
            return debug_tuple("String", quoted(std::get<3>(value.value)));
    }
    return {};
}

std::string to_debug_string(FieldError error) {
    // Everything but NoValue prints as ValueOutOfBounds, so a further enumerator would need a
    // branch of its own.
    return error == FieldError::NoValue ? "NoValue" : "ValueOutOfBounds";
}

std::string to_debug_string(const Measurement& measurement) {
    return DebugStruct("Measurement")
        .field("timestamp", to_debug_string(measurement.timestamp))
        .field("fields", debug_map(measurement.fields, debug_of<FieldId>,
                                   [](const FieldResult& field) {
                                       // A field holds a value or an error, and debug_result needs
                                       // a printer for each; the lambda binds both into the single
                                       // callable that debug_map takes.
                                       return debug_result(field, debug_of<FieldValue>,
                                                           debug_of<FieldError>);
                                   }))
        .finish();
}

// Only a timeout is printed by kind alone. Any other kind appears as Other with its text.
std::string to_debug_string(const MeasurementError& error) {
    if (error.kind() == MeasurementError::Kind::Timeout) {
        return "Timeout";
    }
    return debug_tuple("Other", quoted(error.text()));
}

std::string to_debug_string(const DataPoint& data_point) {
    return DebugStruct("DataPoint")
        .field("timestamp", to_debug_string(data_point.timestamp))
        .field("measurements", debug_map(data_point.measurements, debug_of<FqComponentId>,
                                         [](const MeasurementResult& measurement) {
                                             // A component that failed stays in the output, with
                                             // its error where the measurement would be.
                                             return debug_result(measurement, debug_of<Measurement>,
                                                                 debug_of<MeasurementError>);
                                         }))
        .field("kiro_result", debug_optional(data_point.kiro_result, debug_of<KiroResult>))
        .finish();
}

std::string to_debug_string(const KiroResult& result) {
    // There is one overload per alternative and no generic fallback, so an alternative added to
    // the variant without a matching overload stops the build.
    struct Visitor {
        std::string operator()(const SensorResultMessage& m) const {
            return debug_tuple("Sensor", to_debug_string(m));
        }
        std::string operator()(const MetaResultMessage& m) const {
            return debug_tuple("Meta", to_debug_string(m));
        }
        std::string operator()(const CheckResultMessage& m) const {
            return debug_tuple("Check", to_debug_string(m));
        }
        std::string operator()(const PersistentData& /*content never shown*/) const {
            return debug_tuple("PersistentData", "<persistent data redacted>");
        }
        std::string operator()(const MetaProgressMessage& m) const {
            return debug_tuple("MetaProgress", to_debug_string(m));
        }
    };
    return std::visit(Visitor{}, result.value);
}

// The timestamp here is a plain number and prints as such, unlike that of Measurement, which is
// written as date and time.
std::string to_debug_string(const SensorResultMessage& message) {
    return DebugStruct("SensorResultMessage")
        .field("response", to_debug_string(message.response))
        .field("sensor_id", number(message.sensor_id))
        .field("message", quoted(message.message))
        .field("error_code", number(message.error_code))
        .field("channel", debug_list(message.channel, debug_of<ChannelInfo>))
        .field("change_notification", debug_bool(message.change_notification))
        .field("timestamp", number(message.timestamp))
        .finish();
}

std::string to_debug_string(const MetaResultMessage& message) {
    return DebugStruct("MetaResultMessage")
        .field("response", to_debug_string(message.response))
        .field("request_id", number(message.request_id))
        .field("sensor_id", number(message.sensor_id))
        .field("message", quoted(message.message))
        .field("entries", debug_list(message.entries, debug_of<MetaResultEntry>))
        .finish();
}

std::string to_debug_string(const MetaResultEntry& entry) {
    return DebugStruct("MetaResultEntry")
        .field("meta_data", debug_map(entry.meta_data, quoted, quoted))
        .field("meta_sensor_name", quoted(entry.meta_sensor_name))
        .finish();
}

std::string to_debug_string(const CheckResultMessage& message) {
    return DebugStruct("CheckResultMessage")
        .field("check_id", number(message.check_id))
        .field("success", debug_bool(message.success))
        .finish();
}

std::string to_debug_string(const MetaProgressMessage& message) {
    return DebugStruct("MetaProgressMessage")
        .field("request_id", number(message.request_id))
        .field("sensor_id", number(message.sensor_id))
        .field("percent", number(message.percent))
        .field("message", quoted(message.message))
        .finish();
}

std::string to_debug_string(const ChannelInfo& info) {
    return DebugStruct("ChannelInfo")
        .field("id", number(info.id))
        .field("kind", debug_optional(info.kind, debug_of<ChannelInfoKind>))
        .finish();
}

std::string to_debug_string(const ChannelInfoKind& kind) {
    switch (kind.value.index()) {
        case 0:
            return debug_tuple("AsInteger", number(std::get<0>(kind.value)));
        case 1:
            return debug_tuple("AsCounter", number(std::get<1>(kind.value)));
        // Meant for index 2. A variant left without a value by an exception lands here too, and
        // std::get then throws.
        default:
            return debug_tuple("AsFloat", debug_float(std::get<2>(kind.value)));
    }
}

// The warning and error limits are texts, not numbers, so they are quoted like the messages;
// factor is a floating value and goes through debug_float.
std::string to_debug_string(const NewChannelMessage& message) {
    return DebugStruct("NewChannelMessage")
        .field("sensor_id", number(message.sensor_id))
        .field("channel_id", number(message.channel_id))
        .field("name", quoted(message.name))
        .field("display", quoted(message.display))
        .field("value_mode", to_debug_string(message.value_mode))
        .field("unit_info", debug_optional(message.unit_info, debug_of<Unit>))
        .field("addable", debug_bool(message.addable))
        .field("show_in_chart", debug_bool(message.show_in_chart))
        .field("show_in_table", debug_bool(message.show_in_table))
        .field("decimal_mode", to_debug_string(message.decimal_mode))
        .field("decimal_digits", number(message.decimal_digits))
        .field("alert_limits", debug_bool(message.alert_limits))
        .field("limit_min_warning", quoted(message.limit_min_warning))
        .field("limit_max_warning", quoted(message.limit_max_warning))
        .field("limit_min_error", quoted(message.limit_min_error))
        .field("limit_max_error", quoted(message.limit_max_error))
        .field("limit_error_msg", quoted(message.limit_error_msg))
        .field("limit_warning_msg", quoted(message.limit_warning_msg))
        .field("value_lookup_name", quoted(message.value_lookup_name))
        .field("factor", debug_float(message.factor))
        .field("value_lookup_is_external", debug_bool(message.value_lookup_is_external))
        .finish();
}

// Prints all parts whatever the kind is, so custom_unit shows up even for kinds that do not use
// it.
std::string to_debug_string(const Unit& unit) {
    return DebugStruct("Unit")
        .field("kind", to_debug_string(unit.kind))
        .field("custom_unit", quoted(unit.custom_unit))
        .field("speed_size", to_debug_string(unit.speed_size))
        .field("speed_time", to_debug_string(unit.speed_time))
        .field("volume_size", to_debug_string(unit.volume_size))
        .finish();
}

// Lets log statements and stream-based test frameworks show the same text as to_debug_string.
std::ostream& operator<<(std::ostream& out, const DataPointDescription& description) {
    return out << to_debug_string(description);
}

std::ostream& operator<<(std::ostream& out, const DataPoint& data_point) {
    return out << to_debug_string(data_point);
}

}  // namespace vantic_core_job
