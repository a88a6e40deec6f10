// One tag check's work without the network: the monitoring-object tree, the
// OPC UA node tree and the job requests of 10,000 sensors under 1,000
// devices, against decoding the API replies of the same objects (the objects
// page, the sensors page and each sensor's channel data), measured in the same
// run. Also the resident memory the tree, the nodes and the requests take.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mevra_api/decode.hpp"
#include "mevra_api/endpoints.hpp"
#include "mevra_opcua_server/job_requests.hpp"
#include "mevra_opcua_server/monitoring_tree.hpp"
#include "mevra_opcua_server/node_tree.hpp"

namespace {

using namespace mevra_opcua_server;
using Clock = std::chrono::steady_clock;

// Together with the id bases used below these counts keep every id distinct: groups get 100 to
// 109, devices 10000 to 10999 and sensors 100000 to 109999. Larger counts can make the ranges
// overlap.
constexpr int kDevices = 1000;
constexpr int kSensorsPerDevice = 10;
constexpr int kRounds = 5;

// Returns the JSON array of ancestors from the root down to the device itself, with 100 devices to
// a group. Device 250 gives group id 102, named "Group 2", and device id 10250. The device must
// stay the last element, because make_replies cuts it off by position.
std::string path_to_device(int device) {
    return R"([{"id":"0","type":"ROOT","name":"Root","href":"/"},)"
           R"({"id":"1","type":"PROBE","name":"Probe","href":"/p/1"},)"
           R"({"id":")" +
           std::to_string(100 + device / 100) + R"(","type":"GROUP","name":"Group )" +
           std::to_string(device / 100) + R"(","href":"/g"},)" + R"({"id":")" +
           std::to_string(10000 + device) + R"(","type":"DEVICE","name":"Device )" +
           std::to_string(device) + R"(","href":"/d"}])";
}

// The entry at index i of channels belongs to the i-th sensor of the sensors array; decode_all
// pairs them by that index alone.
struct Replies {
    std::string objects;
    std::string sensors;
    std::vector<std::string> channels;
};

Replies make_replies() {
    Replies replies;
    replies.objects = "[";
    replies.sensors = "[";
    for (int d = 0; d < kDevices; ++d) {
        const std::string path = path_to_device(d);
        // An object's path ends at its parent, so the text from the last ",{" on, which is the
        // device's own element and the closing bracket, is cut. The "]}" then closes the path
        // array and the object again.
        replies.objects += (d == 0 ? "" : ",") + std::string(R"({"id":")") +
                           std::to_string(10000 + d) + R"(","name":"Device )" + std::to_string(d) +
                           R"(","type":"DEVICE","path":)" + path.substr(0, path.rfind(",{")) + "]}";
        for (int s = 0; s < kSensorsPerDevice; ++s) {
            // Numbers the sensors without gaps across devices: sensor 3 of device 250 gets 100000
            // + 2500 + 3 = 102503.
            const int id = 100000 + d * kSensorsPerDevice + s;
            // A size of 1 means that only the opening bracket has been written, so the first
            // sensor gets no comma before it.
            replies.sensors += (replies.sensors.size() == 1 ? "" : ",") +
                               std::string(R"({"id":")") + std::to_string(id) +
                               R"(","name":"Ping )" + std::to_string(id) +
                               R"(","status":"UP","kind_name":"Ping","path":)" + path +
                               R"(,"href":"/s","type":"SENSOR"})";
            replies.channels.push_back(
                R"([{"channel":{"id":")" + std::to_string(id) +
                R"(.0","name":"Ping Time"},"last_measurement":{"value":1,"display_value":1}},)"
                R"({"channel":{"id":")" +
                std::to_string(id) +
                R"(.1","name":"Packet Loss"},"last_measurement":{"value":0,"display_value":0}}])");
        }
    }
    replies.objects += "]";
    replies.sensors += "]";
    return replies;
}

// Unwraps a decoded reply or throws with the decoder's message. Nothing in main catches it, so a
// malformed reply ends the program instead of yielding a figure.
template <class T>
T must(dvk_common::Result<T, mevra_api::DecodeError> result) {
    if (!result) {
        throw std::runtime_error(result.error().message);
    }
    return std::move(*result);
}

struct Decoded {
    std::vector<mevra_api::ObjectOverview> objects;
    std::vector<mevra_api::SensorOverview> sensors;
};

Decoded decode_all(const Replies& replies) {
    Decoded decoded;
    decoded.objects =
        must(mevra_api::decode<std::vector<mevra_api::ObjectOverview>>(replies.objects));
    auto sensors =
        must(mevra_api::decode<std::vector<mevra_api::NewSensorOverview>>(replies.sensors));
    decoded.sensors.reserve(sensors.size());
    // The index into the channel replies is not checked, so make_replies has to append one reply
    // for each sensor, in the same order.
    for (std::size_t i = 0; i < sensors.size(); ++i) {
        decoded.sensors.push_back(mevra_api::sensor_overview_from_raw(
            std::move(sensors[i]),
            must(mevra_api::decode<std::vector<mevra_api::NewChannelInfo>>(replies.channels[i]))));
    }
    return decoded;
}

struct Built {
    MevraNode tree = MevraNode::root();
    OpcUaNode nodes;
    JobRequests requests;
};

// Each stage reads the one before: the tree must hold its objects and sensors before it is
// converted, and the requests are collected from the converted nodes.
Built build_all(const Decoded& decoded, const JobRequestSettings& settings) {
    Built built;
    for (const auto& object : decoded.objects) {
        add_tagged_object(built.tree, object, "bench");
    }
    add_tagged_sensors(built.tree, decoded.sensors, "bench");
    built.nodes = convert_tree(built.tree, NodeNameTemplates{}).value();
    built.requests = collect_job_requests(built.nodes, settings);
    return built;
}

// The second field of statm counts resident pages, hence the scaling: with 4096-byte pages, 2560
// pages give 10240 KiB. If the file can't be read, the result is 0.
long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Takes the fastest round, as other load on the machine can only lengthen a round. The starting
// value just has to exceed any real time.
template <class F>
double best_seconds(F&& f) {
    double best = 1e9;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    const Replies replies = make_replies();
    JobRequestSettings settings{
        {}, {*mevra_api::deserialize_address("https://mevra.example:8443"), "key", false}, 30};
    settings.server.build_info = {"urn:p", "M", "P", "2.0.0", "1"};
    settings.server.application_info = {"urn:a", "A"};

    // Decoded once outside the timed rounds, so the build figure contains no decoding.
    const Decoded decoded = decode_all(replies);
    // Before any other round, so that no freed memory is reused.
    const long before = resident_kib();
    // Has to stay alive until the second reading, or its memory could already be released when it
    // is measured.
    const Built built = build_all(decoded, settings);
    const long after = resident_kib();

    // The discarded result is destroyed inside the lambda, so both timings include freeing what a
    // round made.
    const double decode_time = best_seconds([&] { (void)decode_all(replies); });
    const double build_time = best_seconds([&] { (void)build_all(decoded, settings); });

    std::printf("sensors %d, devices %d, job requests %zu\n", kDevices * kSensorsPerDevice,
                kDevices, built.requests.size());
    std::printf("decode API replies:            %8.1f ms\n", decode_time * 1e3);
    std::printf("tree + nodes + job requests:   %8.1f ms\n", build_time * 1e3);
    // Below 1 means that building costs less than decoding: 50 ms against 200 ms prints 0.25.
    std::printf("ratio build / decode:          %8.2f\n", build_time / decode_time);
    std::printf("resident memory of the result: %8ld KiB\n", after - before);
    return 0;
}
