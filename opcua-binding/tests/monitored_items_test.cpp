// What making, changing and deleting a monitored item costs the server does
// not grow with the items it holds. The figures are the server thread's CPU
// times in one run, compared with each other, not with a clock: a cost that
// grows with the items held shows as a ratio in the hundreds, while the
// bound leaves room for what a larger working set costs the caches.

#include <gtest/gtest.h>
#include <open62541/server.h>

#include <array>
#include <string>
#include <string_view>

#include "dvk_common/testing/sanitizers.hpp"
#include "dvk_tracing/capture.hpp"
#include "lib_access.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "server_internal.hpp"

namespace opcua_binding {
namespace {

using testing::ItemKind;

constexpr std::uint32_t held = 20'000;
constexpr int rounds = 5;
constexpr double bound = 10.0;

TEST(MonitoredItemCostTest, MakingAndDeletingAnItemCostsAboutWhatItCostsOnAnEmptyServer) {
    if (dvk_common::testing::kSanitized) {
        GTEST_SKIP() << "a sanitizer's costs are no measure of the library's";
    }
    struct Row {
        ItemKind kind;
        // What would grow with the items held.
        std::string_view cost;
    };
    const Row rows[] = {
        {ItemKind::Unsampled, "finding each item of a request by its id"},
        {ItemKind::Sampled, "finding a sampling timer of its interval to share the time of"},
        {ItemKind::SampledOwnInterval, "looking through timers none of which it can share"},
        {ItemKind::Event, "taking the item off the list of its node's event items"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(testing::item_kind_name(row.kind)) + ": " + std::string(row.cost));
        const auto empty = testing::churn_cost(row.kind, 0, rounds);
        const auto full = testing::churn_cost(row.kind, held, rounds);
        EXPECT_LT(full.create_us, bound * empty.create_us)
            << "per item made: " << empty.create_us << " µs empty, " << full.create_us
            << " µs holding " << held;
        EXPECT_LT(full.delete_us, bound * empty.delete_us)
            << "per item deleted: " << empty.delete_us << " µs empty, " << full.delete_us
            << " µs holding " << held;
    }
}

// A node watched by event items is deleted and made again with its id: the
// new node's list of event items holds only its own, and deleting the old
// items, newest first, touches neither the new node nor an item gone before.
// (The address sanitizers' build sees an item written after it was freed.)
TEST(MonitoredItemNodeTest, TheEventItemsOfADeletedNodeLeaveItsSuccessorAlone) {
    testing::TestServer open = testing::start_server({.policies = {}, .modes = {}});
    const NodeId watched = *node_id_string(1, "Watched");
    const auto make_node = [&] {
        ServerLock server = open.server.lock();
        ASSERT_TRUE(add_object_node(server, watched, ns0_node_id(ns0::ObjectsFolder), "Watched",
                                    "Watched", ""));
        ASSERT_EQ(UA_Server_writeEventNotifier(detail::lib(server), detail::raw(watched),
                                               UA_EVENTNOTIFIER_SUBSCRIBE_TO_EVENT),
                  UA_STATUSCODE_GOOD);
    };
    make_node();
    testing::RawClient client(open.port);
    const std::uint32_t subscription = testing::create_subscription(client, 100.0);
    constexpr std::array<std::string_view, 1> message = {"Message"};
    const auto watch = [&] {
        return testing::make_event_item(client, subscription, watched, 1, message).id;
    };
    const std::uint32_t older = watch();
    const std::uint32_t newer = watch();
    {
        ServerLock server = open.server.lock();
        ASSERT_EQ(UA_Server_deleteNode(detail::lib(server), detail::raw(watched), true),
                  UA_STATUSCODE_GOOD);
    }
    make_node();
    const std::uint32_t successor = watch();
    // In requests of their own: an item deleted is freed once its request is done.
    for (const std::uint32_t old : {newer, older}) {
        const std::array<std::uint32_t, 1> item = {old};
        testing::delete_items(client, subscription, item);
    }
    // The successor's item still gets the node's events.
    {
        ServerLock server = open.server.lock();
        UA_NodeId event;
        ASSERT_EQ(UA_Server_createEvent(detail::lib(server),
                                        UA_NODEID_NUMERIC(0, ns0::BaseEventType), &event),
                  UA_STATUSCODE_GOOD);
        EXPECT_EQ(
            UA_Server_triggerEvent(detail::lib(server), event, detail::raw(watched), nullptr, true),
            UA_STATUSCODE_GOOD);
    }
    EXPECT_EQ(testing::drain_events(client, subscription), 1U);
    const std::array<std::uint32_t, 1> last = {successor};
    testing::delete_items(client, subscription, last);
}

// A line for every item a client makes or deletes is no news at INFO: it
// costs the server's thread as much as the item itself, and the rotation of
// the log files then drops the lines that are.
TEST(MonitoredItemLogTest, ItemsMadeModifiedAndDeletedAreLoggedAtDebug) {
    const dvk_tracing::ScopedCapture capture;
    {
        const testing::TestServer open = testing::start_server({.policies = {}, .modes = {}});
        testing::RawClient client(open.port);
        const std::uint32_t subscription = testing::create_subscription(client);
        const auto ids = testing::create_items(client, subscription, ItemKind::Sampled, 0, 3);
        constexpr double two_hours_ms = 7'200'000.0;
        testing::modify_items(client, subscription, ids, two_hours_ms);
        testing::delete_items(client, subscription, ids);
    }
    const std::vector<dvk_tracing::CapturedEvent> events = capture->events();
    for (const std::string_view line : {"Created the MonitoredItem", "Modified the MonitoredItem",
                                        "Deleting the MonitoredItem"}) {
        SCOPED_TRACE(line);
        std::vector<std::string_view> levels;
        for (const dvk_tracing::CapturedEvent& event : events) {
            const auto text = event.fields.find("msg");
            if (text != event.fields.end() && text->second.find(line) != std::string::npos) {
                levels.push_back(dvk_tracing::to_string(event.level));
            }
        }
        EXPECT_EQ(levels, std::vector<std::string_view>(3, "DEBUG"));
    }
}

}  // namespace
}  // namespace opcua_binding
