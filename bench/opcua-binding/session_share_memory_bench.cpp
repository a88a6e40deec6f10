// The memory that strangers who take all their shares make the server hold,
// with the gateway's limits: each stranger session fills its subscriptions
// with unsampled items on the server's time and its event items on the
// Server object with the deepest queue, and sends no Publish while events are
// raised until its share of queued notifications, or of their bytes, is full
// (a share filled with values instead costs about 0.15 KB a value). The events carry a text
// as long as a sensor's name of the gateway as their Message and SourceName,
// the two fields of its alarm events that carry one. Prints malloc's bytes in
// use and the resident memory over the idle server, for one stranger and for
// ten (which share the server's totals), and what an item with its value and
// a queued event cost: once for event items that select the Message alone,
// once for items that select as many clauses as the library allows, each the
// largest field, as a stranger who wants the most of each event would.
// `--share` and `--share-mb` measure with another share of queued
// notifications, in number and in bytes, to size them.
//
//     bench_session_share_memory [--share 25000] [--share-mb 64]

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "bench_support/process.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace {

using namespace opcua_binding;
using testing::ItemKind;
using testing::RawClient;

// As long as the longer names of the gateway's sensors, which its alarms
// carry as their Message and SourceName.
constexpr std::string_view sensor_name =
    "Disk Free C: and D: of the order database cluster node 00042 on db-host-02.example.internal";

// The library's bound on the select clauses of an event filter.
constexpr std::size_t most_select_clauses = 64;

constexpr std::array<std::string_view, 1> message_only = {"Message"};

// Every clause the Message, the largest field of the gateway's alarm events
// (the text with its locale; SourceName holds the text alone): each clause
// copies its field into every event queued.
constexpr auto largest_fields = [] {
    std::array<std::string_view, most_select_clauses> fields{};
    fields.fill("Message");
    return fields;
}();

struct Selection {
    const char* name;
    std::span<const std::string_view> fields;
};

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
// time, then its event items, which select the fields, in the first; that
// subscription.
std::uint32_t take_share(RawClient& client, std::uint32_t data_items,
                         std::span<const std::string_view> fields) {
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
    for (std::uint32_t i = 0; i < server_limits.event_items_per_session; ++i) {
        static_cast<void>(testing::create_event_item(client, subscriptions[0],
                                                     ns0_node_id(ns0::Server),
                                                     server_limits.event_queue_size, fields));
    }
    return subscriptions[0];
}

void run(const ServerLimits& limits, const Selection& selection, std::size_t strangers) {
    testing::TestServer open =
        testing::start_server({.policies = {}, .modes = {}, .limits = &limits});
    const Reading idle = read();
    const std::uint32_t data_items = static_cast<std::uint32_t>(
        std::min<std::size_t>(server_limits.monitored_items_per_session,
                              server_limits.monitored_items / strangers) -
        server_limits.event_items_per_session);
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::uint32_t> event_subscriptions;
    for (std::size_t i = 0; i < strangers; ++i) {
        event_subscriptions.push_back(
            take_share(*clients.emplace_back(std::make_unique<RawClient>(open.port)), data_items,
                       selection.fields));
    }
    const Reading items = read();
    // Each event reaches every event item: the share fills after the share
    // over the items of a session.
    const std::size_t events =
        limits.queued_notifications_per_session / limits.event_items_per_session + 100;
    testing::raise_events(open.server, events, sensor_name);
    const Reading full = read();
    const Reading item_growth = growth(idle, items);
    const Reading event_growth = growth(items, full);
    const Reading all = growth(idle, full);
    const double item_count = static_cast<double>(strangers) * (data_items + 10.0);
    // What the strangers' queues held, taken once measured.
    std::size_t held = 0;
    for (std::size_t i = 0; i < strangers; ++i) {
        held += testing::drain_events(*clients[i], event_subscriptions[i]);
    }
    const auto queued = static_cast<double>(held);
    std::printf("%s: %zu stranger(s), %.0f items, %.0f events queued of %zu raised\n",
                selection.name, strangers, item_count, queued, events);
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

int main(int argc, char** argv) {
    ServerLimits limits = server_limits;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 < argc && std::strcmp(argv[i], "--share") == 0) {
            limits.queued_notifications_per_session =
                static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        } else if (i + 1 < argc && std::strcmp(argv[i], "--share-mb") == 0) {
            limits.queued_notification_bytes_per_session =
                std::strtoull(argv[i + 1], nullptr, 10) * 1024U * 1024U;
        } else {
            std::fprintf(stderr, "usage: %s [--share N] [--share-mb MB]\n", argv[0]);
            return 2;
        }
    }
    if (limits.queued_notifications_per_session < limits.event_items_per_session) {
        std::fprintf(stderr, "the share must be at least %u\n", limits.event_items_per_session);
        return 2;
    }
    constexpr double mb = 1024.0 * 1024.0;
    std::printf(
        "share of %u queued notifications and %.0f MB a session, %.0f MB in all, texts of "
        "%zu characters\n",
        limits.queued_notifications_per_session,
        static_cast<double>(limits.queued_notification_bytes_per_session) / mb,
        static_cast<double>(limits.queued_notification_bytes) / mb, sensor_name.size());
    try {
        for (const Selection& selection : {Selection{"Message", message_only},
                                           Selection{"64 clauses, each Message", largest_fields}}) {
            run(limits, selection, 1);
            run(limits, selection, 10);
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "session share memory benchmark: %s\n", error.what());
        return 1;
    }
}
