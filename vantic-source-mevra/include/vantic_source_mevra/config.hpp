#pragma once

// The configuration texts of the four source kinds: one YAML mapping each,
// holding the kind's own keys and, at the same level, the API connection keys
// "address", "api_key" and "allow_invalid_certificates".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_yaml/yaml.hpp"
#include "mevra_api/config.hpp"

namespace vantic_source_mevra {

struct DeviceOverviewSourceType {
    std::uint32_t device_id = 0;
    mevra_api::ApiConfig api;

    friend bool operator==(const DeviceOverviewSourceType&,
                           const DeviceOverviewSourceType&) = default;
};

struct GroupOverviewSourceType {
    std::uint32_t group_id = 0;
    mevra_api::ApiConfig api;

    friend bool operator==(const GroupOverviewSourceType&,
                           const GroupOverviewSourceType&) = default;
};

// The configuration of a sensor source; the kind adds its run-time state.
struct SensorOverviewSourceRaw {
    std::uint32_t sensor_id = 0;
    mevra_api::ApiConfig api;

    friend bool operator==(const SensorOverviewSourceRaw&,
                           const SensorOverviewSourceRaw&) = default;
};

struct TagStatusSummarySourceType {
    // In the order written.
    std::vector<std::string> tags;
    // Put between the ids of the sensors in the summary texts.
    std::string separator;
    mevra_api::ApiConfig api;

    friend bool operator==(const TagStatusSummarySourceType&,
                           const TagStatusSummarySourceType&) = default;
};

// "|".
std::string default_separator();

// Each reads a whole configuration text. Own keys are read when met, the
// connection keys at the end of the mapping, other keys are ignored; the
// first fault ends the reading. The value of "api_key" never appears in a
// message.
dvk_yaml::Result<DeviceOverviewSourceType> read_device_overview_config(std::string_view text);
dvk_yaml::Result<GroupOverviewSourceType> read_group_overview_config(std::string_view text);
dvk_yaml::Result<SensorOverviewSourceRaw> read_sensor_overview_config(std::string_view text);
dvk_yaml::Result<TagStatusSummarySourceType> read_tag_status_summary_config(std::string_view text);

}  // namespace vantic_source_mevra
