// What making, changing and deleting a monitored item costs the server does
// not grow with the items it holds. The figures are the server thread's CPU
// times in one run, compared with each other, not with a clock: a cost that
// grows with the items held shows as a ratio in the hundreds, while the
// bound leaves room for what a larger working set costs the caches.

#include <gtest/gtest.h>

#include <string>

#include "dvk_common/testing/sanitizers.hpp"
#include "dvk_tracing/capture.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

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
