// Value writes per second through the binding (one lock per write, and a batch
// under one lock) against the same writes made with the library's calls, node
// additions per second for 100,000 variables, and the resident memory each
// variable node takes.

#include <benchmark/benchmark.h>
#include <open62541/server.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "bench_support/must.hpp"
#include "dvk_common/error.hpp"
#include "lib_access.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_builder.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "server_internal.hpp"

namespace {

using namespace opcua_binding;

constexpr int batch_size = 100;
constexpr int variable_count = 100'000;

using bench_support::must;

// An unencrypted server on loopback with one Double variable.
struct Fixture {
    Server server = must(must(ServerBuilder::create(testing::free_port())).build());
    NodeId variable = *node_id_string(1, "Value");

    Fixture() {
        ServerLock lock = server.lock();
        must(add_variable_node(lock, variable, ns0_node_id(ns0::ObjectsFolder), "Value", "Value",
                               "", variant_from_double(0.0)));
    }
};

// Each iteration takes the lock once and writes `state.range(0)` values: 1 is
// one lock per write, 100 a batch under one lock.
void BM_BindingWrite(benchmark::State& state) {
    Fixture fixture;
    const auto writes = state.range(0);
    double value = 0.0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        ServerLock lock = fixture.server.lock();
        for (std::int64_t i = 0; i < writes; ++i) {
            must(write_value(lock, fixture.variable, variant_from_double(value += 1.0)));
        }
    }
    state.SetItemsProcessed(state.iterations() * writes);
}
BENCHMARK(BM_BindingWrite)->Arg(1)->Arg(batch_size)->UseRealTime();

// The same writes with the library's own calls on the same running server,
// under the same lock (the background thread still iterates).
void BM_LibraryWrite(benchmark::State& state) {
    Fixture fixture;
    const UA_NodeId& node = detail::raw(fixture.variable);
    const auto writes = state.range(0);
    double value = 0.0;
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        ServerLock lock = fixture.server.lock();
        UA_Server* lib = detail::lib(lock);
        for (std::int64_t i = 0; i < writes; ++i) {
            value += 1.0;
            UA_Variant variant;
            UA_Variant_setScalar(&variant, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
            if (UA_Server_writeValue(lib, node, variant) != UA_STATUSCODE_GOOD) {
                state.SkipWithError("write failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * writes);
}
BENCHMARK(BM_LibraryWrite)->Arg(1)->Arg(batch_size)->UseRealTime();

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 100,000 Double variables under one folder, all under one lock.
void BM_AddVariableNodes(benchmark::State& state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        state.PauseTiming();
        std::optional<Fixture> fixture;
        fixture.emplace();
        const NodeId folder = *node_id_string(1, "Folder");
        {
            ServerLock lock = fixture->server.lock();
            must(add_object_node(lock, folder, ns0_node_id(ns0::ObjectsFolder), "Folder", "Folder",
                                 ""));
        }
        std::vector<NodeId> ids;
        ids.reserve(variable_count);
        for (int i = 0; i < variable_count; ++i) {
            ids.push_back(node_id_numeric(1, static_cast<std::uint32_t>(i + 1)));
        }
        const std::size_t before = resident_bytes();
        state.ResumeTiming();
        {
            ServerLock lock = fixture->server.lock();
            for (int i = 0; i < variable_count; ++i) {
                const std::string name = "v" + std::to_string(i);
                must(add_variable_node(lock, ids[static_cast<std::size_t>(i)], folder, name, name,
                                       "", variant_from_double(i)));
            }
        }
        state.PauseTiming();
        const std::size_t after = resident_bytes();
        state.counters["resident_bytes_per_variable"] =
            static_cast<double>(after - before) / variable_count;
        fixture.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * variable_count);
}
BENCHMARK(BM_AddVariableNodes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
