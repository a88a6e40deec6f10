// What monitored items cost the server, as the gateway configures it, on a
// loopback client of the library:
//
// 1. Per kind of item, the server's CPU time per item made and per item
//    deleted when the server holds none against when it holds as many as it
//    may, requests as large as it takes, the oldest items deleted first.
// 2. A triggering link: the server's CPU time per link for requests that add
//    links to items without links against requests that remove and add
//    links on items that hold as many as they may.
// 3. A stranger's worst case of triggering: items on the server's time
//    sampled every second, each linked to as many items as it may, against
//    the same items without links: the server's CPU share and the worst wait
//    of another client that reads the server's time every 250 ms.
//
// Prints both figures of each pair and their ratio.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace {

using namespace opcua_binding;
using testing::ItemKind;
using testing::RawClient;

constexpr int rounds = 5;
const std::uint32_t batch = server_limits.monitored_items_per_request;
const std::uint32_t links = server_limits.triggering_links_per_item;

// Makes `count` items of the kind, in requests as large as the server takes.
std::vector<std::uint32_t> create_many(RawClient& client, std::uint32_t subscription, ItemKind kind,
                                       std::uint32_t count) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t made = 0; made < count; made += batch) {
        const auto more =
            testing::create_items(client, subscription, kind, made, std::min(batch, count - made));
        ids.insert(ids.end(), more.begin(), more.end());
    }
    return ids;
}

// The `links` ids of `targets` that item number `t` links to.
std::vector<std::uint32_t> links_of(const std::vector<std::uint32_t>& targets, std::size_t t,
                                    std::size_t first, std::size_t count) {
    std::vector<std::uint32_t> chosen;
    for (std::size_t l = first; l < first + count; ++l) {
        chosen.push_back(targets[(t * links + l) % targets.size()]);
    }
    return chosen;
}

struct PerLink {
    double to_item_without_links_us = 0;
    double to_full_item_us = 0;
};

// In a subscription holding as many items as the server may hold: one request
// per trigger that gives it all its links, then one per trigger that drops
// half of them and adds as many others.
PerLink link_cost() {
    testing::TestServer open = testing::start_server(
        {.policies = {}, .modes = {}, .limits = &testing::one_session_limits});
    RawClient client(open.port);
    const std::uint32_t subscription = testing::create_subscription(client);
    const auto triggers = create_many(client, subscription, ItemKind::Unsampled, batch);
    const auto targets = create_many(client, subscription, ItemKind::Unsampled,
                                     server_limits.monitored_items - batch);
    const std::uint32_t half = links / 2;
    const clockid_t server = testing::server_thread_clock(open.server);
    double start = testing::cpu_us(server);
    for (std::size_t t = 0; t < triggers.size(); ++t) {
        testing::set_triggering(client, subscription, triggers[t], links_of(targets, t, 0, links),
                                {});
    }
    const double empty = testing::cpu_us(server) - start;
    start = testing::cpu_us(server);
    for (std::size_t t = 0; t < triggers.size(); ++t) {
        testing::set_triggering(client, subscription, triggers[t],
                                links_of(targets, t, links, half), links_of(targets, t, 0, half));
    }
    const double full = testing::cpu_us(server) - start;
    const auto per_link = static_cast<double>(triggers.size());
    return {empty / (per_link * links), full / (per_link * 2 * half)};
}

// Reads the server's time every 250 ms on a client of its own until stopped;
// the longest a read took.
class Reader {
  public:
    explicit Reader(std::uint16_t port) : thread_([this, port] { run(port); }) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    Reader(Reader&&) = delete;
    Reader& operator=(Reader&&) = delete;
    ~Reader() { stop(); }

    double stop() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        return worst_ms_;
    }

  private:
    void run(std::uint16_t port) {
        RawClient client(port);
        UA_ReadValueId time;
        UA_ReadValueId_init(&time);
        time.nodeId = UA_NODEID_NUMERIC(0, ns0::Server_ServerStatus_CurrentTime);
        time.attributeId = UA_ATTRIBUTEID_VALUE;
        while (!stop_.load()) {
            const auto start = std::chrono::steady_clock::now();
            UA_ReadRequest request;
            UA_ReadRequest_init(&request);
            request.nodesToRead = &time;
            request.nodesToReadSize = 1;
            UA_ReadResponse response;
            UA_ReadResponse_init(&response);
            client.call(&request, UA_TYPES[UA_TYPES_READREQUEST], &response,
                        UA_TYPES[UA_TYPES_READRESPONSE]);
            UA_ReadResponse_clear(&response);
            const auto took = std::chrono::steady_clock::now() - start;
            worst_ms_ =
                std::max(worst_ms_, std::chrono::duration<double, std::milli>(took).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(250) - took);
        }
    }

    std::atomic<bool> stop_{false};
    double worst_ms_ = 0;  // the reader's own until it is joined
    std::thread thread_;
};

struct Steady {
    double cpu_share = 0;
    double worst_read_ms = 0;
};

// In requests as large as the server takes.
void set_sampling(RawClient& client, std::uint32_t subscription,
                  const std::vector<std::uint32_t>& ids) {
    for (std::size_t at = 0; at < ids.size(); at += batch) {
        testing::set_sampling_mode(
            client, subscription,
            std::span(ids).subspan(at, std::min<std::size_t>(batch, ids.size() - at)));
    }
}

// All the items the server may hold, in one subscription: a tenth of them
// targets that only sample (a trigger reports their last value), the others
// triggers on the server's time sampled every second (its value changes with
// every sample), each linked to `per_trigger` targets. What the server takes
// while they run for `span`.
Steady sample_with_links(std::uint32_t per_trigger) {
    constexpr auto span = std::chrono::seconds(10);
    testing::TestServer open = testing::start_server(
        {.policies = {}, .modes = {}, .limits = &testing::one_session_limits});
    RawClient client(open.port);
    const std::uint32_t subscription = testing::create_subscription(client);
    const std::uint32_t target_count = server_limits.monitored_items / 10;
    const auto targets = create_many(client, subscription, ItemKind::Sampled, target_count);
    set_sampling(client, subscription, targets);
    const auto triggers = create_many(client, subscription, ItemKind::SampledEverySecond,
                                      server_limits.monitored_items - target_count);
    for (std::size_t t = 0; t < triggers.size() && per_trigger > 0; ++t) {
        testing::set_triggering(client, subscription, triggers[t],
                                links_of(targets, t, 0, per_trigger), {});
    }
    Reader reader(open.port);
    const clockid_t server = testing::server_thread_clock(open.server);
    const double cpu_start = testing::cpu_us(server);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double cpu = testing::cpu_us(server) - cpu_start;
    const double wall =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return {cpu / wall, reader.stop()};
}

void print(const char* what, const char* unit, double before, double after) {
    std::printf("  %-24s %10.3f %10.3f %-8s ratio %.3g\n", what, before, after, unit,
                before > 0 ? after / before : 0.0);
}

}  // namespace

int main() {
    try {
        const std::uint32_t full = server_limits.monitored_items - batch;
        std::printf("1. CPU time of the server per item, requests of %u items, median of %d\n",
                    batch, rounds);
        std::printf("  %-24s %10s %10s\n", "", "empty", "holding");
        for (const ItemKind kind : {ItemKind::Unsampled, ItemKind::Sampled,
                                    ItemKind::SampledOwnInterval, ItemKind::Event}) {
            const auto empty = testing::churn_cost(kind, 0, rounds);
            const auto held = testing::churn_cost(kind, full, rounds);
            std::printf(" %s, holding %u\n", std::string(testing::item_kind_name(kind)).c_str(),
                        full);
            print("create", "us/item", empty.create_us, held.create_us);
            print("delete", "us/item", empty.delete_us, held.delete_us);
            std::fflush(stdout);
        }

        std::printf("2. CPU time of the server per triggering link, %u links an item\n", links);
        std::printf("  %-24s %10s %10s\n", "", "no links", "all links");
        const PerLink link = link_cost();
        print("link", "us/link", link.to_item_without_links_us, link.to_full_item_us);
        std::fflush(stdout);

        std::printf("3. %u items sampled every second, each linked to %u items\n",
                    server_limits.monitored_items - server_limits.monitored_items / 10, links);
        std::printf("  %-24s %10s %10s\n", "", "no links", "all links");
        const Steady alone = sample_with_links(0);
        const Steady linked = sample_with_links(links);
        print("server CPU", "share", alone.cpu_share, linked.cpu_share);
        print("worst read", "ms", alone.worst_read_ms, linked.worst_read_ms);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "monitored items benchmark: %s\n", error.what());
        return 1;
    }
}
