// The OPC UA sink on its real path (factory, server pool, sink actor, data
// description, data points through the actor's mailbox) for 10,000
// sensor-like components of six fields each, against the same nodes and
// writes made directly with the binding in the same run:
// - creating the nodes of every component: wall time and the resident memory
//   added, per component;
// - writing the values of every component several times over: values per
//   second and CPU time (every thread of the process, the server's included)
//   per data point.
// Each design runs in a child process of its own (this program started again
// with --design sink|direct), so that one design's memory does not count for
// the other. Absolute figures vary on a shared machine; the ratios are what
// to compare.

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support/child_figures.hpp"
#include "bench_support/must.hpp"
#include "bench_support/process.hpp"
#include "dvk_common/error.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/spawn.hpp"
#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/node_access.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_builder.hpp"
#include "opcua_binding/strings.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "vantic_sink_opcua/config.hpp"
#include "vantic_sink_opcua/server_pool.hpp"
#include "vantic_sink_opcua/sink.hpp"
#include "vantic_sink_opcua/testing/sink_fixture.hpp"

namespace {

namespace ua = opcua_binding;
namespace job = vantic_core_job;
namespace sink = vantic_sink_opcua;
namespace fixture = vantic_sink_opcua::testing;
using job::FieldValue;

constexpr int kComponents = 10'000;
constexpr int kRounds = 20;
// Must equal the number of entries in sensor_values and of ids in DirectComponent: the direct
// write loop indexes both up to this count.
constexpr int kFields = 6;
// Component i gets number 5000 + i, so the main nodes run from 5000 to 14999 in both designs.
constexpr std::uint32_t kFirstNode = 5000;

using bench_support::cpu_us;
using bench_support::must;
using bench_support::resident_kb;

// The values of round `round`: the status stays "UP" (no alarm), the numbers change.
std::vector<std::pair<std::int32_t, job::FieldResult>> sensor_values(int round) {
    const double x = round;
    // The order matters as well as the keys: run_direct writes entry f to fields[f], so a
    // reordered list would send values to the wrong nodes. The value types also have to match the
    // initial values set in add_component. Round 0 gives 12.5, 100 and 200; round 1 gives 13.5,
    // 101 and 201.
    return {{1000000, FieldValue::unsigned_integer(3)}, {1000001, FieldValue::string("UP")},
            {1000003, FieldValue::string("OK")},        {7, FieldValue::float_value(12.5 + x)},
            {0, FieldValue::float_value(100.0 + x)},    {1, FieldValue::float_value(200.0 + x)}};
}

job::FqComponentId source_of(int component) {
    // Numbers start at 1, so index 0 becomes component 1. run_sink numbers its sinks the same way,
    // which gives a source and its sink the same number.
    return fixture::component(component + 1, "source");
}

using Clock = std::chrono::steady_clock;

double elapsed_us(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void print_figures(double create_us, double create_kb, double write_us, double write_cpu_us) {
    // One data point is one component in one round: 10,000 * 20 = 200,000 points, or 1,200,000
    // values. A write phase of 2 s (2,000,000 us) therefore prints 600,000 values per second.
    const double points = static_cast<double>(kComponents) * kRounds;
    // The names before the equals signs are the keys that report looks up, so renaming one here
    // means renaming it there.
    std::printf("create_ms=%.1f kb_per_component=%.3f values_per_s=%.0f cpu_us_per_point=%.3f\n",
                create_us / 1000.0, create_kb / kComponents, points * kFields * 1e6 / write_us,
                write_cpu_us / points);
    // Both callers leave through _Exit, which need not flush stdio buffers. Without this flush the
    // parent could receive no figures.
    std::fflush(stdout);
}

// ---------------------------------------------------------------- the sink

void run_sink() {
    const fixture::OwnStore store;
    const sink::ServerConfig server_config =
        fixture::test_server_config(store, ua::testing::free_port());
    dvk_runtime::Runtime runtime;
    const sink::ServerPoolHandle pool = sink::spawn_server_pool(runtime.executor());
    const sink::OpcUaSinkFactory factory(pool);
    // The application's own reference: the server runs before anything is measured.
    const sink::SharedServer server =
        must(runtime.block_on(sink::request_server(pool, server_config)));
    // The index is written out as "ns=2" in every configuration below, so any other index would
    // point the sinks at the wrong namespace.
    if (fixture::add_namespace(*server, "urn:bench:objects") != 2) {
        throw std::runtime_error("the objects' namespace is not 2");
    }

    // Configurations, descriptions and data points are all built before the first memory reading,
    // so that neither their cost nor their memory is charged to creating the nodes.
    std::vector<std::string> configs;
    std::vector<std::shared_ptr<const job::DataPointDescription>> descriptions;
    std::vector<std::array<std::shared_ptr<const job::DataPoint>, 2>> points;
    for (int i = 0; i < kComponents; ++i) {
        // Index 0 is given "ns=2;i=5000", the same main node id that add_component uses for it.
        sink::Config config = fixture::sink_config(
            server_config, "ns=2;i=" + std::to_string(kFirstNode + static_cast<std::uint32_t>(i)));
        fixture::add_channels_subfolder(config);
        fixture::add_sensor_alarm(config);
        // The factory takes its configuration as text, so it is serialised here, ahead of the
        // clock.
        configs.push_back(must(sink::serialize_opcua_sink_config(config)));
        descriptions.push_back(fixture::description_of(source_of(i), fixture::sensor_fields()));
        // Two ready-made points per component are shared by all rounds, so the write phase does
        // not include building points.
        points.push_back({fixture::data_point_of(source_of(i), sensor_values(0)),
                          fixture::data_point_of(source_of(i), sensor_values(1))});
    }

    // Holds a reference to every sink, so they outlive the creation phase and are still there to
    // be written to.
    std::vector<std::shared_ptr<job::Consumer>> sinks;
    sinks.reserve(kComponents);
    const double kb_before = resident_kb();
    const auto create_start = Clock::now();
    // The coroutine reaches the locals through the lambda's captures, so the lambda object must
    // outlive it. It does: the temporary lasts until the end of this statement, and block_on
    // returns only once the task is done.
    runtime.block_on([&]() -> dvk_runtime::Task<void> {
        for (int i = 0; i < kComponents; ++i) {
            auto consumer = must(co_await factory.create(configs[static_cast<std::size_t>(i)],
                                                         fixture::component(i + 1, "sink")));
            // Each description is awaited before the next sink is created, so components are set
            // up strictly one at a time, as in run_direct. It also means every sink has its
            // description before the first data point.
            must(co_await consumer->send_data_description(
                descriptions[static_cast<std::size_t>(i)]));
            sinks.push_back(std::move(consumer));
        }
    }());
    // The clock is read before the memory, so that taking the memory reading is not counted as
    // creation time.
    const double create_us = elapsed_us(create_start);
    const double create_kb = resident_kb() - kb_before;

    // Every component sends its data points one after the other, as its
    // source would; all components at once.
    const auto write_start = Clock::now();
    // The CPU reading starts after the wall clock and ends before it, so the wall time always
    // encloses the CPU time.
    const double cpu_before = cpu_us();
    runtime.block_on([&]() -> dvk_runtime::Task<void> {
        std::vector<dvk_runtime::JoinHandle<void>> senders;
        senders.reserve(kComponents);
        for (int i = 0; i < kComponents; ++i) {
            senders.push_back(dvk_runtime::spawn(
                runtime.executor(),
                [](std::shared_ptr<job::Consumer> consumer,
                   std::array<std::shared_ptr<const job::DataPoint>, 2> own)
                    -> dvk_runtime::Task<void> {
                    for (int round = 0; round < kRounds; ++round) {
                        // Waiting for each send keeps one component's points in order while
                        // different components interleave. Switching between the two points makes
                        // the numeric values differ from one round to the next.
                        must(co_await consumer->send_data_point(
                            own[static_cast<std::size_t>(round % 2)]));
                    }
                }(sinks[static_cast<std::size_t>(i)], points[static_cast<std::size_t>(i)])));
        }
        // All senders are joined before the clock is read. One that did not finish ends the run,
        // because its missing writes would make the sink look faster than it is.
        for (auto& sender : senders) {
            if (!co_await sender.join()) {
                throw std::runtime_error("a sender did not finish");
            }
        }
    }());
    const double write_cpu_us = cpu_us() - cpu_before;
    const double write_us = elapsed_us(write_start);
    print_figures(create_us, create_kb, write_us, write_cpu_us);
    // Tearing 10,000 sinks down is not what is measured.
    std::_Exit(0);
}

// ---------------------------------------------------------------- direct

struct DirectComponent {
    // Same order as the entries of sensor_values: status, status display, message, CPU load, then
    // the two channels.
    std::array<ua::NodeId, kFields> fields;
};

ua::NodeId ns1(const std::string& text) {
    return must(ua::node_id_string(1, text));
}

// The nodes the sink makes for one component, with the binding's calls.
DirectComponent add_component(ua::ServerLock& lock, int i) {
    const std::uint32_t number = kFirstNode + static_cast<std::uint32_t>(i);
    const ua::NodeId main = ua::node_id_numeric(2, number);
    // The string ids of the parts are built on the main node's number: component 0 has main node
    // 5000 in namespace 2 and parts such as "5000.Channels" and "5000.CpuLoad" in namespace 1.
    const std::string base = std::to_string(number);
    // Parents come first: the main object, then the channels folder beneath it, then the variables
    // that hang from one or the other.
    must(ua::add_object_node(lock, main, ua::ns0_node_id(ua::ns0::ObjectsFolder), "Device",
                             "Device 7", job::to_string(source_of(i))));
    const ua::NodeId channels = ns1(base + ".Channels");
    must(ua::add_object_node(lock, channels, main, "Channels", "Channels", "Channels"));
    (void)must(ua::create_condition(lock, ns1(base + ".SensorDown"), main,
                                    ua::ns0_node_id(ua::ns0::OffNormalAlarmType),
                                    must(ua::qualified_name(1, "SensorDown"))));
    // The last two ids end in the field keys 0 and 1 from sensor_values, while the names shown for
    // them come from the table below.
    DirectComponent component{{ns1(base + ".Status"), ns1(base + ".StatusDisplay"),
                               ns1(base + ".Message"), ns1(base + ".CpuLoad"), ns1(base + ".0"),
                               ns1(base + ".1")}};
    const std::array<std::pair<const char*, const char*>, kFields> names = {{
        {"Status", "Status"},
        {"StatusDisplay", "Status Display"},
        {"Message", "Message"},
        {"CpuLoad", "Cpu Load"},
        {"TrafficIn", "Traffic In"},
        {"TrafficOut", "Traffic Out"},
    }};
    for (std::size_t f = 0; f < kFields; ++f) {
        // The initial value follows the type that is written later: unsigned for field 0, strings
        // for 1 and 2, doubles for 3 to 5.
        const ua::Variant initial =
            f == 0  ? ua::variant_from_uint64(0)
            : f < 3 ? ua::variant_from_ua_string(must(ua::ua_string_from_str("")))
                    : ua::variant_from_double(0.0);
        // Fields 0 to 3 sit directly under the component; 4 and 5, the traffic channels, go into
        // the subfolder. The initial value is const and cannot be moved from, so a copy is handed
        // over.
        must(ua::add_variable_node(lock, component.fields[f], f < 4 ? main : channels,
                                   names[f].first, names[f].second, names[f].second,
                                   ua::variant_copy(initial)));
    }
    return component;
}

void run_direct() {
    // Two steps can fail here, creating the builder and building the server, hence the nested
    // must.
    ua::Server server = must(must(ua::ServerBuilder::create(ua::testing::free_port())).build());
    if (fixture::add_namespace(server, "urn:bench:objects") != 2) {
        throw std::runtime_error("the objects' namespace is not 2");
    }
    // Both alternating value sets are prepared before measuring, matching the prepared data points
    // in run_sink.
    std::vector<std::array<std::vector<std::pair<std::int32_t, job::FieldResult>>, 2>> values;
    values.reserve(kComponents);
    for (int i = 0; i < kComponents; ++i) {
        values.push_back({sensor_values(0), sensor_values(1)});
    }

    std::vector<DirectComponent> components;
    components.reserve(kComponents);
    const double kb_before = resident_kb();
    const auto create_start = Clock::now();
    for (int i = 0; i < kComponents; ++i) {
        // The lock lasts for one pass of the loop, so all nodes of a component are added under a
        // single hold and it is released between components.
        ua::ServerLock lock = server.lock();
        components.push_back(add_component(lock, i));
    }
    const double create_us = elapsed_us(create_start);
    const double create_kb = resident_kb() - kb_before;

    // One lock per value, as the sink writes them.
    const auto write_start = Clock::now();
    const double cpu_before = cpu_us();
    // One thread goes through all components round by round, with no actors or mailboxes in
    // between. The number of values is the same as in run_sink: 20 * 10,000 * 6.
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < components.size(); ++i) {
            const auto& own = values[i][static_cast<std::size_t>(round % 2)];
            for (std::size_t f = 0; f < kFields; ++f) {
                // The result is dereferenced unchecked, which holds because sensor_values only
                // builds entries that carry a value.
                const FieldValue& value = *own[f].second;
                ua::Variant variant;
                // 12.5 takes the first branch, the status 3 the second, and "UP" falls through to
                // the last. Anything that is not a string there makes std::get throw, so a new
                // value type in sensor_values needs a branch of its own.
                if (const auto* number = std::get_if<double>(&value.value)) {
                    variant = ua::variant_from_double(*number);
                } else if (const auto* status = std::get_if<std::uint64_t>(&value.value)) {
                    variant = ua::variant_from_uint64(*status);
                } else {
                    variant = ua::variant_from_ua_string(
                        must(ua::ua_string_from_str(std::get<std::string>(value.value))));
                }
                // Taken only after the variant is built, so the conversion happens outside the
                // lock. It is released at the end of each field.
                ua::ServerLock lock = server.lock();
                must(ua::write_value(lock, components[i].fields[f], std::move(variant)));
            }
        }
    }
    const double write_cpu_us = cpu_us() - cpu_before;
    const double write_us = elapsed_us(write_start);
    print_figures(create_us, create_kb, write_us, write_cpu_us);
    // Leaves without running destructors, as run_sink does, so neither design spends time on
    // teardown.
    std::_Exit(0);
}

// ---------------------------------------------------------------- driver

std::map<std::string, double> run_child(const char* self, const char* design) {
    // These arguments are the ones main tests for, so the child runs one design instead of
    // starting children itself.
    const std::string command = std::string(self) + " --design " + design;
    return bench_support::child_figures(command);
}

void report(const char* self) {
    // The children run one after the other, so the two designs do not compete for the processor
    // while being measured.
    auto sink_figures = run_child(self, "sink");
    auto direct = run_child(self, "direct");
    std::printf("%d sensor-like components of %d fields, %d data points each:\n", kComponents,
                kFields, kRounds);
    for (const auto& [name, figures] :
         {std::pair{"sink", sink_figures}, std::pair{"direct", direct}}) {
        // A figure missing from a child's output makes at() throw, which main reports, instead of
        // printing a silent zero.
        std::printf(
            "  %-7s create %8.1f ms  %7.2f KB/component   write %10.0f values/s  %7.2f us "
            "CPU/data point\n",
            name, figures.at("create_ms"), figures.at("kb_per_component"),
            figures.at("values_per_s"), figures.at("cpu_us_per_point"));
    }
    // Every ratio is sink over direct, so they read in opposite directions: a create time of 2.00
    // means the sink took twice as long, while values/s of 0.50 means it wrote half as fast.
    std::printf("  ratio   create time %.2f, memory %.2f, values/s %.2f, CPU per data point %.2f\n",
                sink_figures.at("create_ms") / direct.at("create_ms"),
                sink_figures.at("kb_per_component") / direct.at("kb_per_component"),
                sink_figures.at("values_per_s") / direct.at("values_per_s"),
                sink_figures.at("cpu_us_per_point") / direct.at("cpu_us_per_point"));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // With no arguments the program is the parent, which starts the children and prints the
        // comparison.
        if (argc == 1) {
            report(argv[0]);
            return 0;
        }
        const std::string option = argv[1];
        const std::string design = argc > 2 ? argv[2] : "";
        if (option == "--design" && design == "sink") {
            run_sink();
        } else if (option == "--design" && design == "direct") {
            run_direct();
        }
        // Reached only when the arguments match no design, because both run functions end the
        // process themselves and never return here.
        throw std::runtime_error("usage: " + std::string(argv[0]) + " [--design sink|direct]");
    } catch (const std::exception& e) {
        // Errors go to stderr, which keeps them out of the figures on stdout, and the exit status
        // of 1 marks the run as failed.
        std::fprintf(stderr, "bench_vantic_sink_opcua_writes: %s\n", e.what());
        return 1;
    }
}
