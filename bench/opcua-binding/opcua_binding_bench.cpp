// The binding against the library's own calls, both in every iteration so that
// they see the same machine state; "ratio" is the binding's time over the
// library's:
// - value writes, one lock per write and a batch of 100 under one lock;
// - node additions for 100,000 Double variables under one folder, with the
//   heap each variable node takes (and the resident memory the binding's
//   additions add to a fresh process).

#include <benchmark/benchmark.h>
#include <open62541/server.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support/must.hpp"
#include "bench_support/process.hpp"
#include "dvk_common/error.hpp"
#include "lib_access.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_builder.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "server_internal.hpp"

namespace {

using namespace opcua_binding;
using Clock = std::chrono::steady_clock;

constexpr int batch_size = 100;
constexpr int writes_per_turn = 1000;  // a multiple of batch_size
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

// Nanoseconds per item of each design and their ratio.
void report(benchmark::State& state, Clock::duration binding, Clock::duration library,
            double items) {
    const auto ns = [items](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() / items;
    };
    state.counters["binding_ns"] = ns(binding);
    state.counters["library_ns"] = ns(library);
    state.counters["ratio"] = ns(binding) / ns(library);
}

// `writes_per_turn` writes, `per_lock` under each hold of the server's lock;
// `write(lock, value)` makes one.
template <class Write>
Clock::duration timed_writes(Fixture& fixture, std::int64_t per_lock, double& value,
                             const Write& write) {
    const auto start = Clock::now();
    for (std::int64_t done = 0; done < writes_per_turn; done += per_lock) {
        ServerLock lock = fixture.server.lock();
        for (std::int64_t i = 0; i < per_lock; ++i) {
            write(lock, value += 1.0);
        }
    }
    return Clock::now() - start;
}

// The same writes through the binding and with the library's own calls, on
// the same running server and under the same lock (the server's thread still
// iterates): `state.range(0)` writes under each hold of the lock.
void BM_Write(benchmark::State& state) {
    Fixture fixture;
    const UA_NodeId& node = detail::raw(fixture.variable);
    const auto per_lock = state.range(0);
    const auto binding_write = [&](ServerLock& lock, double value) {
        must(write_value(lock, fixture.variable, variant_from_double(value)));
    };
    const auto library_write = [&](ServerLock& lock, double value) {
        UA_Variant variant;
        UA_Variant_setScalar(&variant, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
        if (UA_Server_writeValue(detail::lib(lock), node, variant) != UA_STATUSCODE_GOOD) {
            throw std::runtime_error("the library's write failed");
        }
    };
    double value = 0.0;
    Clock::duration binding{};
    Clock::duration library{};
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        binding += timed_writes(fixture, per_lock, value, binding_write);
        library += timed_writes(fixture, per_lock, value, library_write);
    }
    state.SetItemsProcessed(state.iterations() * writes_per_turn * 2);
    report(state, binding, library, static_cast<double>(state.iterations()) * writes_per_turn);
}
BENCHMARK(BM_Write)->Arg(1)->Arg(batch_size)->UseRealTime();

// What adding the variables cost: time, and the heap and resident memory
// the additions took, per variable.
struct Additions {
    Clock::duration time{};
    double heap_bytes = 0.0;
    double resident_bytes = 0.0;
};

// `variable_count` Double variables "v<i>" under a new folder of a fresh
// server, all under one lock; `add(lock, folder, id, name, value)` adds one.
template <class Add>
Additions timed_additions(const Add& add) {
    std::optional<Fixture> fixture;
    fixture.emplace();
    const NodeId folder = *node_id_string(1, "Folder");
    {
        ServerLock lock = fixture->server.lock();
        must(
            add_object_node(lock, folder, ns0_node_id(ns0::ObjectsFolder), "Folder", "Folder", ""));
    }
    std::vector<NodeId> ids;
    ids.reserve(variable_count);
    for (int i = 0; i < variable_count; ++i) {
        ids.push_back(node_id_numeric(1, static_cast<std::uint32_t>(i + 1)));
    }
    const double heap_before = bench_support::heap_kb();
    const double resident_before = bench_support::resident_kb();
    const auto start = Clock::now();
    {
        ServerLock lock = fixture->server.lock();
        for (int i = 0; i < variable_count; ++i) {
            const std::string name = "v" + std::to_string(i);
            add(lock, folder, ids[static_cast<std::size_t>(i)], name, static_cast<double>(i));
        }
    }
    Additions added;
    added.time = Clock::now() - start;
    added.heap_bytes = (bench_support::heap_kb() - heap_before) * 1024.0 / variable_count;
    added.resident_bytes =
        (bench_support::resident_kb() - resident_before) * 1024.0 / variable_count;
    return added;
}

// The library's call with the attributes that the binding gives a Double
// variable.
void add_with_library(ServerLock& lock, const NodeId& folder, const NodeId& id,
                      const std::string& name, double value) {
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    attributes.specifiedAttributes = 0;
    attributes.displayName =
        UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(name.c_str()));
    attributes.description = UA_LOCALIZEDTEXT(const_cast<char*>(""), const_cast<char*>(""));
    attributes.writeMask = 0;
    attributes.userWriteMask = 0;
    UA_Variant_setScalar(&attributes.value, &value, &UA_TYPES[UA_TYPES_DOUBLE]);
    attributes.dataType = UA_TYPES[UA_TYPES_DOUBLE].typeId;
    attributes.valueRank = UA_VALUERANK_SCALAR;
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
    attributes.userAccessLevel = 0;
    const UA_QualifiedName browse_name =
        UA_QUALIFIEDNAME(detail::raw(id).namespaceIndex, const_cast<char*>(name.c_str()));
    if (UA_Server_addVariableNode(detail::lib(lock), detail::raw(id), detail::raw(folder),
                                  UA_NODEID_NUMERIC(0, ns0::Organizes), browse_name,
                                  UA_NODEID_NUMERIC(0, ns0::BaseDataVariableType), attributes,
                                  nullptr, nullptr) != UA_STATUSCODE_GOOD) {
        throw std::runtime_error("the library's node addition failed");
    }
}

// Each design on a fresh server of its own, the binding first, so that its
// resident figure is that of a process that has not grown yet; the heap
// figures hold for both.
void BM_AddVariableNodes(benchmark::State& state) {
    for (auto _ : state) {  // NOLINT(clang-analyzer-deadcode.DeadStores)
        const Additions binding = timed_additions([](ServerLock& lock, const NodeId& folder,
                                                     const NodeId& id, const std::string& name,
                                                     double value) {
            must(add_variable_node(lock, id, folder, name, name, "", variant_from_double(value)));
        });
        const Additions library = timed_additions(add_with_library);
        report(state, binding.time, library.time, variable_count);
        state.counters["heap_bytes_per_variable"] = binding.heap_bytes;
        state.counters["library_heap_bytes_per_variable"] = library.heap_bytes;
        state.counters["resident_bytes_per_variable"] = binding.resident_bytes;
    }
    state.SetItemsProcessed(state.iterations() * variable_count * 2);
}
BENCHMARK(BM_AddVariableNodes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
