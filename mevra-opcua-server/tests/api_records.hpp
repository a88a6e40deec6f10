#pragma once

// API records as the Mevra API client decodes them from reply bodies: a probe
// with a group, a device in the group and a sensor with two channels on the
// device, each tagged as the tests need.

#include <string>
#include <string_view>
#include <vector>

#include "mevra_api/records.hpp"
#include "mevra_opcua_server/job_requests.hpp"

namespace mevra_opcua_server::testing {

// One page of the objects list, decoded.
[[nodiscard]] std::vector<mevra_api::ObjectOverview> objects_from_json(std::string_view body);
// One sensor of the sensors list joined with its channel data, decoded.
[[nodiscard]] mevra_api::SensorOverview sensor_from_json(std::string_view sensor,
                                                         std::string_view channels);

// Root (0) > probe "Local Probe" (1) > group "Site A" (50) > device "Core
// Switch" (2050) > sensor "Ping 8.8.8.8" (1001, kind Ping, channels 0 "Ping
// Time" and 1 "Packet Loss").
[[nodiscard]] std::vector<mevra_api::ObjectOverview> site_objects();  // the group, the device
[[nodiscard]] mevra_api::SensorOverview site_sensor();

// An API at https://mevra.example:8443 with a key, a server on port 4840.
[[nodiscard]] JobRequestSettings request_settings();

}  // namespace mevra_opcua_server::testing
