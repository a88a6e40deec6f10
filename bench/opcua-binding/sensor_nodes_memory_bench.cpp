// The heap that the OPC UA library keeps for one sensor's nodes as the sink
// makes them (the object, its OffNormal alarm condition, a folder and ten
// Double variables), made through the binding, against the same nodes made
// with the library's own calls on a server whose settings are the binding's
// except the library's default for modelling rules on instances; and on each
// address space the time of the reads the sink makes for every data point
// (the condition's "ActiveState" and "AckedState" Ids, found by browse name),
// made with the same library calls. Each design fills a fresh server of its
// own; the library's design runs first and second, the binding's in between,
// so that both see the same process. Prints the bytes per sensor of each
// design (malloc's bytes in use, with its own overhead), the nanoseconds per
// data point, the microseconds one condition takes to create (with its
// fields set) as the server grows, and the binding's figures over the
// library's. The creation time is the mean over the sensors just before each
// size, so that it shows what one more condition costs in a server of that
// size. Last, on the binding's address space, the time of one alarm cycle
// (active, event, reset, event) on the first, the middle and the last
// sensor made, against the last one's: the library finds a condition by a
// walk over its sources from the newest.
//
//     bench_sensor_nodes_memory [--sensors 5000]

#include <open62541/server.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support/must.hpp"
#include "bench_support/process.hpp"
#include "lib_access.hpp"
#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_builder.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "server_internal.hpp"

namespace {

using namespace opcua_binding;
using bench_support::must;

constexpr int variables_per_sensor = 10;
constexpr std::uint16_t severity = 500;
constexpr int read_rounds = 20;
constexpr std::array<int, 3> creation_sizes{1000, 5000, 10000};
constexpr int creation_window = 500;
constexpr int cycle_rounds = 20;

using Clock = std::chrono::steady_clock;

double ns_since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

std::string sensor_id(int sensor) {
    return std::to_string(100000 + sensor);
}

void check(UA_StatusCode status, const char* what) {
    if (status != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(std::string(what) + ": " + UA_StatusCode_name(status));
    }
}

// One sensor through the binding, as the sink makes it; returns the
// nanoseconds its condition took.
double add_with_binding(ServerLock& lock, int sensor) {
    const std::string id = sensor_id(sensor);
    const NodeId main = *node_id_string(1, id);
    must(add_object_node(lock, main, ns0_node_id(ns0::ObjectsFolder), id, "sensor-" + id,
                         "sensor " + id));
    const NodeId folder = *node_id_string(1, id + ".Channels");
    must(add_object_node(lock, folder, main, "Channels", "Channels", "Channels"));
    const auto start = Clock::now();
    const NodeId condition = must(create_condition(lock, *node_id_string(1, id + ".SensorDown"),
                                                   main, ns0_node_id(ns0::OffNormalAlarmType),
                                                   *qualified_name(1, "SensorDown")));
    must(set_condition_severity(lock, condition, severity));
    const double condition_ns = ns_since(start);
    for (int v = 0; v < variables_per_sensor; ++v) {
        const std::string name = "Channel " + std::to_string(v);
        must(add_variable_node(lock, *node_id_string(1, id + ".Channels." + std::to_string(v)),
                               folder, name, name, name, variant_from_double(0.0)));
    }
    return condition_ns;
}

UA_LocalizedText text(std::string& s) {
    return UA_LOCALIZEDTEXT(const_cast<char*>(""), s.data());
}

void add_object(UA_Server* server, const std::string& id, const UA_NodeId& parent,
                std::string name) {
    UA_ObjectAttributes attributes = UA_ObjectAttributes_default;
    attributes.displayName = text(name);
    attributes.description = text(name);
    check(UA_Server_addObjectNode(
              server, UA_NODEID_STRING(1, const_cast<char*>(id.c_str())), parent,
              UA_NODEID_NUMERIC(0, ns0::Organizes), UA_QUALIFIEDNAME(1, name.data()),
              UA_NODEID_NUMERIC(0, ns0::BaseObjectType), attributes, nullptr, nullptr),
          "add object");
}

// The same nodes with the library's calls and defaults.
double add_with_library(UA_Server* server, int sensor) {
    const std::string id = sensor_id(sensor);
    const UA_NodeId main = UA_NODEID_STRING(1, const_cast<char*>(id.c_str()));
    add_object(server, id, UA_NODEID_NUMERIC(0, ns0::ObjectsFolder), "sensor-" + id);
    const std::string folder_id = id + ".Channels";
    add_object(server, folder_id, main, "Channels");
    const UA_NodeId folder = UA_NODEID_STRING(1, const_cast<char*>(folder_id.c_str()));
    const auto start = Clock::now();
    check(UA_Server_writeEventNotifier(server, main, 1), "event notifier");
    const std::string condition_id = id + ".SensorDown";
    UA_NodeId condition;
    check(UA_Server_createCondition(server,
                                    UA_NODEID_STRING(1, const_cast<char*>(condition_id.c_str())),
                                    UA_NODEID_NUMERIC(0, ns0::OffNormalAlarmType),
                                    UA_QUALIFIEDNAME(1, const_cast<char*>("SensorDown")), main,
                                    UA_NODEID_NUMERIC(0, ns0::HasComponent), &condition),
          "create condition");
    UA_Boolean yes = true;
    UA_Variant value;
    UA_Variant_setScalar(&value, &yes, &UA_TYPES[UA_TYPES_BOOLEAN]);
    check(UA_Server_setConditionField(server, condition, &value,
                                      UA_QUALIFIEDNAME(0, const_cast<char*>("Retain"))),
          "retain");
    check(UA_Server_setConditionVariableFieldProperty(
              server, condition, &value, UA_QUALIFIEDNAME(0, const_cast<char*>("EnabledState")),
              UA_QUALIFIEDNAME(0, const_cast<char*>("Id"))),
          "enabled");
    UA_UInt16 level = severity;
    UA_Variant_setScalar(&value, &level, &UA_TYPES[UA_TYPES_UINT16]);
    check(UA_Server_setConditionField(server, condition, &value,
                                      UA_QUALIFIEDNAME(0, const_cast<char*>("Severity"))),
          "severity");
    UA_NodeId_clear(&condition);
    const double condition_ns = ns_since(start);
    for (int v = 0; v < variables_per_sensor; ++v) {
        std::string name = "Channel " + std::to_string(v);
        const std::string variable_id = folder_id + "." + std::to_string(v);
        UA_VariableAttributes attributes = UA_VariableAttributes_default;
        attributes.displayName = text(name);
        attributes.description = text(name);
        double zero = 0.0;
        UA_Variant_setScalar(&attributes.value, &zero, &UA_TYPES[UA_TYPES_DOUBLE]);
        attributes.dataType = UA_TYPES[UA_TYPES_DOUBLE].typeId;
        check(UA_Server_addVariableNode(
                  server, UA_NODEID_STRING(1, const_cast<char*>(variable_id.c_str())), folder,
                  UA_NODEID_NUMERIC(0, ns0::Organizes), UA_QUALIFIEDNAME(1, name.data()),
                  UA_NODEID_NUMERIC(0, ns0::BaseDataVariableType), attributes, nullptr, nullptr),
              "add variable");
    }
    return condition_ns;
}

// One state Id of the sensor's condition, found and read as the sink does.
bool state_id(UA_Server* server, const std::string& condition_id, const char* state) {
    const std::array<UA_QualifiedName, 2> path{UA_QUALIFIEDNAME(0, const_cast<char*>(state)),
                                               UA_QUALIFIEDNAME(0, const_cast<char*>("Id"))};
    UA_BrowsePathResult found = UA_Server_browseSimplifiedBrowsePath(
        server, UA_NODEID_STRING(1, const_cast<char*>(condition_id.c_str())), path.size(),
        path.data());
    check(found.statusCode, "browse state id");
    UA_Variant value;
    check(UA_Server_readValue(server, found.targets[0].targetId.nodeId, &value), "read state id");
    const bool state_value = *static_cast<const UA_Boolean*>(value.data);
    UA_Variant_clear(&value);
    UA_BrowsePathResult_clear(&found);
    return state_value;
}

struct Figures {
    double bytes_per_sensor = 0.0;
    double ns_per_data_point = 0.0;
    // At each of `creation_sizes` the server reaches.
    std::array<double, creation_sizes.size()> us_per_condition{};
    // The first, the middle and the last sensor made.
    std::array<int, 3> cycle_sensors{};
    std::array<double, 3> us_per_cycle{};
};

// One alarm cycle of the sensor's condition, as the sink makes it.
double us_per_alarm_cycle(ServerLock& lock, int sensor) {
    const NodeId condition = *node_id_string(1, sensor_id(sensor) + ".SensorDown");
    const auto start = Clock::now();
    for (int round = 0; round < cycle_rounds; ++round) {
        must(set_condition_active(lock, condition));
        must(trigger_condition_event(lock, condition));
        must(reset_condition(lock, condition));
        must(trigger_condition_event(lock, condition));
    }
    return ns_since(start) / cycle_rounds / 1000.0;
}

// The mean microseconds of the conditions made just before each size.
std::array<double, creation_sizes.size()> creation_figures(const std::vector<double>& ns) {
    std::array<double, creation_sizes.size()> figures{};
    for (std::size_t i = 0; i < creation_sizes.size(); ++i) {
        const auto end = static_cast<std::size_t>(creation_sizes.at(i));
        if (end <= ns.size()) {
            double sum = 0.0;
            for (std::size_t sensor = end - creation_window; sensor < end; ++sensor) {
                sum += ns[sensor];
            }
            figures.at(i) = sum / creation_window / 1000.0;
        }
    }
    return figures;
}

// A fresh server with `sensors` sensors, `add(lock, sensor)` making one.
template <class Add>
Figures measure(int sensors, bool library_defaults, const Add& add) {
    Server server = must(must(ServerBuilder::create(testing::free_port())).build());
    ServerLock lock = server.lock();
    if (library_defaults) {
        UA_Server_getConfig(detail::lib(lock))->modellingRulesOnInstances = true;
    }
    Figures figures;
    std::vector<double> condition_ns;
    condition_ns.reserve(static_cast<std::size_t>(sensors));
    const double before = bench_support::heap_kb();
    for (int sensor = 0; sensor < sensors; ++sensor) {
        condition_ns.push_back(add(lock, sensor));
    }
    figures.bytes_per_sensor = (bench_support::heap_kb() - before) * 1024.0 / sensors;
    figures.us_per_condition = creation_figures(condition_ns);
    std::vector<std::string> conditions;
    conditions.reserve(static_cast<std::size_t>(sensors));
    for (int sensor = 0; sensor < sensors; ++sensor) {
        conditions.push_back(sensor_id(sensor) + ".SensorDown");
    }
    int active = 0;
    const auto start = Clock::now();
    for (int round = 0; round < read_rounds; ++round) {
        for (const std::string& condition : conditions) {
            active += static_cast<int>(state_id(detail::lib(lock), condition, "ActiveState"));
            active += static_cast<int>(state_id(detail::lib(lock), condition, "AckedState"));
        }
    }
    const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
    if (active != 0) {
        throw std::runtime_error("a new condition reads active or acknowledged");
    }
    figures.ns_per_data_point = spent.count() / (static_cast<double>(read_rounds) * sensors);
    if (!library_defaults) {
        figures.cycle_sensors = {0, sensors / 2, sensors - 1};
        for (std::size_t i = 0; i < figures.cycle_sensors.size(); ++i) {
            figures.us_per_cycle.at(i) = us_per_alarm_cycle(lock, figures.cycle_sensors.at(i));
        }
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    int sensors = 5000;
    if (argc == 3 && std::strcmp(argv[1], "--sensors") == 0) {
        sensors = std::atoi(argv[2]);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--sensors N]\n", argv[0]);
        return 2;
    }
    if (sensors < 1) {
        std::fprintf(stderr, "the sensor count must be at least 1\n");
        return 2;
    }
    try {
        const auto library = [](ServerLock& lock, int sensor) {
            return add_with_library(detail::lib(lock), sensor);
        };
        const Figures first = measure(sensors, true, library);
        const Figures binding = measure(sensors, false, add_with_binding);
        const Figures second = measure(sensors, true, library);
        std::printf("%d sensors: object, alarm condition, folder, %d variables each\n", sensors,
                    variables_per_sensor);
        std::printf("%-30s %18s %18s\n", "", "bytes per sensor", "ns per data point");
        std::printf("%-30s %8.0f %9.0f %8.0f %9.0f\n", "library's calls and defaults",
                    first.bytes_per_sensor, second.bytes_per_sensor, first.ns_per_data_point,
                    second.ns_per_data_point);
        std::printf("%-30s %18.0f %18.0f\n", "binding", binding.bytes_per_sensor,
                    binding.ns_per_data_point);
        std::printf(
            "%-30s %18.3f %18.3f\n", "ratio binding / library",
            binding.bytes_per_sensor / ((first.bytes_per_sensor + second.bytes_per_sensor) / 2),
            binding.ns_per_data_point / ((first.ns_per_data_point + second.ns_per_data_point) / 2));
        std::printf("\n%-30s %18s %18s\n", "us per condition at", "library (1st 2nd)", "binding");
        for (std::size_t i = 0; i < creation_sizes.size(); ++i) {
            if (creation_sizes.at(i) > sensors) {
                break;
            }
            const double library_mean =
                (first.us_per_condition.at(i) + second.us_per_condition.at(i)) / 2;
            std::printf("%-30d %8.1f %9.1f %18.1f   ratio %.3f\n", creation_sizes.at(i),
                        first.us_per_condition.at(i), second.us_per_condition.at(i),
                        binding.us_per_condition.at(i),
                        binding.us_per_condition.at(i) / library_mean);
        }
        std::printf("\n%-30s %18s %18s\n", "us per alarm cycle on sensor", "", "binding");
        for (std::size_t i = 0; i < binding.cycle_sensors.size(); ++i) {
            std::printf("%-30d %18s %18.1f   ratio to the last %.1f\n", binding.cycle_sensors.at(i),
                        "", binding.us_per_cycle.at(i),
                        binding.us_per_cycle.at(i) / binding.us_per_cycle.back());
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "sensor nodes memory benchmark: %s\n", error.what());
        return 1;
    }
}
