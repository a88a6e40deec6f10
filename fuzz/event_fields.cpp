// The fields of an alarm event as a server sends them: the input is the
// binary encoding of an event field list (client handle, then the variants,
// any type, array or none), handed to the alarm source the way the client's
// notification callback does. Whatever the variants, the source gives a
// measurement that fills every announced channel with a value of its type,
// or an error with its text.

#include <open62541/types.h>
#include <open62541/types_generated.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/error.hpp"
#include "event_decoding.hpp"
#include "fuzz_support.hpp"
#include "lib_access.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_source_opcua/event_result.hpp"

namespace {

using vantic_core_job::FqComponentId;

// The decoded list, released once.
class FieldList {
  public:
    FieldList() { UA_EventFieldList_init(&list_); }
    ~FieldList() { UA_EventFieldList_clear(&list_); }
    FieldList(const FieldList&) = delete;
    FieldList& operator=(const FieldList&) = delete;

    bool decode(const std::uint8_t* data, std::size_t size) {
        // The library reads the buffer without writing it.
        const UA_ByteString bytes{size, const_cast<std::uint8_t*>(data)};  // NOLINT
        return UA_decodeBinary(&bytes, &list_, &UA_TYPES[UA_TYPES_EVENTFIELDLIST], nullptr) ==
               UA_STATUSCODE_GOOD;
    }

    // Copies of the variants, as the client's callback makes them.
    [[nodiscard]] std::vector<opcua_binding::Variant> values() const {
        std::vector<opcua_binding::Variant> values;
        values.reserve(list_.eventFieldsSize);
        for (std::size_t i = 0; i < list_.eventFieldsSize; ++i) {
            values.push_back(opcua_binding::detail::copy_into<opcua_binding::Variant>(
                list_.eventFields[i],  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
                UA_TYPES[UA_TYPES_VARIANT]));
        }
        return values;
    }

    [[nodiscard]] std::uint32_t client_handle() const noexcept { return list_.clientHandle; }

  private:
    UA_EventFieldList list_{};
};

void check_every_channel_filled(const vantic_core_job::Measurement& measurement,
                                std::uint32_t sensor_id) {
    const FqComponentId id{vantic_core_job::JobId(1),
                           *vantic_core_job::ComponentId::create("alarm")};
    const auto description = vantic_source_opcua::initial_data_description(id);
    const auto& channels = description.descriptions.at(id).descriptions;
    fuzz::check(measurement.fields.size() == channels.size(),
                "a measurement has exactly the announced channels");
    for (const auto& [field, channel] : channels) {
        const auto value = measurement.fields.find(field);
        fuzz::check(value != measurement.fields.end(), "every announced channel has a value",
                    channel.name);
        fuzz::check(value->second.has_value() && value->second->data_type() == channel.data_type,
                    "a channel's value has the announced type", channel.name);
    }
    const auto& sensor = measurement.fields.at(
        vantic_source_opcua::field_id(vantic_source_opcua::EventField::SensorId));
    fuzz::check(sensor.has_value() && *sensor == vantic_core_job::FieldValue::integer(sensor_id),
                "the measurement names the source's sensor");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FieldList list;
    if (!list.decode(data, size)) {
        return 0;
    }
    auto item = opcua_binding::detail::decode_event_fields(list.values());
    if (!item) {
        fuzz::check(!to_string(item.error()).empty(), "a refused event has a text");
    }
    bool acknowledged = false;  // each input is the first event of its condition
    const auto point = vantic_source_opcua::event_result_to_data_point(
        list.client_handle(), std::move(item), acknowledged);
    if (!point) {
        constexpr std::string_view prefix = "Connection problem to the OPC UA server: ";
        fuzz::check(point.error().starts_with(prefix) && point.error().size() > prefix.size(),
                    "an event turned down says why", point.error());
        return 0;
    }
    check_every_channel_filled(*point, list.client_handle());
    return 0;
}
