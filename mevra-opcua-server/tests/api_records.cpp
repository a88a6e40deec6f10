/*
 * Builds API records for tests by running JSON text through the API client's own decoder instead
 * of filling the structs by hand. The general helpers decode a body the caller supplies, and the
 * site fixtures call them with fixed bodies that describe one small hierarchy. Ids and names in
 * those bodies must agree with each other, since the paths refer to the same objects. The request
 * settings are built separately, without JSON.
 */
#include "api_records.hpp"

#include <stdexcept>

#include "mevra_api/decode.hpp"
#include "mevra_api/endpoints.hpp"

namespace mevra_opcua_server::testing {

namespace {

// Throws with the decoder's message when the body does not fit T, so a mistyped fixture ends the
// test there. T appears only in the return type and must be named by the caller.
template <class T>
T decoded(std::string_view body) {
    auto result = mevra_api::decode<T>(body);
    if (!result) {
        throw std::runtime_error("test body does not decode: " + result.error().message);
    }
    return std::move(*result);
}

// The sensor's ancestors from the root down to its device, as a complete JSON array that can be
// spliced in as a value.
constexpr std::string_view kToDevice =
    R"([{"id":"0","type":"ROOT","name":"Root","href":"/"},)"
    R"({"id":"1","type":"PROBE","name":"Local Probe","href":"/probes/1"},)"
    R"({"id":"50","type":"GROUP","name":"Site A","href":"/groups/50"},)"
    R"({"id":"2050","type":"DEVICE","name":"Core Switch","href":"/devices/2050"}])";

}  // namespace

std::vector<mevra_api::ObjectOverview> objects_from_json(std::string_view body) {
    return decoded<std::vector<mevra_api::ObjectOverview>>(body);
}

// Sensor and channels are decoded from separate bodies and then joined; a failure in either one
// throws.
mevra_api::SensorOverview sensor_from_json(std::string_view sensor, std::string_view channels) {
    return mevra_api::sensor_overview_from_raw(
        decoded<mevra_api::NewSensorOverview>(sensor),
        decoded<std::vector<mevra_api::NewChannelInfo>>(channels));
}

// Each path lists the ancestors only, outermost first, without the object itself: 0 and 1 for
// group 50, then 0, 1 and 50 for device 2050.
std::vector<mevra_api::ObjectOverview> site_objects() {
    return objects_from_json(
        R"([{"id":"50","name":"Site A","type":"GROUP","path":[)"
        R"({"id":"0","type":"ROOT","name":"Root","href":"/"},)"
        R"({"id":"1","type":"PROBE","name":"Local Probe","href":"/probes/1"}]},)"
        R"({"id":"2050","name":"Core Switch","type":"DEVICE","path":[)"
        R"({"id":"0","type":"ROOT","name":"Root","href":"/"},)"
        R"({"id":"1","type":"PROBE","name":"Local Probe","href":"/probes/1"},)"
        R"({"id":"50","type":"GROUP","name":"Site A","href":"/groups/50"}]}])");
}

mevra_api::SensorOverview site_sensor() {
    const std::string sensor =
        std::string(R"({"id":"1001","name":"Ping 8.8.8.8","status":"UP","kind_name":"Ping",)") +
        R"("path":)" + std::string(kToDevice) + R"(,"href":"/sensors/1001","type":"SENSOR"})";
    return sensor_from_json(
        sensor,
        R"([{"channel":{"id":"1001.0","name":"Ping Time"},"last_measurement":{"value":12,"display_value":12}},)"
        R"({"channel":{"id":"1001.1","name":"Packet Loss"},"last_measurement":{"value":0,"display_value":0}}])");
}

JobRequestSettings request_settings() {
    vantic_sink_opcua::ServerConfig server;
    server.build_info = {"urn:product", "Maker", "Product", "2.0.0", "7"};
    server.application_info = {"urn:app", "App"};
    return JobRequestSettings{
        std::move(server),
        mevra_api::ApiConfig{*mevra_api::deserialize_address("https://mevra.example:8443"),
                             "secret-key", false},
        30};
}

}  // namespace mevra_opcua_server::testing
