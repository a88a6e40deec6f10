// What one session may hold is its share, whatever its subscriptions; the
// strangers' sessions together hold at most the server's totals, beside which
// the gateway's own client is always served; and what a vanished client held
// ends within a bound in time. The limits are the gateway's, or smaller ones
// of the same shape so that a share is reached at a small scale.

#include <gtest/gtest.h>
#include <open62541/server.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/testing/sanitizers.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/strings.hpp"
#include "opcua_binding/testing/item_churn.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "opcua_binding/testing/session_diagnostics.hpp"
#include "opcua_binding/variant.hpp"
#include "server_internal.hpp"

namespace opcua_binding {
namespace {

using testing::ItemKind;
using testing::Owned;
using testing::RawClient;
using Clock = std::chrono::steady_clock;

struct Subscription {
    UA_StatusCode result = UA_STATUSCODE_GOOD;
    std::uint32_t id = 0;
    double interval_ms = 0;
    std::uint32_t lifetime_count = 0;
};

// A subscription at the interval that asks to live `lifetime_ms` without a
// Publish.
Subscription subscribe_at(RawClient& client, double interval_ms, double lifetime_ms) {
    Owned<UA_CreateSubscriptionRequest> request(UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONREQUEST]);
    request.value = testing::subscription_request(
        {.publishing_ms = interval_ms, .lifetime_ms = lifetime_ms, .keep_alive_count = 1});
    Owned<UA_CreateSubscriptionResponse> response(UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONRESPONSE]);
    const UA_StatusCode result =
        client.send(&request.value, request.type, &response.value, response.type);
    return {result, response.value.subscriptionId, response.value.revisedPublishingInterval,
            response.value.revisedLifetimeCount};
}

std::uint32_t subscribe_at(RawClient& client) {
    const Subscription made = subscribe_at(client, 1000.0, 600'000.0);
    EXPECT_EQ(made.result, UA_STATUSCODE_GOOD) << UA_StatusCode_name(made.result);
    return made.id;
}

// A session with one subscription of subscribe_at.
struct Subscriber {
    explicit Subscriber(std::uint16_t port) : client(port), subscription(subscribe_at(client)) {}
    RawClient client;
    std::uint32_t subscription;
};

std::vector<std::string> status_names(const std::vector<UA_StatusCode>& codes) {
    std::vector<std::string> named;
    named.reserve(codes.size());
    for (const UA_StatusCode code : codes) {
        named.emplace_back(UA_StatusCode_name(code));
    }
    return named;
}

std::vector<std::string> repeated(std::size_t count, const std::string& name) {
    return std::vector<std::string>(count, name);
}

// Small limits of the gateway's shape: every share and total is reached with
// a few items.
ServerLimits small_limits() {
    ServerLimits limits = server_limits;
    limits.subscriptions_per_session = 2;
    limits.subscriptions = 4;
    limits.monitored_items_per_subscription = 5;
    limits.monitored_items_per_session = 6;
    limits.event_items_per_session = 2;
    limits.monitored_items = 12;
    return limits;
}

const testing::ServerOptions no_security = {.policies = {}, .modes = {}};

// A Message as long as a sensor's name, selected in every select clause the
// library allows: the costliest event a stranger's item may ask for.
constexpr std::string_view sensor_length_message =
    "Disk Free C: and D: of the order database cluster node 00042 on "
    "db-host-02.example.internal";
constexpr std::size_t message_clauses = 64;

std::array<std::string_view, message_clauses> message_in_every_clause() {
    std::array<std::string_view, message_clauses> fields{};
    fields.fill("Message");
    return fields;
}

// The gateway's limits with event queues of 1,000 and the shares of queued
// notifications given (0: none), in number a session and in bytes a session
// and of all strangers' sessions.
ServerLimits queue_share_limits(std::uint32_t per_session, std::uint64_t bytes_per_session,
                                std::uint64_t bytes) {
    ServerLimits limits = server_limits;
    limits.event_queue_size = 1'000;
    limits.queued_notifications_per_session = per_session;
    limits.queued_notification_bytes_per_session = bytes_per_session;
    limits.queued_notification_bytes = bytes;
    return limits;
}

// A session that asks for more than its share is refused with the standard
// code, and another session still gets a whole share.
TEST(SessionSharesTest, AnItemPastTheShareIsRefusedWhileAnotherSessionIsServed) {
    struct Row {
        std::string share;
        ItemKind kind;
        std::uint32_t (*size)(const ServerLimits&);
    };
    const Row rows[] = {
        {"monitored items of a session", ItemKind::Unsampled,
         [](const ServerLimits& l) { return l.monitored_items_per_session; }},
        {"event items of a session", ItemKind::Event,
         [](const ServerLimits& l) { return l.event_items_per_session; }},
    };
    const ServerLimits limits = small_limits();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.share);
        testing::ServerOptions options = no_security;
        options.limits = &limits;
        testing::TestServer open = testing::start_server(options);
        const std::uint32_t share = row.size(limits);
        // The share and `more` items, split over two subscriptions, each
        // within its own limit.
        const auto take = [&](RawClient& client, std::uint32_t more) {
            const std::uint32_t first = subscribe_at(client);
            const std::uint32_t second = subscribe_at(client);
            auto made =
                status_names(testing::try_create_items(client, first, row.kind, 0, share / 2));
            for (std::string& code : status_names(testing::try_create_items(
                     client, second, row.kind, share / 2, share - share / 2 + more))) {
                made.push_back(std::move(code));
            }
            return made;
        };
        RawClient stranger(open.port);
        EXPECT_EQ(take(stranger, 1), [&] {
            auto expected = repeated(share, "Good");
            expected.emplace_back("BadTooManyMonitoredItems");
            return expected;
        }());
        RawClient other(open.port);
        EXPECT_EQ(take(other, 0), repeated(share, "Good"));
    }
}

// Events raised while two sessions send no Publish: each session's items
// queue at most its share beyond the newest of each item (and an overflow
// event each), however deep their queues, and each session gets its share.
TEST(SessionSharesTest, TheNotificationsQueuedForASessionStopAtItsShare) {
    ServerLimits limits = server_limits;
    limits.event_queue_size = 1'000;
    limits.queued_notifications_per_session = 20;
    testing::ServerOptions options = no_security;
    options.limits = &limits;
    testing::TestServer open = testing::start_server(options);
    constexpr std::uint32_t items = 2;
    constexpr std::size_t raised = 100;
    Subscriber first(open.port);
    Subscriber second(open.port);
    for (Subscriber* session : {&first, &second}) {
        ASSERT_EQ(status_names(testing::try_create_items(session->client, session->subscription,
                                                         ItemKind::EventDeepQueue, 0, items)),
                  repeated(items, "Good"));
    }
    testing::raise_events(open.server, raised);
    for (Subscriber* session : {&first, &second}) {
        const std::size_t queued = testing::drain_events(session->client, session->subscription);
        EXPECT_GE(queued, limits.queued_notifications_per_session);
        EXPECT_LE(queued, limits.queued_notifications_per_session + 2 * items)
            << "of " << items * raised << " events raised for its items";
    }
}

// Events whose items select a long text in every select clause the library
// allows, raised while three sessions send no Publish: past the bytes a
// session, or the sessions together, may queue, the costly sessions' queues
// stop growing at a few events while a session of a one-field item still
// gets what its own bytes hold.
TEST(SessionSharesTest, TheBytesQueuedForSessionsStopAtTheirBudget) {
    const auto costly_fields = message_in_every_clause();
    const std::array<std::string_view, 1> cheap_fields = {"Message"};
    // An event of the costly items takes at least its texts.
    constexpr std::uint64_t budget = 200'000;
    constexpr std::size_t costly_items = 2;
    constexpr std::size_t raised = 100;
    constexpr std::size_t most_events = budget / (message_clauses * sensor_length_message.size());
    struct Row {
        std::string budget;
        std::uint64_t per_session;
        std::uint64_t total;
        // The costly sessions' events queued, each session's or together.
        bool together;
        std::size_t cheap_at_least;
    };
    const Row rows[] = {
        {"of a session", budget, 0, false, raised},
        {"of all sessions", 0, budget, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.budget);
        const ServerLimits limits = queue_share_limits(
            server_limits.queued_notifications_per_session, row.per_session, row.total);
        testing::TestServer open = testing::start_unencrypted(limits);
        Subscriber first(open.port);
        Subscriber second(open.port);
        Subscriber cheap(open.port);
        for (Subscriber* session : {&first, &second}) {
            for (std::size_t i = 0; i < costly_items; ++i) {
                static_cast<void>(testing::create_event_item(
                    session->client, session->subscription, ns0_node_id(ns0::Server),
                    limits.event_queue_size, costly_fields));
            }
        }
        static_cast<void>(testing::create_event_item(cheap.client, cheap.subscription,
                                                     ns0_node_id(ns0::Server),
                                                     limits.event_queue_size, cheap_fields));
        testing::raise_events(open.server, raised, sensor_length_message);
        // Beside the bytes, each item keeps its newest and an overflow event.
        const std::size_t slack = 2 * costly_items;
        const std::size_t first_queued = testing::drain_events(first.client, first.subscription);
        const std::size_t second_queued = testing::drain_events(second.client, second.subscription);
        if (row.together) {
            EXPECT_LE(first_queued + second_queued, most_events + 2 * slack);
        } else {
            EXPECT_LE(first_queued, most_events + slack);
            EXPECT_LE(second_queued, most_events + slack);
        }
        EXPECT_GE(first_queued, costly_items) << "of " << costly_items * raised << " raised";
        EXPECT_GE(second_queued, costly_items) << "of " << costly_items * raised << " raised";
        EXPECT_GE(testing::drain_events(cheap.client, cheap.subscription), row.cheap_at_least);
    }
}

// A client that sends Publish requests but acknowledges nothing leaves every
// message kept for a Republish: what they hold counts against its session's
// share and the strangers' total, in number and in bytes, as what its items
// queue does. Past either, the oldest kept message goes first, while each
// Publish still hands over every event raised since the last one.
TEST(SessionSharesTest, TheMessagesKeptForARepublishCountAgainstTheShare) {
    const auto costly_fields = message_in_every_clause();
    constexpr std::uint64_t budget = 200'000;
    struct Row {
        std::string share;
        std::uint32_t per_session;
        std::uint64_t bytes_per_session;
        std::uint64_t bytes;
        // The most events the share holds.
        std::size_t most_events;
    };
    // An event of the costly items takes at least its texts.
    constexpr std::size_t most_costly = budget / (message_clauses * sensor_length_message.size());
    const Row rows[] = {
        {"the notifications of a session", 20, 0, 0, 20},
        {"the bytes of a session", 0, budget, 0, most_costly},
        {"the bytes of all strangers' sessions", 0, 0, budget, most_costly},
    };
    // More than either share holds.
    constexpr std::size_t rounds = 7;
    constexpr std::size_t per_round = 6;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.share);
        const ServerLimits limits =
            queue_share_limits(row.per_session, row.bytes_per_session, row.bytes);
        testing::TestServer open = testing::start_unencrypted(limits);
        RawClient client(open.port);
        const std::uint32_t subscription = testing::create_subscription(client, 100.0);
        static_cast<void>(testing::create_event_item(client, subscription, ns0_node_id(ns0::Server),
                                                     limits.event_queue_size, costly_fields));
        testing::Published last;
        std::vector<std::uint32_t> sent;
        for (std::size_t round = 0; round < rounds; ++round) {
            testing::raise_events(open.server, per_round, sensor_length_message);
            do {
                last = testing::publish(client);
                ASSERT_EQ(last.result, UA_STATUSCODE_GOOD) << UA_StatusCode_name(last.result);
            } while (last.keep_alive);
            EXPECT_EQ(last.events, per_round) << "in round " << round;
            sent.push_back(last.sequence);
        }
        EXPECT_LE(last.available.size() * per_round, row.most_events)
            << "messages kept of " << rounds << " sent";
        ASSERT_FALSE(last.available.empty());
        EXPECT_EQ(last.available.back(), sent.back()) << "the newest message is kept";
        Owned<UA_RepublishRequest> republish(UA_TYPES[UA_TYPES_REPUBLISHREQUEST]);
        republish.value.subscriptionId = subscription;
        republish.value.retransmitSequenceNumber = sent.front();
        Owned<UA_RepublishResponse> republished(UA_TYPES[UA_TYPES_REPUBLISHRESPONSE]);
        EXPECT_EQ(
            client.send(&republish.value, republish.type, &republished.value, republished.type),
            UA_STATUSCODE_BADMESSAGENOTAVAILABLE)
            << "the oldest message went first";
    }
}

// Strangers hold every subscription and item of the server that they may;
// the gateway's own client (its user token) still gets its subscriptions and
// more items than a stranger's share, while a client of the own client's
// certificate without the token, one that only claims its application URI,
// or an unencrypted one, is refused.
TEST(SessionSharesTest, TheOwnClientIsServedWhileStrangersHoldEveryShare) {
    const ServerLimits limits = small_limits();
    const testing::Credentials own = testing::make_credentials({"Own Client", "urn:test:own"});
    const testing::Credentials pretender =
        testing::make_credentials({"Own Client", "urn:test:own"});
    testing::ServerOptions options = {
        .policies = {SecurityPolicy::None, SecurityPolicy::Basic256Sha256},
        .modes = {SecurityMode::Sign}};
    options.limits = &limits;
    testing::TestServer open = testing::start_server(options);
    {
        ServerLock server = open.server.lock();
        // Without a certificate store the server trusts every certificate;
        // the own client's gets no more than the others.
        static_cast<void>(add_in_memory_client_certificate(server, own.certificate));
    }
    const UserToken own_token = [&] {
        ServerLock server = open.server.lock();
        return own_client_token(server);
    }();
    std::vector<std::unique_ptr<RawClient>> strangers;
    for (std::uint32_t held = 0; held < limits.subscriptions;
         held += limits.subscriptions_per_session) {
        auto& stranger = strangers.emplace_back(std::make_unique<RawClient>(open.port));
        for (std::uint32_t i = 0; i < limits.subscriptions_per_session; ++i) {
            const std::uint32_t subscription = subscribe_at(*stranger);
            static_cast<void>(testing::try_create_items(*stranger, subscription,
                                                        ItemKind::Unsampled, 0,
                                                        limits.monitored_items_per_subscription));
        }
    }

    struct Row {
        std::string client;
        std::function<std::unique_ptr<RawClient>()> connect;
        UA_StatusCode subscribed;
    };
    const Row rows[] = {
        {"the own client's token",
         [&] {
             return std::make_unique<RawClient>(open.port, own, SecurityPolicy::Basic256Sha256,
                                                &own_token);
         },
         UA_STATUSCODE_GOOD},
        {"the own client's certificate on a signed channel",
         [&] {
             return std::make_unique<RawClient>(open.port, own, SecurityPolicy::Basic256Sha256);
         },
         UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS},
        {"another certificate of the own client's application URI",
         [&] {
             return std::make_unique<RawClient>(open.port, pretender,
                                                SecurityPolicy::Basic256Sha256);
         },
         UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS},
        {"an unencrypted client", [&] { return std::make_unique<RawClient>(open.port); },
         UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.client);
        const std::unique_ptr<RawClient> client = row.connect();
        for (std::uint32_t i = 0; i < limits.subscriptions_per_session; ++i) {
            const Subscription made = subscribe_at(*client, 1000.0, 600'000.0);
            ASSERT_EQ(UA_StatusCode_name(made.result),
                      std::string(UA_StatusCode_name(row.subscribed)));
            if (made.result != UA_STATUSCODE_GOOD) {
                break;
            }
            // One event item per alarm, more than a stranger's share.
            EXPECT_EQ(
                status_names(testing::try_create_items(*client, made.id, ItemKind::Event, 0,
                                                       limits.monitored_items_per_subscription)),
                repeated(limits.monitored_items_per_subscription, "Good"));
        }
    }
}

// A client that vanished without closing its session: its session times out
// and its subscription ends within the longest lifetime in time, whatever its
// publishing interval, so that a new client gets the items it held.
TEST(SessionSharesTest, AVanishedSessionsHoldEndsWithinTheLongestLifetime) {
    struct Row {
        double interval_ms;
    };
    const Row rows[] = {{100.0}, {1'000.0}};
    ServerLimits limits = small_limits();
    limits.monitored_items = limits.monitored_items_per_subscription;
    limits.longest_session_timeout_ms = 1'000.0;
    limits.longest_lifetime_ms = 3'000.0;
    // The library checks the sessions' time-outs and the subscriptions'
    // lifetimes on its timers, not at the instant.
    const auto slack = std::chrono::milliseconds(2'000);
    for (const Row& row : rows) {
        SCOPED_TRACE("publishing every " + std::to_string(row.interval_ms) + " ms");
        testing::ServerOptions options = no_security;
        options.limits = &limits;
        testing::TestServer open = testing::start_server(options);
        RawClient stranger(open.port);
        // Asks to live an hour.
        const Subscription held = subscribe_at(stranger, row.interval_ms, 3'600'000.0);
        ASSERT_EQ(held.result, UA_STATUSCODE_GOOD);
        EXPECT_LE(held.interval_ms * held.lifetime_count, limits.longest_lifetime_ms);
        ASSERT_EQ(status_names(testing::try_create_items(stranger, held.id, ItemKind::Unsampled, 0,
                                                         limits.monitored_items_per_subscription)),
                  repeated(limits.monitored_items_per_subscription, "Good"));
        stranger.vanish();
        const Clock::time_point vanished = Clock::now();

        RawClient next(open.port);
        // Its keep-alives come well within its own session's time-out.
        const Subscription waiting = subscribe_at(next, 200.0, 600'000.0);
        ASSERT_EQ(waiting.result, UA_STATUSCODE_GOOD);
        const std::uint32_t subscription = waiting.id;
        const auto deadline =
            vanished + std::chrono::milliseconds(static_cast<int>(limits.longest_lifetime_ms)) +
            slack;
        std::vector<UA_StatusCode> made;
        while (Clock::now() < deadline) {
            made = testing::try_create_items(next, subscription, ItemKind::Unsampled, 0, 1);
            if (made == std::vector<UA_StatusCode>{UA_STATUSCODE_GOOD}) {
                break;
            }
            // Tries again after the next keep-alive of its subscription.
            static_cast<void>(testing::drain_events(next, subscription));
        }
        EXPECT_EQ(status_names(made), repeated(1, "Good"))
            << "the vanished client's items were still held "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - vanished)
                   .count()
            << " ms later";
    }
}

// A session closed without deleting its subscriptions leaves them detached
// for their lifetime: the server's events meanwhile reach no client, and
// their event items keep nothing of them.
TEST(SessionSharesTest, EventsForTheItemsOfADetachedSubscriptionCostNothing) {
    testing::TestServer open = testing::start_server(no_security);
    RawClient stranger(open.port);
    const std::uint32_t subscription = testing::create_subscription(stranger);
    constexpr std::array<std::string_view, 1> message = {"Message"};
    for (std::uint32_t i = 0; i < server_limits.event_items_per_session; ++i) {
        (void)testing::create_event_item(stranger, subscription, ns0_node_id(ns0::Server), 0,
                                         message);
    }
    Owned<UA_CloseSessionRequest> close(UA_TYPES[UA_TYPES_CLOSESESSIONREQUEST]);
    close.value.deleteSubscriptions = false;
    Owned<UA_CloseSessionResponse> closed(UA_TYPES[UA_TYPES_CLOSESESSIONRESPONSE]);
    testing::call(stranger, close, closed);

    // The first events also grow the server's node store to its working size.
    constexpr std::size_t events = 2'000;
    testing::raise_events(open.server, events, "sensor is down");
    const std::size_t before = dvk_common::testing::heap_in_use();
    testing::raise_events(open.server, events, "sensor is down");
    const std::size_t after = dvk_common::testing::heap_in_use();
    EXPECT_LT(after - std::min(after, before), 256U * 1024U)
        << "bytes kept for " << events << " events on " << server_limits.event_items_per_session
        << " event items of a detached subscription";
}

// A session closed without deleting its subscriptions leaves them detached,
// and what their items queue meanwhile still counts against that session's
// share, all of them together: a vanished stranger holds one share, not one
// for each subscription it made. Their values are large, so that what they
// hold beyond the share would take the room the strangers' total leaves
// another session for its own share.
TEST(SessionSharesTest, ADetachedSubscriptionStaysCountedAgainstTheShareOfItsSession) {
    constexpr std::uint32_t share = 20;
    constexpr std::size_t value_size = 10'000;
    constexpr std::uint32_t subscriptions = 5;
    constexpr std::uint32_t items_each = 2;
    // The detached subscriptions' share, an item's newest each, and the other
    // session's share fit; the detached subscriptions' items filled to the
    // share each do not.
    constexpr std::uint64_t total = 80 * value_size;
    ServerLimits limits = queue_share_limits(share, 0, total);
    limits.queue_size = 100;
    testing::TestServer open = testing::start_unencrypted(limits);
    const NodeId level = *node_id_string(1, "Level");
    std::size_t written = 0;
    const auto write = [&](std::size_t count) {
        ServerLock server = open.server.lock();
        for (std::size_t i = 0; i < count; ++i, ++written) {
            std::string value(value_size, 'x');
            value.replace(0, std::to_string(written).size(), std::to_string(written));
            ASSERT_TRUE(
                write_value(server, level, variant_from_ua_string(*ua_string_from_str(value))));
        }
    };
    {
        ServerLock server = open.server.lock();
        ASSERT_TRUE(add_variable_node(server, level, ns0_node_id(ns0::ObjectsFolder), "Level",
                                      "Level", "",
                                      variant_from_ua_string(*ua_string_from_str("start"))));
    }
    {
        RawClient stranger(open.port);
        for (std::uint32_t s = 0; s < subscriptions; ++s) {
            const std::uint32_t subscription = subscribe_at(stranger);
            for (std::uint32_t i = 0; i < items_each; ++i) {
                static_cast<void>(
                    testing::create_value_item(stranger, subscription, level, limits.queue_size));
            }
        }
        Owned<UA_CloseSessionRequest> close(UA_TYPES[UA_TYPES_CLOSESESSIONREQUEST]);
        close.value.deleteSubscriptions = false;
        Owned<UA_CloseSessionResponse> closed(UA_TYPES[UA_TYPES_CLOSESESSIONRESPONSE]);
        testing::call(stranger, close, closed);
    }
    write(30);
    Subscriber other(open.port);
    static_cast<void>(
        testing::create_value_item(other.client, other.subscription, level, limits.queue_size));
    write(30);
    EXPECT_GE(testing::drain(other.client, other.subscription).values, share)
        << "values of the other session's share of " << share;
}

// The gateway's limits: a subscription lives what it asks in time up to the
// longest lifetime, whatever its publishing interval, and a session's
// time-out is revised to the longest.
TEST(SessionSharesTest, ALifetimeIsCountedInTime) {
    struct Row {
        double interval_ms;
        double asked_ms;
    };
    const Row rows[] = {
        {100.0, 30'000.0},      {100.0, 600'000.0},    {100.0, 3'600'000.0},    {1'000.0, 60'000.0},
        {1'000.0, 3'600'000.0}, {10'000.0, 600'000.0}, {10'000.0, 3'600'000.0},
    };
    testing::TestServer open = testing::start_server(no_security);
    RawClient client(open.port);
    const double longest = server_limits.longest_lifetime_ms;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.interval_ms) + " ms asking " +
                     std::to_string(row.asked_ms) + " ms");
        const Subscription made = subscribe_at(client, row.interval_ms, row.asked_ms);
        ASSERT_EQ(made.result, UA_STATUSCODE_GOOD);
        EXPECT_EQ(made.interval_ms, row.interval_ms);
        const double lives_ms = made.interval_ms * made.lifetime_count;
        EXPECT_LE(lives_ms, longest);
        EXPECT_GE(lives_ms, std::min(row.asked_ms, longest));
        testing::delete_subscription(client, made.id);
    }
    ServerLock server = open.server.lock();
    const testing::SessionDiagnostics diagnostics(detail::lib(server));
    ASSERT_EQ(diagnostics.sessions().size(), 1U);
    // The library's client asks for 20 minutes.
    EXPECT_EQ(diagnostics.sessions()[0].actualSessionTimeout,
              server_limits.longest_session_timeout_ms);
}

}  // namespace
}  // namespace opcua_binding
