#pragma once

// The requests the program makes to the Mevra API and what it makes of the
// answers. Every operation keeps a copy of the client, so the caller's may go.

#include <concepts>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/error.hpp"
#include "mevra_api/records.hpp"

namespace mevra_api {

// Why a channel id gives no channel number.
struct ChannelIdError {
    enum class Kind { NoSeparator, NotAnInteger };
    Kind kind;
    std::string id;

    friend bool operator==(const ChannelIdError&, const ChannelIdError&) = default;
};
std::string to_string(const ChannelIdError& error);

// The number after the last "." of a channel id, a 32-bit signed decimal.
dvk_common::Result<std::int32_t, ChannelIdError> parse_channel_id(std::string_view id);

// basic.tags contains "a" or basic.tags contains "b"; InvalidRequestFilter for
// a tag holding a double quote or a backslash, which the filter language
// would read as part of its syntax.
dvk_common::Result<std::string, ApiError> tags_filter(const std::vector<std::string>& tags);
// descendants id in ["10", "20"]; InvalidRequestFilter as above.
dvk_common::Result<std::string, ApiError> descendants_filter(const std::vector<std::string>& ids);

// The joins of a reply with what the program keeps of it.
SensorOverview sensor_overview_from_raw(NewSensorOverview sensor, std::vector<NewChannelInfo> data);
DeviceOverview device_overview_from_raw(NewDeviceOverview device);
GroupOverview group_overview_from_raw(NewGroupOverview group);
// The channels that have a last measurement and a readable number, in order.
std::vector<ChannelValue> filter_channels(std::vector<NewChannelInfo> data);

using dvk_runtime::Task;

Task<dvk_common::Result<std::vector<ObjectOverview>, ApiError>> get_objects_by_tag(V2Client client,
                                                                                   std::string tag);
Task<dvk_common::Result<std::vector<NewSensorOverview>, ApiError>> get_sensors_by_tags(
    V2Client client, const std::vector<std::string>& tags);

// The objects and sensors below the objects with the given ids; no ids give an
// empty list without a request.
Task<dvk_common::Result<std::vector<ObjectOverview>, ApiError>> get_descendant_objects_of(
    V2Client client, std::vector<std::string> ids);
Task<dvk_common::Result<std::vector<NewSensorOverview>, ApiError>> get_descendant_sensors_of(
    V2Client client, std::vector<std::string> ids);

template <class T>
concept WithId = requires(const T& object) {
    { object.id } -> std::convertible_to<std::string>;
};

template <WithId T>
std::vector<std::string> ids_of(const std::vector<T>& objects) {
    std::vector<std::string> ids;
    ids.reserve(objects.size());
    for (const auto& object : objects) {
        ids.push_back(object.id);
    }
    return ids;
}

// The same for a list of objects, each with an `id` text.
template <WithId T>
Task<dvk_common::Result<std::vector<ObjectOverview>, ApiError>> get_descendant_objects(
    V2Client client, const std::vector<T>& objects) {
    return get_descendant_objects_of(std::move(client), ids_of(objects));
}
template <WithId T>
Task<dvk_common::Result<std::vector<NewSensorOverview>, ApiError>> get_descendant_sensors(
    V2Client client, const std::vector<T>& objects) {
    return get_descendant_sensors_of(std::move(client), ids_of(objects));
}

// One SensorOverview per sensor, in order; the first error ends it all.
Task<dvk_common::Result<std::vector<SensorOverview>, ApiError>> get_sensor_overviews(
    V2Client client, std::vector<NewSensorOverview> sensors);
Task<dvk_common::Result<SensorOverview, ApiError>> get_sensor_overview(V2Client client,
                                                                       std::uint32_t id);
// The same without its ERROR line, for a caller that tells the failure itself.
Task<dvk_common::Result<SensorOverview, ApiError>> read_sensor_overview(V2Client client,
                                                                        std::uint32_t id);
Task<dvk_common::Result<DeviceOverview, ApiError>> get_device_overview(V2Client client,
                                                                       std::uint32_t id);
Task<dvk_common::Result<GroupOverview, ApiError>> get_group_overview(V2Client client,
                                                                     std::uint32_t id);
Task<dvk_common::Result<void, ApiError>> acknowledge_sensor(V2Client client, std::uint32_t id,
                                                            std::uint64_t duration,
                                                            std::string message);

}  // namespace mevra_api
