#include "opcua_binding/server.hpp"

#include <gtest/gtest.h>
#include <open62541/server.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "dvk_common/testing/eventually.hpp"
#include "dvk_tracing/capture.hpp"
#include "lib_access.hpp"
#include "opcua_binding/node_access.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "server_internal.hpp"

namespace opcua_binding {
namespace {

using testing::make_credentials;
using testing::ServerOptions;
using testing::start_server;
using testing::TestClient;
using testing::TestStore;

const NodeId objects_folder = ns0_node_id(ns0::ObjectsFolder);

NodeId id_in(std::uint16_t ns, std::string_view text) {
    return *node_id_string(ns, text);
}

ServerOptions unencrypted() {
    return {.policies = {}, .modes = {}};
}

// Sets a null id of the child of `parent` to the one the server chose for it;
// its browse name lies in namespace 0, the null id's.
void take_chosen_id(ServerLock& server, const NodeId& parent, std::string_view name, NodeId& id) {
    if (id != NodeId()) {
        return;
    }
    auto chosen = find_child_by_browse_name(server, parent, *qualified_name(0, name));
    ASSERT_TRUE(chosen);
    id = std::move(*chosen);
}

// An object "Device" in the objects folder and its variable "Status". A null
// id asks the server to choose one and becomes the id chosen.
void add_device(ServerLock& server, NodeId& device, NodeId& status) {
    ASSERT_TRUE(add_object_node(server, device, objects_folder, "Device", "Device", ""));
    ASSERT_NO_FATAL_FAILURE(take_chosen_id(server, objects_folder, "Device", device));
    ASSERT_TRUE(add_variable_node(server, status, device, "Status", "Status", "the status",
                                  variant_from_bool(false)));
    ASSERT_NO_FATAL_FAILURE(take_chosen_id(server, device, "Status", status));
}

TEST(ServerTest, NodesAreAddedFoundAndWritten) {
    auto started = start_server(unencrypted());
    NodeId device = id_in(1, "Device");
    NodeId status = id_in(1, "Device.Status");
    {
        ServerLock server = started.server.lock();
        ASSERT_NO_FATAL_FAILURE(add_device(server, device, status));
        const auto exists = node_exists(server, status);
        ASSERT_TRUE(exists);
        EXPECT_TRUE(*exists);
        const auto unknown = node_exists(server, id_in(1, "Nothing"));
        ASSERT_TRUE(unknown);
        EXPECT_FALSE(*unknown);

        auto child = find_child_by_browse_name(server, device, *qualified_name(1, "Status"));
        ASSERT_TRUE(child);
        EXPECT_EQ(*child, status);
        auto missing = find_child_by_browse_name(server, device, *qualified_name(1, "Other"));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), StatusCode::Badnomatch);

        auto again = add_object_node(server, device, objects_folder, "Device", "Device", "");
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), Error::Kind::BadOrUncertainSC);
        EXPECT_EQ(again.error().status(), StatusCode::Badnodeidexists);

        auto nul = add_object_node(server, id_in(1, "x"), device, std::string("a\0b", 3), "", "");
        ASSERT_FALSE(nul);
        EXPECT_EQ(nul.error().kind(), Error::Kind::ParsingString);

        ASSERT_TRUE(write_value(server, status, variant_from_bool(true)));
    }
    // A client reads what was written.
    TestClient client;
    ASSERT_EQ(client.connect(started.port), UA_STATUSCODE_GOOD);
    UA_Variant value;
    UA_Variant_init(&value);
    ASSERT_EQ(client.read_value(status, value), UA_STATUSCODE_GOOD);
    ASSERT_TRUE(UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_BOOLEAN]));
    EXPECT_TRUE(*static_cast<UA_Boolean*>(value.data));
    UA_Variant_clear(&value);
}

// Objects and variables have their type, but the type keeps no reference
// back to each of them, whether their ids were asked for or chosen by the
// server.
TEST(ServerTest, AddedNodesHaveTheirTypeWithoutABackReference) {
    auto started = start_server(unencrypted());
    ServerLock server = started.server.lock();
    for (auto [device, status] : {std::pair{id_in(1, "Device"), id_in(1, "Device.Status")},
                                  std::pair{NodeId(), NodeId()}}) {
        SCOPED_TRACE("requested " + to_string(device));
        ASSERT_NO_FATAL_FAILURE(add_device(server, device, status));
        for (const auto& [node, type] : {std::pair{device, ns0::BaseObjectType},
                                         std::pair{status, ns0::BaseDataVariableType}}) {
            SCOPED_TRACE(to_string(node));
            EXPECT_EQ(testing::referenced(server, node, UA_NS0ID_HASTYPEDEFINITION),
                      std::vector<NodeId>{ns0_node_id(type)});
            const std::vector<NodeId> instances =
                testing::referenced(server, ns0_node_id(type), UA_NS0ID_HASTYPEDEFINITION, false);
            EXPECT_EQ(std::count(instances.begin(), instances.end(), node), 0);
        }
        // The folder still lists the object, and the object its variable.
        EXPECT_EQ(testing::referenced(server, device, ns0::Organizes), std::vector<NodeId>{status});
    }
}

TEST(ServerTest, VariableAttributesFollowTheValue) {
    auto started = start_server(unencrypted());
    ServerLock server = started.server.lock();
    UA_Server* lib = detail::lib(server);
    const NodeId folder = id_in(1, "Folder");
    ASSERT_TRUE(add_object_node(server, folder, objects_folder, "Folder", "Folder", ""));
    const NodeId list = id_in(1, "List");
    const NodeId flag = id_in(1, "Flag");
    ASSERT_TRUE(
        add_variable_node(server, list, folder, "List", "List", "", std::vector<UaString>{}));
    ASSERT_TRUE(
        add_variable_node(server, flag, folder, "Flag", "Flag", "", variant_from_bool(true)));

    UA_Int32 rank = 0;
    ASSERT_EQ(UA_Server_readValueRank(lib, detail::raw(list), &rank), UA_STATUSCODE_GOOD);
    EXPECT_EQ(rank, 1);
    UA_Variant dimensions;
    ASSERT_EQ(UA_Server_readArrayDimensions(lib, detail::raw(list), &dimensions),
              UA_STATUSCODE_GOOD);
    ASSERT_EQ(dimensions.arrayLength, 1U);
    EXPECT_EQ(static_cast<UA_UInt32*>(dimensions.data)[0], 0U);
    UA_Variant_clear(&dimensions);
    UA_NodeId data_type;
    ASSERT_EQ(UA_Server_readDataType(lib, detail::raw(list), &data_type), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(UA_NodeId_equal(&data_type, &UA_TYPES[UA_TYPES_STRING].typeId));

    ASSERT_EQ(UA_Server_readValueRank(lib, detail::raw(flag), &rank), UA_STATUSCODE_GOOD);
    EXPECT_EQ(rank, -1);
    ASSERT_EQ(UA_Server_readDataType(lib, detail::raw(flag), &data_type), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(UA_NodeId_equal(&data_type, &UA_TYPES[UA_TYPES_BOOLEAN].typeId));
    UA_Byte access = 0;
    ASSERT_EQ(UA_Server_readAccessLevel(lib, detail::raw(flag), &access), UA_STATUSCODE_GOOD);
    EXPECT_EQ(access, UA_ACCESSLEVELMASK_READ);

    // The browse name lies in the requested node's namespace, the empty
    // description is a null text.
    UA_QualifiedName name;
    ASSERT_EQ(UA_Server_readBrowseName(lib, detail::raw(folder), &name), UA_STATUSCODE_GOOD);
    EXPECT_EQ(name.namespaceIndex, 1);
    UA_QualifiedName_clear(&name);
    UA_LocalizedText description;
    ASSERT_EQ(UA_Server_readDescription(lib, detail::raw(folder), &description),
              UA_STATUSCODE_GOOD);
    EXPECT_EQ(description.text.data, nullptr);
    UA_LocalizedText_clear(&description);

    std::vector<UaString> one;
    one.push_back(*ua_string_from_str("a"));
    ASSERT_TRUE(write_value(server, list, one));
    UA_Variant written;
    ASSERT_EQ(UA_Server_readValue(lib, detail::raw(list), &written), UA_STATUSCODE_GOOD);
    EXPECT_EQ(written.arrayLength, 1U);
    UA_Variant_clear(&written);
}

// A mark reads the value back from the node: whatever was written last,
// scalar or array, stays, and only the status changes, also when the value
// is marked already.
TEST(ServerTest, AMarkKeepsTheValueTheNodeHolds) {
    auto started = start_server(unencrypted());
    ServerLock server = started.server.lock();
    const NodeId level = id_in(1, "Level");
    const NodeId names = id_in(1, "Names");
    ASSERT_TRUE(add_variable_node(server, level, objects_folder, "Level", "Level", "",
                                  variant_from_double(0)));
    ASSERT_TRUE(add_variable_node(server, names, objects_folder, "Names", "Names", "",
                                  std::vector<UaString>{}));
    ASSERT_TRUE(write_value(server, level, variant_from_double(2.5)));
    std::vector<UaString> two;
    two.push_back(*ua_string_from_str("a"));
    two.push_back(*ua_string_from_str("b"));
    ASSERT_TRUE(write_value(server, names, two));

    for (const StatusCode status : {StatusCode::Uncertainlastusablevalue, StatusCode::Bad}) {
        SCOPED_TRACE(to_string(status));
        ASSERT_TRUE(mark_value_status(server, level, status));
        ASSERT_TRUE(mark_value_status(server, names, status));
        auto read = read_node_value(server, level);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->status, status);
        UA_Variant& value = detail::raw(read->value);
        ASSERT_TRUE(UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_DOUBLE]));
        EXPECT_EQ(*static_cast<UA_Double*>(value.data), 2.5);
        auto list = read_node_value(server, names);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->status, status);
        EXPECT_EQ(detail::raw(list->value).arrayLength, 2U);
    }

    auto unknown = mark_value_status(server, id_in(1, "Nothing"), StatusCode::Bad);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), Error::Kind::BadOrUncertainSC);
    EXPECT_EQ(unknown.error().status(), StatusCode::Badnodeidunknown);
}

// A scalar written from the caller's own value reads back as the owned value
// of the same kind, also once the caller's bytes have changed: the server
// keeps a copy of its own, and an empty text is the null string.
TEST(ServerTest, ScalarsWrittenFromTheCallersValueReadBackAsOwnedValues) {
    auto started = start_server(unencrypted());
    ServerLock server = started.server.lock();
    struct Row {
        const char* name;
        std::string text;  // the caller's bytes of a text row
        std::function<Scalar(const std::string&)> scalar;
        std::function<Variant()> expected;
    };
    const auto text_row = [](const char* name, const std::string& text) {
        return Row{name, text, [](const std::string& bytes) { return Scalar(*check_text(bytes)); },
                   [text] { return variant_from_ua_string(*ua_string_from_str(text)); }};
    };
    const std::vector<Row> rows = {
        {"double", "", [](const std::string&) { return Scalar(-2.5); },
         [] { return variant_from_double(-2.5); }},
        {"int64", "", [](const std::string&) { return Scalar(INT64_MIN); },
         [] { return variant_from_int64(INT64_MIN); }},
        {"uint64", "", [](const std::string&) { return Scalar(UINT64_MAX); },
         [] { return variant_from_uint64(UINT64_MAX); }},
        text_row("text", "Connected \u2713 to the server"),
        text_row("empty text", ""),
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const NodeId node = id_in(1, row.name);
        const Variant expected = row.expected();
        ASSERT_TRUE(add_variable_node(server, node, objects_folder, row.name, row.name, "",
                                      variant_copy(expected)));
        std::string bytes = row.text;
        ASSERT_TRUE(write_value_from(server, node, row.scalar(bytes)));
        std::fill(bytes.begin(), bytes.end(), 'x');
        auto read = read_node_value(server, node);
        ASSERT_TRUE(read);
        EXPECT_EQ(UA_order(&detail::raw(read->value), &detail::raw(expected),
                           &UA_TYPES[UA_TYPES_VARIANT]),
                  UA_ORDER_EQ);
        EXPECT_EQ(UA_order(&detail::raw(variant_from_scalar(row.scalar(row.text))),
                           &detail::raw(expected), &UA_TYPES[UA_TYPES_VARIANT]),
                  UA_ORDER_EQ);
    }

    const auto refused = check_text(std::string_view("a\0b", 3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().position, 1U);
    EXPECT_EQ(refused.error().bytes, std::string("a\0b", 3));
}

TEST(ServerTest, InMemoryCertificatesAreTrustedUntilRemoved) {
    const TestStore store;
    auto started = start_server({.store = &store});
    const auto client_credentials = make_credentials();
    const auto connect = [&] {
        TestClient client(client_credentials, SecurityPolicy::Basic256Sha256,
                          SecurityMode::SignAndEncrypt);
        return client.connect(started.port);
    };
    {
        ServerLock server = started.server.lock();
        ASSERT_TRUE(add_in_memory_client_certificate(server, client_credentials.certificate));
        ASSERT_TRUE(add_in_memory_client_certificate(server, client_credentials.certificate));
    }
    EXPECT_EQ(connect(), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(store.rejected_files().empty());
    {
        // One removal takes both entries; removing it again changes nothing.
        ServerLock server = started.server.lock();
        ASSERT_TRUE(remove_in_memory_client_certificate(server, client_credentials.certificate));
        ASSERT_TRUE(remove_in_memory_client_certificate(server, client_credentials.certificate));
    }
    EXPECT_NE(connect(), UA_STATUSCODE_GOOD);
    EXPECT_EQ(store.rejected_files().size(), 1U);
}

TEST(ServerTest, InMemoryCertificatesNeedAVerifier) {
    auto started = start_server();
    ServerLock server = started.server.lock();
    const auto certificate = make_credentials().certificate;
    const auto added = add_in_memory_client_certificate(server, certificate);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), Error::Kind::CertificateStoreNotAccessible);
    const auto removed = remove_in_memory_client_certificate(server, certificate);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind(), Error::Kind::CertificateStoreNotAccessible);
}

// Writes made under one lock reach clients together: the loop handles no
// request while a writer holds the lock, though it waits for requests without
// it. The writer leaves the value even after each lock; a client that is
// answered between the two writes of one lock reads an odd value.
TEST(ServerTest, ClientsNeverSeeHalfOfTheWritesMadeUnderOneLock) {
    const dvk_tracing::ScopedCapture capture;
    auto started = start_server(unencrypted());
    const NodeId counter = id_in(1, "Counter");
    {
        ServerLock server = started.server.lock();
        ASSERT_TRUE(add_variable_node(server, counter, objects_folder, "Counter", "Counter", "",
                                      variant_from_double(0.0)));
    }
    TestClient client;
    ASSERT_EQ(client.connect(started.port), UA_STATUSCODE_GOOD);

    // The writer takes the lock again and again while the client reads, but
    // a bounded number of times per answered read: on a loaded machine a
    // writer that never paused keeps the loop from the lock past the client's
    // time limit. A failed read ends the writer too (jthread), not the
    // program.
    constexpr int pairs_per_read = 64;
    std::mutex progress_mutex;
    std::condition_variable_any progress;
    int answered = 0;  // guarded by progress_mutex
    std::atomic<int> writes{0};
    std::jthread writer([&](const std::stop_token& stop) {
        double even = 2.0;
        int paid = 0;
        while (!stop.stop_requested()) {
            for (int pair = 0; pair < pairs_per_read && !stop.stop_requested(); ++pair) {
                ServerLock server = started.server.lock();
                EXPECT_TRUE(write_value(server, counter, variant_from_double(even - 1.0)));
                EXPECT_TRUE(write_value(server, counter, variant_from_double(even)));
                writes.fetch_add(1);
                even += 2.0;
            }
            std::unique_lock guard(progress_mutex);
            progress.wait(guard, stop, [&] { return answered != paid; });
            paid = answered;
        }
    });
    // The loop and this client can also pass the lock between them for a
    // thousand reads before the writer is scheduled at a moment it is free:
    // the reads go on until the writer got in.
    constexpr int reads = 1000;
    const auto deadline = std::chrono::steady_clock::now() + dvk_common::testing::kEventuallyLimit;
    int odd_reads = 0;
    for (int i = 0;
         i < reads || (writes.load() == 0 && std::chrono::steady_clock::now() < deadline); ++i) {
        UA_Variant value;
        UA_Variant_init(&value);
        ASSERT_EQ(client.read_value(counter, value), UA_STATUSCODE_GOOD);
        ASSERT_TRUE(UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_DOUBLE]));
        if (std::fmod(*static_cast<const double*>(value.data), 2.0) != 0.0) {
            ++odd_reads;
        }
        UA_Variant_clear(&value);
        {
            const std::lock_guard guard(progress_mutex);
            ++answered;
        }
        progress.notify_one();
    }
    writer.request_stop();
    writer.join();
    EXPECT_EQ(odd_reads, 0) << "after " << writes.load() << " locked writes";
    EXPECT_GT(writes.load(), 0);
    EXPECT_TRUE(capture
                    ->find("Could not open the wake-up socket; stopping the server waits for "
                           "its next timer")
                    .empty());
}

}  // namespace
}  // namespace opcua_binding
