#pragma once

// The records of the Mevra API replies and what the program keeps of them.
// Plain values with single owners; field names are the JSON keys.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "mevra_api/status.hpp"

namespace mevra_api {

// One element of an object's path.
struct ReferencedObject {
    std::string id;
    ObjectKind type = ObjectKind::Root;
    std::string name;
    std::string href;

    friend bool operator==(const ReferencedObject&, const ReferencedObject&) = default;
};

// One entry of a page of the objects list, as it arrives.
struct ObjectOverviewTmp {
    std::string id;
    std::string name;
    std::string type;
    std::vector<ReferencedObject> path;

    friend bool operator==(const ObjectOverviewTmp&, const ObjectOverviewTmp&) = default;
};

// What the program keeps of one entry of the objects list.
struct ObjectOverview {
    std::string id;
    std::string name;
    std::vector<ReferencedObject> path;
    ReferencedObject reference;  // the object itself, with an empty href

    friend bool operator==(const ObjectOverview&, const ObjectOverview&) = default;
};

struct NewSensorOverview {
    std::string id;
    std::string name;
    ObjectStatus status = ObjectStatus::None;
    std::optional<std::string> message;
    std::string kind_name;
    std::vector<ReferencedObject> path;
    std::string href;
    ObjectKind type_ = ObjectKind::Sensor;

    friend bool operator==(const NewSensorOverview&, const NewSensorOverview&) = default;
};

struct NewDeviceOverview {
    std::string id;
    std::string name;
    ObjectStatus status = ObjectStatus::None;
    std::vector<ReferencedObject> path;
    std::string href;
    ObjectKind type_ = ObjectKind::Device;

    friend bool operator==(const NewDeviceOverview&, const NewDeviceOverview&) = default;
};

struct NewGroupOverview {
    std::string id;
    ObjectKind kind = ObjectKind::Group;
    std::string name;
    ObjectStatus status = ObjectStatus::None;
    std::vector<ReferencedObject> path;
    std::string href;
    ObjectKind type_ = ObjectKind::Group;

    friend bool operator==(const NewGroupOverview&, const NewGroupOverview&) = default;
};

struct NewChannelRaw {
    std::string id;  // the sensor's id, a "." and the channel number
    std::string name;

    friend bool operator==(const NewChannelRaw&, const NewChannelRaw&) = default;
};

// A present last measurement; an absent value or display value reads as 0.0.
struct LastMeasurement {
    double value = 0.0;
    double display_value = 0.0;

    friend bool operator==(const LastMeasurement&, const LastMeasurement&) = default;
};

// One element of the data reply of a sensor.
struct NewChannelInfo {
    NewChannelRaw channel;
    std::optional<LastMeasurement> last_measurement;

    friend bool operator==(const NewChannelInfo&, const NewChannelInfo&) = default;
};

struct Version {
    std::string application_server_version;
    std::string mevra_release_channel;
    std::string mevra_version;

    friend bool operator==(const Version&, const Version&) = default;
};
// "Mevra Application Server Version: X, Mevra Version: Ychannel"
std::string to_string(const Version& version);

// Counts of sensors by status, filled by the tag status summary source.
struct SensorStatusSummary {
    std::uint32_t total = 0;
    std::uint32_t down = 0;
    std::uint32_t down_acknowledged = 0;
    std::uint32_t down_partial = 0;
    std::uint32_t collecting = 0;
    std::uint32_t none = 0;
    std::uint32_t paused_by_dependency = 0;
    std::uint32_t paused_by_license = 0;
    std::uint32_t paused_by_parent = 0;
    std::uint32_t paused_by_schedule = 0;
    std::uint32_t paused_by_user = 0;
    std::uint32_t paused_by_user_until = 0;
    std::uint32_t probe_disconnected = 0;
    std::uint32_t unknown = 0;
    std::uint32_t unusual = 0;
    std::uint32_t up = 0;
    std::uint32_t warning = 0;

    friend bool operator==(const SensorStatusSummary&, const SensorStatusSummary&) = default;
};
std::string to_debug_string(const SensorStatusSummary& summary);

struct DeviceOverview {
    std::string id;
    std::string name;
    ObjectStatus status = ObjectStatus::None;
    std::vector<ReferencedObject> path;
    ReferencedObject reference;

    friend bool operator==(const DeviceOverview&, const DeviceOverview&) = default;
};

struct GroupOverview {
    std::string id;
    std::string name;
    ObjectStatus status = ObjectStatus::None;
    std::vector<ReferencedObject> path;
    ReferencedObject reference;

    friend bool operator==(const GroupOverview&, const GroupOverview&) = default;
};

struct ChannelValue {
    std::string name;
    LastMeasurement last_measurement;
    std::int32_t number = 0;

    friend bool operator==(const ChannelValue&, const ChannelValue&) = default;
};

// A sensor joined with the data of its channels.
struct SensorOverview {
    std::string id;
    std::string name;
    ObjectStatus status = ObjectStatus::None;
    std::string message;  // empty when the sensor has none
    std::string kind_name;
    std::vector<ReferencedObject> path;
    ReferencedObject reference;
    std::vector<ChannelValue> channels;

    friend bool operator==(const SensorOverview&, const SensorOverview&) = default;
};

// The body of a sensor acknowledgement.
struct AckRequest {
    std::uint64_t duration = 0;
    std::string message;

    friend bool operator==(const AckRequest&, const AckRequest&) = default;
};

std::ostream& operator<<(std::ostream& out, const ReferencedObject& object);
std::ostream& operator<<(std::ostream& out, const NewChannelRaw& channel);

}  // namespace mevra_api
