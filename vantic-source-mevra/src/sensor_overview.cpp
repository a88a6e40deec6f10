/*
 * Reads one sensor and maps it to five fixed fields plus one Float field per channel, whose number
 * is the field id. Channels can differ from one reading to the next, so acquire_data compares each
 * sensor it reads with the channels kept in SensorDescriptionState and sets a flag there when they
 * differ. take_description_changed reads and clears that flag, and the new description is then
 * built from the same state. Copies of a source kind share the state through a shared_ptr, and its
 * lock guards the channels and the flag together.
 */
#include "vantic_source_mevra/sensor_overview.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "mevra_api/endpoints.hpp"
#include "vantic_source_mevra/acquisition.hpp"

namespace vantic_source_mevra {
namespace {

using vantic_core_job::DataType;
using vantic_core_job::FieldId;
using vantic_core_job::FieldValue;

// One row serves both the description (id, name, type) and the measurement (id, value), so the two
// cannot disagree about a fixed field.
struct FixedField {
    FieldId id;
    std::string_view name;
    DataType type;
    // A plain function pointer keeps the table constexpr; the lambdas given for it must capture
    // nothing.
    FieldValue (*value)(const mevra_api::SensorOverview& sensor);
};

constexpr std::string_view kChannelPrefix = "Channel ";

// Other parts refer to these fields by name, so the names are fixed.
constexpr std::array<FixedField, 5> fixed_fields = {{
    {FieldId(1000000), "status", DataType::UnsignedInteger,
     [](const mevra_api::SensorOverview& sensor) {
         return FieldValue::unsigned_integer(mevra_api::status_value(sensor.status));
     }},
    {FieldId(1000001), "status_display", DataType::String,
     [](const mevra_api::SensorOverview& sensor) {
         return FieldValue::string(std::string(mevra_api::status_name(sensor.status)));
     }},
    {FieldId(1000002), "name", DataType::String,
     [](const mevra_api::SensorOverview& sensor) { return FieldValue::string(sensor.name); }},
    {FieldId(1000003), "message", DataType::String,
     [](const mevra_api::SensorOverview& sensor) { return FieldValue::string(sensor.message); }},
    {FieldId(1000004), "sensor_kind", DataType::String,
     [](const mevra_api::SensorOverview& sensor) { return FieldValue::string(sensor.kind_name); }},
}};

}  // namespace

bool SensorDescriptionState::store_if_changed(const mevra_api::SensorOverview& sensor) {
    const std::lock_guard guard(lock_);
    // The first sensor counts as a change, since no channels are kept yet. Only channel numbers
    // and names are compared, so new readings alone change nothing.
    if (channels_ && describes(*channels_, sensor)) {
        return false;
    }
    channels_ = described_channels(sensor);
    // The flag stays set until take_changed, so several changes in between are reported once, with
    // the latest channels.
    changed_ = true;
    return true;
}

bool SensorDescriptionState::take_changed() {
    const std::lock_guard guard(lock_);
    return std::exchange(changed_, false);
}

vantic_core_job::MeasurementDescription SensorDescriptionState::description() const {
    const std::lock_guard guard(lock_);
    // Before the first sensor is stored the description is empty, without even the fixed fields.
    return channels_ ? description_of(*channels_) : vantic_core_job::MeasurementDescription{};
}

SensorOverviewSourceType make_sensor_overview_source(const SensorOverviewSourceRaw& raw) {
    // Each call makes a fresh state; copies of the returned kind then share it.
    return SensorOverviewSourceType{raw.sensor_id, std::make_shared<SensorDescriptionState>()};
}

namespace {

// Whether a later channel of the list has the same number: that one's field
// replaces this one's.
bool replaced_later(const std::vector<mevra_api::ChannelValue>& channels, std::size_t at) {
    // The index must be a valid one. For the last channel the range is empty and the answer is
    // false.
    return std::any_of(channels.begin() + static_cast<std::ptrdiff_t>(at) + 1, channels.end(),
                       [&](const auto& later) { return later.number == channels[at].number; });
}

// A template, so that a mutable list gives an iterator through which described_channels can rename
// an entry in place.
template <typename Channels>
auto find_number(Channels& channels, std::int32_t number) {
    return std::find_if(channels.begin(), channels.end(),
                        [number](const auto& channel) { return channel.number == number; });
}

}  // namespace

// The fields' order in the description follows the order their numbers are
// first met in the list (a map keeps the place of a key's first insertion):
// which of two fields of one name is found first, and so which one a
// setting or a node refers to, depends on it.
DescribedChannels described_channels(const mevra_api::SensorOverview& sensor) {
    DescribedChannels channels;
    channels.reserve(sensor.channels.size());
    for (const auto& channel : sensor.channels) {
        if (const auto known = find_number(channels, channel.number); known != channels.end()) {
            // The last name wins but the first place is kept: 1 "In", 2 "Out", 1 "Total" becomes 1
            // "Total", 2 "Out".
            known->name = channel.name;
        } else {
            channels.push_back({channel.number, channel.name});
        }
    }
    return channels;
}

vantic_core_job::MeasurementDescription description_of(const DescribedChannels& channels) {
    vantic_core_job::MeasurementDescription description;
    for (const auto& field : fixed_fields) {
        description.descriptions.insert_or_assign(
            field.id, vantic_core_job::FieldDescription{std::string(field.name), field.type});
    }
    // Channels go in after the fixed fields, so a channel numbered 1000002 would take over the
    // field "name". sensor_overview_values inserts in the same order, which keeps type and value
    // of an id in step.
    for (const auto& channel : channels) {
        description.descriptions.insert_or_assign(
            FieldId(channel.number),
            vantic_core_job::FieldDescription{std::string(kChannelPrefix) + channel.name,
                                              DataType::Float});
    }
    return description;
}

vantic_core_job::MeasurementDescription sensor_overview_description(
    const mevra_api::SensorOverview& sensor) {
    return description_of(described_channels(sensor));
}

// A field of a fixed field's number is always a channel's once a channel has
// that number (a fixed field is never Float), so equal channels mean equal
// descriptions and the other way round.
bool describes(const DescribedChannels& channels, const mevra_api::SensorOverview& sensor) {
    std::size_t matched = 0;
    for (std::size_t at = 0; at < sensor.channels.size(); ++at) {
        // Skips what described_channels would have overwritten: of 1 "In" and 1 "Total" only
        // "Total" is compared.
        if (replaced_later(sensor.channels, at)) {
            continue;
        }
        const auto& channel = sensor.channels[at];
        const auto found = find_number(channels, channel.number);
        if (found == channels.end() || found->name != channel.name) {
            return false;
        }
        ++matched;
    }
    // Catches channels that are gone: with 1 and 2 kept and only 1 in the sensor, the loop finds
    // no difference but ends with 1 match against 2. This relies on the kept numbers being
    // distinct.
    return matched == channels.size();
}

vantic_core_job::Measurement sensor_overview_values(const mevra_api::SensorOverview& sensor) {
    vantic_core_job::Measurement measurement;
    // An upper bound; repeated channel numbers fill fewer places.
    measurement.fields.reserve(fixed_fields.size() + sensor.channels.size());
    for (const auto& field : fixed_fields) {
        measurement.fields.insert_or_assign(field.id, field.value(sensor));
    }
    for (const auto& channel : sensor.channels) {
        measurement.fields.insert_or_assign(
            FieldId(channel.number),
            FieldValue::float_value(channel.last_measurement.display_value));
    }
    return measurement;
}

dvk_runtime::Task<vantic_core_job::MeasurementResult> acquire_data(SensorOverviewSourceType kind,
                                                                   mevra_api::V2Client client) {
    auto sensor = co_await mevra_api::get_sensor_overview(std::move(client), kind.sensor_id);
    if (!sensor) {
        co_return dvk_common::unexpected(
            vantic_source_mevra::error_message_unless_timeout(sensor.error()));
    }
    // Stored before the values are returned, so whoever handles them finds the flag already set. A
    // failed read has returned above and leaves the state as it was.
    kind.description_state->store_if_changed(*sensor);
    co_return sensor_overview_values(*sensor);
}

dvk_runtime::Task<DescriptionResult> measurement_description(SensorOverviewSourceType kind,
                                                             mevra_api::V2Client /*client*/) {
    co_return SourceKind<SensorOverviewSourceType>::current_description(kind);
}

bool take_description_changed(const SensorOverviewSourceType& kind) {
    // The kind is const but the state behind its pointer is not: this call clears the flag, and a
    // second one returns false until the channels change again.
    return kind.description_state->take_changed();
}

}  // namespace vantic_source_mevra
