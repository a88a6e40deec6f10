#include "opcua_binding/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <iterator>

#include "client_internal.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing.hpp"
#include "dvk_tracing/capture.hpp"
#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace opcua_binding {
namespace {

namespace cm = dvk_certificate_manager;
using dvk_tracing::LevelFilter;
using dvk_tracing::ScopedCapture;
using dvk_tracing::TargetFilter;
using testing::next_event_item;

NodeId client_test_node(std::string_view text) {
    return *node_id_string(1, text);
}

// The threads of this process.
std::size_t thread_count() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

// A secure server that verifies client certificates (None only for
// discovery), with the object "Device" and its condition, and the
// credentials of the clients under test.
class ClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ServerLock server = server_->server.lock();
        ASSERT_TRUE(add_object_node(server, device_, ns0_node_id(ns0::ObjectsFolder), "Device",
                                    "Device", ""));
        auto created = create_condition(server, client_test_node("Device.SensorDown"), device_,
                                        ns0_node_id(ns0::OffNormalAlarmType),
                                        *qualified_name(1, "SensorDown"));
        ASSERT_TRUE(created) << dvk_common::error_chain_text(created.error());
        condition_ = std::move(*created);
    }

    [[nodiscard]] std::string address() const { return fmt::format("127.0.0.1:{}", server_->port); }

    // A client of the credentials trusting these server certificates, whose
    // own certificate the server trusts in memory and which has the server's
    // token for its own clients (as the program's own clients do).
    Client client_trusting(const std::vector<cm::Certificate>& trusted) {
        auto made = client_config(own_.certificate, own_.private_key, trusted);
        if (!made) {
            throw std::runtime_error(dvk_common::error_chain_text(made.error()));
        }
        ServerLock server = server_->server.lock();
        if (!add_in_memory_client_certificate(server, made->certificate())) {
            throw std::runtime_error("the server does not verify client certificates");
        }
        if (!made->use_user_token(own_client_token(server))) {
            throw std::runtime_error("the client took no user token");
        }
        return std::move(*made);
    }

    // Connected and its event loop running.
    Client connected_client() {
        Client client = client_trusting({server_->credentials.certificate});
        auto connected = client.connect(address());
        if (!connected) {
            throw std::runtime_error(dvk_common::error_chain_text(connected.error()));
        }
        if (!client.start_event_loop()) {
            throw std::runtime_error("the event loop did not start");
        }
        return client;
    }

    static EventSubscription subscription(Client& client, const NodeId& node) {
        auto made = client.subscribe_events(node);
        if (!made) {
            throw std::runtime_error(dvk_common::error_chain_text(made.error()));
        }
        return std::move(*made);
    }
    static EventReceiver subscribed(Client& client, const NodeId& node) {
        return std::move(subscription(client, node).events);
    }

    // Connected, its event loop running and subscribed to the device's events.
    std::pair<Client, EventReceiver> subscribed_client() {
        Client client = connected_client();
        EventReceiver receiver = subscribed(client, device_);
        return {std::move(client), std::move(receiver)};
    }

    void trigger_events(int count) {
        ServerLock server = server_->server.lock();
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(trigger_condition_event(server, condition_));
        }
    }

    // An object "Other<n>" with a condition of its own, for each n below `count`.
    struct Device {
        NodeId node;
        NodeId condition;
    };
    std::vector<Device> add_devices(std::size_t count) {
        ServerLock server = server_->server.lock();
        std::vector<Device> devices;
        devices.reserve(count);
        for (std::size_t n = 0; n < count; ++n) {
            const std::string name = fmt::format("Other{}", n);
            NodeId node = client_test_node(name);
            EXPECT_TRUE(
                add_object_node(server, node, ns0_node_id(ns0::ObjectsFolder), name, name, ""));
            auto condition = create_condition(server, client_test_node(name + ".SensorDown"), node,
                                              ns0_node_id(ns0::OffNormalAlarmType),
                                              *qualified_name(1, "SensorDown"));
            if (!condition) {
                throw std::runtime_error(dvk_common::error_chain_text(condition.error()));
            }
            devices.push_back({std::move(node), std::move(*condition)});
        }
        return devices;
    }

    // An event of the condition with this message.
    void announce(const NodeId& condition, std::string_view message) {
        ServerLock server = server_->server.lock();
        ASSERT_TRUE(set_condition_message(server, condition, message));
        ASSERT_TRUE(trigger_condition_event(server, condition));
    }

    // The message of the stream's next item, "" for an error item, "end"
    // after the end of the stream.
    std::string next_message(EventReceiver& receiver) {
        auto item = next_event_item(runtime_, receiver);
        if (!item) {
            return "end";
        }
        return *item ? std::string(ua_string_as_str((*item)->message.value)) : "";
    }

    // "<subscriptions>/<monitored items>" of each of the server's sessions
    // that holds any; a closed session stays listed, empty, until the
    // server's clean-up.
    [[nodiscard]] std::vector<std::string> server_sessions() {
        std::vector<std::string> texts;
        for (const testing::SessionCounts& counts : testing::session_counts(server_->server)) {
            if (counts.subscriptions == 0 && counts.monitored_items == 0) {
                continue;
            }
            texts.push_back(fmt::format("{}/{}", counts.subscriptions, counts.monitored_items));
        }
        return texts;
    }

    // After one node's item was deleted: the server keeps the subscription
    // with the other node's item, which still gets its events.
    void expect_only_one_item_deleted(const ScopedCapture& capture, EventReceiver& other,
                                      const Device& device) {
        const auto answered = capture->wait_for_message("Event monitored item deletion answered");
        ASSERT_TRUE(answered);
        EXPECT_EQ(answered->fields.at("status"), "Good");
        EXPECT_EQ(server_sessions(), std::vector<std::string>{"1/1"});
        announce(device.condition, "still subscribed");
        EXPECT_EQ(next_message(other), "still subscribed");
    }

    dvk_runtime::Runtime runtime_{1};
    testing::TestStore store_;
    std::optional<testing::TestServer> server_ = testing::start_server({.store = &store_});
    testing::Credentials own_ = testing::make_credentials({"Test Client", "urn:test:client"});
    NodeId device_ = client_test_node("Device");
    NodeId condition_;
};

TEST_F(ClientTest, ReceivesTheEventsOfAConditionDecoded) {
    auto [client, receiver] = subscribed_client();
    const UtcDateTime before = utc_now();
    {
        ServerLock server = server_->server.lock();
        ASSERT_TRUE(set_condition_message(server, condition_, "Sensor down"));
        ASSERT_TRUE(set_condition_active(server, condition_));
    }
    auto item = next_event_item(runtime_, receiver);
    ASSERT_TRUE(item);
    ASSERT_TRUE(*item) << dvk_common::error_chain_text(item->error());
    const EventResult& event = **item;
    EXPECT_EQ(event.active.value, true);
    EXPECT_EQ(event.acknowledged.value, false);
    EXPECT_EQ(ua_string_as_str(event.message.value), "Sensor down");
    ASSERT_TRUE(event.time.value);
    EXPECT_GE(*event.time.value, before);
    EXPECT_LE(*event.time.value, utc_now());

    // A malformed event arrives as its error; the subscription stays.
    const auto set_active_text = [](ServerLock& server, const NodeId& condition,
                                    std::string_view text) {
        return set_condition_field(server, condition, "ActiveState",
                                   variant_from_localized_text(*localized_text_new(text)));
    };
    {
        ServerLock server = server_->server.lock();
        ASSERT_TRUE(set_active_text(server, condition_, "On"));
        ASSERT_TRUE(trigger_condition_event(server, condition_));
        ASSERT_TRUE(set_active_text(server, condition_, "Active"));
        ASSERT_TRUE(set_condition_acknowledged(server, condition_));
    }
    auto malformed = next_event_item(runtime_, receiver);
    ASSERT_TRUE(malformed);
    ASSERT_FALSE(*malformed);
    EXPECT_EQ(malformed->error().kind(), Error::Kind::InvalidEventFields);
    auto acknowledged = next_event_item(runtime_, receiver);
    ASSERT_TRUE(acknowledged);
    ASSERT_TRUE(*acknowledged) << dvk_common::error_chain_text(acknowledged->error());
    EXPECT_EQ((*acknowledged)->acknowledged.value, true);
}

TEST_F(ClientTest, OnlyTheGivenServerCertificatesAreTrusted) {
    const cm::Certificate stranger =
        testing::make_credentials({"Other Server", "urn:test:server"}).certificate;
    const cm::Certificate& own_server = server_->credentials.certificate;
    struct Case {
        std::string_view name;
        std::vector<cm::Certificate> trusted;
        bool connects;
    };
    const std::vector<Case> cases = {
        {"the server's", {own_server}, true},
        {"another server's and the server's", {stranger, own_server}, true},
        {"another server's alone", {stranger}, false},
        {"none", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client = client_trusting(c.trusted);
        const auto connected = client.connect(address());
        EXPECT_EQ(connected.has_value(), c.connects);
        if (!connected) {
            EXPECT_EQ(connected.error().kind(), Error::Kind::BadOrUncertainScWithContext);
            EXPECT_EQ(to_string(connected.error()),
                      "Failed to connect to server: bad or uncertain result");
        }
    }
}

// Every node of a client is one monitored item on the client's one
// subscription, and each stream carries its own node's events in order.
TEST_F(ClientTest, ManyNodesShareOneSubscriptionAndEachGetsOnlyItsOwnEvents) {
    constexpr std::size_t nodes = 50;
    const auto devices = add_devices(nodes);
    Client client = connected_client();
    std::vector<EventReceiver> receivers;
    receivers.reserve(nodes);
    for (const Device& device : devices) {
        receivers.push_back(subscribed(client, device.node));
    }
    EXPECT_EQ(server_sessions(), std::vector<std::string>{fmt::format("1/{}", nodes)});
    constexpr int rounds = 3;
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t n = 0; n < nodes; ++n) {
            announce(devices[n].condition, fmt::format("node {} event {}", n, round));
        }
    }
    for (std::size_t n = 0; n < nodes; ++n) {
        SCOPED_TRACE(n);
        for (int round = 0; round < rounds; ++round) {
            EXPECT_EQ(next_message(receivers[n]), fmt::format("node {} event {}", n, round));
        }
    }
    // Whatever reached a wrong stream came before this last event.
    announce(devices[0].condition, "last");
    EXPECT_EQ(next_message(receivers[0]), "last");
    for (std::size_t n = 0; n < nodes; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(receivers[n].size(), 0U);
    }
}

// A subscriber that takes nothing for a while loses neither an event nor
// its node's item: as many events as the server keeps for one item wait for
// it, in order.
TEST_F(ClientTest, AServerQueueOfEventsNobodyTakesAllWaitInOrderAndTheItemStays) {
    Client client = connected_client();
    EventReceiver receiver = subscribed(client, device_);
    std::vector<std::string> sent;
    {
        ServerLock server = server_->server.lock();
        for (std::uint32_t i = 0; i < server_limits.queue_size; ++i) {
            sent.push_back(fmt::format("event {}", i));
            ASSERT_TRUE(set_condition_message(server, condition_, sent.back()));
            ASSERT_TRUE(trigger_condition_event(server, condition_));
        }
    }
    // All of them wait, or the item is gone from the server.
    ASSERT_TRUE(runtime_.block_on(dvk_runtime::testing::eventually([&] {
        return receiver.size() == sent.size() ||
               server_sessions() != std::vector<std::string>{"1/1"};
    })));
    EXPECT_EQ(server_sessions(), std::vector<std::string>{"1/1"});
    for (const std::string& message : sent) {
        EXPECT_EQ(next_message(receiver), message);
    }
    announce(condition_, "after");
    EXPECT_EQ(next_message(receiver), "after");
}

// A subscriber that has stopped taking events loses those its full queue
// cannot take, told once as the loss begins and once when it ends; its item
// stays, and what comes after it catches up reaches it.
TEST_F(ClientTest, AFullQueueDropsEventsInOneToldEpisodeAndKeepsTheItem) {
    ScopedCapture capture(
        TargetFilter{LevelFilter::Warn, {{"opcua_binding::client", LevelFilter::Debug}}});
    const auto others = add_devices(1);
    Client client = connected_client();
    detail::ClientAccess::set_event_queue_capacity(client, 5);
    EventReceiver receiver = subscribed(client, device_);
    EventReceiver other = subscribed(client, others[0].node);
    std::vector<std::string> sent;
    {
        ServerLock server = server_->server.lock();
        for (int i = 0; i < 8; ++i) {
            sent.push_back(fmt::format("event {}", i));
            ASSERT_TRUE(set_condition_message(server, condition_, sent.back()));
            ASSERT_TRUE(trigger_condition_event(server, condition_));
        }
    }
    // Notified after the eight, so the client has offered all of them when it arrives.
    announce(others[0].condition, "behind the eight");
    EXPECT_EQ(next_message(other), "behind the eight");
    const auto dropping = capture->find("Dropping the events of an event monitored item");
    ASSERT_EQ(dropping.size(), 1U);
    EXPECT_EQ(dropping[0].level, dvk_tracing::Level::Warn);
    EXPECT_EQ(dropping[0].fields.at("reason"), "the subscriber left 5 events untaken");
    EXPECT_EQ(receiver.size(), 5U);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(next_message(receiver), sent[i]);
    }
    announce(condition_, "caught up");
    EXPECT_EQ(next_message(receiver), "caught up");
    // Told once the event is queued, so it may come just after it.
    const auto again =
        capture->wait_for_message("Queuing the events of an event monitored item again");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->level, dvk_tracing::Level::Info);
    EXPECT_EQ(again->fields.at("dropped"), "3");
    announce(condition_, "no news");
    EXPECT_EQ(next_message(receiver), "no news");
    EXPECT_EQ(capture->count("Queuing the events of an event monitored item again"), 1U);
    EXPECT_EQ(capture->count("Dropping the events of an event monitored item"), 1U);
    EXPECT_EQ(server_sessions(), std::vector<std::string>{"1/2"});
    EXPECT_EQ(capture->count("Deleting the event monitored item"), 0U);
}

// Ending one node's subscription deletes its item alone, on the server too;
// its stream gives what it holds, then its end.
TEST_F(ClientTest, AnEndedSubscriptionTakesItsItemAlongAndEndsItsStream) {
    const auto others = add_devices(1);
    Client client = connected_client();
    EXPECT_EQ(client.event_item_count(), 0U);
    EventSubscription ended = subscription(client, device_);
    EventReceiver other = subscribed(client, others[0].node);
    EXPECT_EQ(client.event_item_count(), 2U);
    EXPECT_EQ(server_sessions(), std::vector<std::string>{"1/2"});
    announce(condition_, "before the end");
    ASSERT_TRUE(runtime_.block_on(
        dvk_runtime::testing::eventually([&] { return ended.events.size() == 1; })));

    client.unsubscribe_events(ended.id);
    EXPECT_EQ(next_message(ended.events), "before the end");
    EXPECT_EQ(next_message(ended.events), "end");
    ASSERT_TRUE(runtime_.block_on(
        dvk_runtime::testing::eventually([&] { return client.event_item_count() == 1; })));
    EXPECT_EQ(server_sessions(), std::vector<std::string>{"1/1"});
    // Once more: nothing left to do.
    client.unsubscribe_events(ended.id);
    EXPECT_EQ(client.event_item_count(), 1U);
    announce(others[0].condition, "still subscribed");
    EXPECT_EQ(next_message(other), "still subscribed");
}

TEST_F(ClientTest, AGoneReceiverGetsItsItemDeletedByTheNextEvent) {
    ScopedCapture capture(
        TargetFilter{LevelFilter::Warn, {{"opcua_binding::client", LevelFilter::Debug}}});
    const auto others = add_devices(1);
    auto [client, receiver] = subscribed_client();
    EventReceiver other = subscribed(client, others[0].node);
    { const EventReceiver dropped = std::move(receiver); }
    trigger_events(1);
    expect_only_one_item_deleted(capture, other, others[0]);
    const auto deleting = capture->find("Deleting the event monitored item");
    ASSERT_EQ(deleting.size(), 1U);
    EXPECT_EQ(deleting[0].level, dvk_tracing::Level::Debug);
}

// A subscription the client cannot make (here: no session yet) is an error,
// and the next call makes it.
TEST_F(ClientTest, ASubscriptionThatCouldNotBeMadeIsTriedAgain) {
    Client client = client_trusting({server_->credentials.certificate});
    const auto early = client.subscribe_events(device_);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), Error::Kind::BadOrUncertainSC);
    ASSERT_TRUE(client.connect(address()));
    ASSERT_TRUE(client.start_event_loop());
    EventReceiver receiver = subscribed(client, device_);
    EXPECT_EQ(server_sessions(), std::vector<std::string>{"1/1"});
    announce(condition_, "made");
    EXPECT_EQ(next_message(receiver), "made");
}

TEST_F(ClientTest, ALostServerEndsTheEventLoopAndTheStream) {
    ScopedCapture capture(TargetFilter{LevelFilter::Warn, {}});
    auto [client, receiver] = subscribed_client();
    server_.reset();
    const auto ended = capture->wait_for_message("Client event loop ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->level, dvk_tracing::Level::Warn);
    EXPECT_FALSE(ended->fields.at("reason").empty());
    EXPECT_FALSE(next_event_item(runtime_, receiver));
    EXPECT_TRUE(client.event_loop_started());
    const auto again = client.start_event_loop();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), Error::Kind::ClientAlreadyRunning);
}

TEST_F(ClientTest, AClientConnectsAgainOnceTheServerIsBack) {
    ScopedCapture capture(TargetFilter{LevelFilter::Warn, {}});
    auto [client, receiver] = subscribed_client();
    auto running = client.event_loop_running_receiver();
    EXPECT_TRUE(client.event_loop_running());
    const auto again_while_running = client.reconnect(address());
    ASSERT_FALSE(again_while_running);
    EXPECT_EQ(again_while_running.error().kind(), Error::Kind::ClientAlreadyRunning);

    const std::uint16_t port = server_->port;
    const testing::Credentials credentials = server_->credentials;
    server_.reset();
    // The thread clears the flag as it ends, after its WARN.
    runtime_.block_on([&]() -> dvk_runtime::Task<void> {
        co_await running.async_wait_for([](bool is_running) { return !is_running; });
    }());
    EXPECT_FALSE(client.event_loop_running());
    EXPECT_EQ(capture->count("Client event loop ended"), 1U);
    EXPECT_FALSE(next_event_item(runtime_, receiver));
    // Nobody listens: the attempt fails and may be made again.
    EXPECT_FALSE(client.reconnect(address()));
    EXPECT_FALSE(client.event_loop_started());

    server_ = testing::start_server({.store = &store_, .port = port, .credentials = &credentials});
    {
        ServerLock server = server_->server.lock();
        ASSERT_TRUE(add_in_memory_client_certificate(server, client.certificate()));
        // A server started anew has a new token for its own clients.
        ASSERT_TRUE(client.use_user_token(own_client_token(server)));
        ASSERT_TRUE(add_object_node(server, device_, ns0_node_id(ns0::ObjectsFolder), "Device",
                                    "Device", ""));
        auto created = create_condition(server, client_test_node("Device.SensorDown"), device_,
                                        ns0_node_id(ns0::OffNormalAlarmType),
                                        *qualified_name(1, "SensorDown"));
        ASSERT_TRUE(created);
        condition_ = std::move(*created);
    }
    // After the failed attempt the client counts as never started.
    const auto connected = client.connect(address());
    ASSERT_TRUE(connected) << dvk_common::error_chain_text(connected.error());
    ASSERT_TRUE(client.start_event_loop());
    EXPECT_TRUE(client.event_loop_running());
    auto renewed = client.subscribe_events(device_);
    ASSERT_TRUE(renewed) << dvk_common::error_chain_text(renewed.error());
    EXPECT_EQ(server_sessions(), std::vector<std::string>{"1/1"});
    trigger_events(1);
    auto item = next_event_item(runtime_, renewed->events);
    ASSERT_TRUE(item && *item);
}

// A session the server closes while the connection stays ends the event loop
// as a lost connection does, so that the owner connects again.
TEST_F(ClientTest, ASessionTheServerClosesEndsTheEventLoop) {
    ScopedCapture capture(TargetFilter{LevelFilter::Warn, {}});
    auto [client, receiver] = subscribed_client();
    auto running = client.event_loop_running_receiver();
    ASSERT_EQ(testing::close_all_sessions(server_->server), 1U);
    const auto ended = capture->wait_for_message("Client event loop ended");
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->fields.at("status"), "Badsessionidinvalid") << ended->fields.at("reason");
    runtime_.block_on([&]() -> dvk_runtime::Task<void> {
        co_await running.async_wait_for([](bool is_running) { return !is_running; });
    }());
    EXPECT_FALSE(next_event_item(runtime_, receiver));

    const auto again = client.reconnect(address());
    ASSERT_TRUE(again) << dvk_common::error_chain_text(again.error());
    // A new subscription of the new session carries both items.
    const auto others = add_devices(1);
    EventReceiver renewed = subscribed(client, device_);
    EventReceiver other = subscribed(client, others[0].node);
    EXPECT_EQ(server_sessions(), std::vector<std::string>{"1/2"});
    announce(condition_, "renewed");
    announce(others[0].condition, "other renewed");
    EXPECT_EQ(next_message(renewed), "renewed");
    EXPECT_EQ(next_message(other), "other renewed");
}

TEST_F(ClientTest, TheEventLoopStartsOnceAndEndsWithTheClient) {
    const std::size_t before = thread_count();
    std::optional<EventReceiver> receiver;
    {
        auto subscribed = subscribed_client();
        Client& client = subscribed.first;
        receiver = std::move(subscribed.second);
        EXPECT_EQ(thread_count(), before + 1);
        const auto again = client.start_event_loop();
        ASSERT_FALSE(again);
        EXPECT_EQ(to_string(again.error()), "Client event loop already started");
    }
    EXPECT_EQ(thread_count(), before);
    // Releasing the client ended the stream.
    EXPECT_FALSE(next_event_item(runtime_, *receiver));
}

// The event-loop thread holds the client while it waits in the library (here
// for up to a day). The calls from another thread (the subscriptions) and the
// release go ahead of that wait, and the events reach their streams. The
// library also ends its wait at its own timers, so this shows the hand-over
// between the threads, not how soon it comes.
TEST_F(ClientTest, CallsAndTheReleaseGoAheadOfTheEventLoopsWait) {
    const auto devices = add_devices(3);
    std::optional<EventReceiver> kept;
    {
        Client client = client_trusting({server_->credentials.certificate});
        detail::ClientAccess::set_loop_wait(client, std::chrono::hours(24));
        ASSERT_TRUE(client.connect(address()));
        ASSERT_TRUE(client.start_event_loop());
        std::vector<EventReceiver> receivers;
        receivers.reserve(devices.size());
        for (const Device& device : devices) {
            receivers.push_back(subscribed(client, device.node));
        }
        for (std::size_t n = 0; n < devices.size(); ++n) {
            SCOPED_TRACE(n);
            announce(devices[n].condition, fmt::format("node {}", n));
            EXPECT_EQ(next_message(receivers[n]), fmt::format("node {}", n));
        }
        kept = std::move(receivers.front());
    }
    // Releasing the client ended the stream.
    EXPECT_FALSE(next_event_item(runtime_, *kept));
}

// Released under a running server, the client leaves it nothing to answer on
// a closed socket: the server logs no warning or error until the channel has
// closed.
TEST_F(ClientTest, AReleasedClientLeavesTheServerQuiet) {
    ScopedCapture capture(TargetFilter{LevelFilter::Info, {}});
    {
        auto [client, receiver] = subscribed_client();
        auto second = client.subscribe_events(device_);
        ASSERT_TRUE(second) << dvk_common::error_chain_text(second.error());
        trigger_events(1);
        ASSERT_TRUE(next_event_item(runtime_, receiver));
    }
    const auto from_server = [](const dvk_tracing::CapturedEvent& event) {
        const auto source = event.fields.find("source");
        return source != event.fields.end() && source->second == "server";
    };
    ASSERT_TRUE(capture->wait_for([&](const dvk_tracing::CapturedEvent& event) {
        return from_server(event) &&
               event.fields.at("msg").find("SecureChannel closed") != std::string::npos;
    }));
    for (const auto& event : capture->events()) {
        if (from_server(event)) {
            EXPECT_GT(event.level, dvk_tracing::Level::Warn) << event.fields.at("msg");
        }
    }
}

// Standard input replaced by a pipe that holds one line, for the scope.
class StdinLine {
  public:
    StdinLine() {
        if (::pipe(ends_.data()) != 0 || ::write(ends_[1], "secret\n", 7) != 7) {
            throw std::runtime_error("no pipe");
        }
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(ends_[0], STDIN_FILENO);
    }
    StdinLine(const StdinLine&) = delete;
    StdinLine& operator=(const StdinLine&) = delete;
    StdinLine(StdinLine&&) = delete;
    StdinLine& operator=(StdinLine&&) = delete;
    ~StdinLine() {
        ::dup2(saved_, STDIN_FILENO);
        for (const int fd : {saved_, ends_[0], ends_[1]}) {
            ::close(fd);
        }
    }
    [[nodiscard]] int unread() const {
        int bytes = 0;
        ::ioctl(ends_[0], FIONREAD, &bytes);
        return bytes;
    }

  private:
    std::array<int, 2> ends_{};
    int saved_ = -1;
};

TEST_F(ClientTest, ConstructionAndConnectionFailuresAreErrors) {
    const auto no_uri = client_config(cm::test_certs::make_certificate(), own_.private_key, {});
    ASSERT_FALSE(no_uri);
    EXPECT_EQ(to_string(no_uri.error()),
              "Certificate is missing application URI: bad or uncertain result");
    EXPECT_EQ(no_uri.error().status(), StatusCode::Badcertificateinvalid);

    // A PKCS#8 structure whose key the library cannot read: it would ask
    // for a password on standard input.
    const std::array<std::uint8_t, 24> unreadable = {
        0x30, 0x16, 0x02, 0x01, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48,
        0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x02, 0x30, 0x00};
    auto key = cm::parse_private_key(unreadable);
    ASSERT_TRUE(key);
    {
        const StdinLine input;
        const auto refused = client_config(own_.certificate, std::move(*key), {});
        ASSERT_FALSE(refused);
        EXPECT_EQ(to_string(refused.error()), "init client config: bad or uncertain result");
        EXPECT_EQ(input.unread(), 7);
    }

    const auto bad_request = Client::create({.country = "DE",
                                             .organization = "Dravik GmbH",
                                             .common_name = std::string("a\0b", 3),
                                             .application_uri = "urn:test:client",
                                             .dns_name = "localhost"},
                                            {});
    ASSERT_FALSE(bad_request);
    EXPECT_EQ(bad_request.error().kind(), Error::Kind::CertError);

    Client client = client_trusting({server_->credentials.certificate});
    const auto nul = client.connect(std::string("127.0.0.1\0:1", 12));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind(), Error::Kind::NullInString);
    EXPECT_TRUE(client.connect(address()));
}

}  // namespace
}  // namespace opcua_binding
