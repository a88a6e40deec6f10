// The memory that strangers who take all their shares make the server hold,
// with the gateway's limits: each stranger session fills its subscriptions
// with unsampled items on the server's time and its event items on the
// Server object with the deepest queue, and sends no Publish while events are
// raised until its share of queued notifications is full (a share filled
// with values instead costs about 0.15 KB a value). Prints malloc's bytes in use and the resident
// memory over the idle server, for one stranger and for ten (which share the server's totals), and
// what an item with its value and a queued event cost. The events carry the one field the test
// client selects (Message); a stranger that selects more fields makes each queued event cost more.
//
//     bench_session_share_memory

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "bench_support/process.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace {

using namespace opcua_binding;
using testing::ItemKind;
using testing::RawClient;

struct Reading {
    double heap_mb = 0;
    double resident_mb = 0;
};

Reading read() {
    return {bench_support::heap_kb() / 1024.0, bench_support::resident_kb() / 1024.0};
}

Reading growth(const Reading& from, const Reading& to) {
    return {to.heap_mb - from.heap_mb, to.resident_mb - from.resident_mb};
}

// The session's data items over its subscriptions, at most a request at a
// time, then its event items.
void take_share(RawClient& client, std::uint32_t data_items) {
    const std::uint32_t batch = server_limits.monitored_items_per_request;
    std::vector<std::uint32_t> subscriptions;
    for (std::uint32_t i = 0; i < server_limits.subscriptions_per_session; ++i) {
        subscriptions.push_back(testing::create_subscription(client));
    }
    std::uint32_t made = 0;
    for (std::size_t i = 0; made < data_items; i = (i + 1) % subscriptions.size()) {
        const std::uint32_t count = std::min(batch, data_items - made);
        static_cast<void>(
            testing::create_items(client, subscriptions[i], ItemKind::Unsampled, made, count));
        made += count;
    }
    static_cast<void>(testing::create_items(client, subscriptions[0], ItemKind::EventDeepQueue,
                                            made, server_limits.event_items_per_session));
}

void run(std::size_t strangers) {
    testing::TestServer open =
        testing::start_server({.policies = {}, .modes = {}, .limits = &server_limits});
    const Reading idle = read();
    const std::uint32_t data_items = static_cast<std::uint32_t>(
        std::min<std::size_t>(server_limits.monitored_items_per_session,
                              server_limits.monitored_items / strangers) -
        server_limits.event_items_per_session);
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < strangers; ++i) {
        take_share(*clients.emplace_back(std::make_unique<RawClient>(open.port)), data_items);
    }
    const Reading items = read();
    // Each event reaches every event item: the share fills after the share
    // over the items of a session.
    const std::size_t events =
        server_limits.queued_notifications_per_session / server_limits.event_items_per_session +
        100;
    testing::raise_events(open.server, events);
    const Reading full = read();
    const Reading item_growth = growth(idle, items);
    const Reading event_growth = growth(items, full);
    const Reading all = growth(idle, full);
    const double item_count = static_cast<double>(strangers) * (data_items + 10.0);
    const double queued =
        static_cast<double>(strangers) * server_limits.queued_notifications_per_session;
    std::printf("%zu stranger(s), %.0f items, %zu events raised\n", strangers, item_count, events);
    std::printf("  items                    heap %+8.1f MB  resident %+8.1f MB  %.2f KB an item\n",
                item_growth.heap_mb, item_growth.resident_mb,
                item_growth.heap_mb * 1024.0 / item_count);
    std::printf("  queued events            heap %+8.1f MB  resident %+8.1f MB  %.2f KB an event\n",
                event_growth.heap_mb, event_growth.resident_mb,
                event_growth.heap_mb * 1024.0 / queued);
    std::printf("  in all                   heap %+8.1f MB  resident %+8.1f MB\n", all.heap_mb,
                all.resident_mb);
    std::fflush(stdout);
}

}  // namespace

int main() {
    try {
        run(1);
        run(10);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "session share memory benchmark: %s\n", error.what());
        return 1;
    }
}
