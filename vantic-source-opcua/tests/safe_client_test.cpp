#include "vantic_source_opcua/safe_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/error.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "fixture.hpp"
#include "opcua_binding/testing/address_relay.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "vantic_source_opcua/client_pool.hpp"
#include "vantic_source_opcua/source.hpp"

namespace vantic_source_opcua {
namespace {

using dvk_runtime::Duration;
using dvk_runtime::testing::ManualClock;
using opcua_binding::StatusCode;
using std::chrono::milliseconds;

class SafeClientTest : public ::testing::Test {
  protected:
    // A safe client of `config` trusting the test server, without a pool.
    dvk_actors::Handle<SafeClient> spawn(
        const ClientConfig& config,
        std::optional<dvk_actors::WeakHandle<ClientPool>> pool = std::nullopt) {
        auto state = create_client_config(config, {server_->certificate()}, std::move(pool));
        if (!state) {
            throw std::runtime_error(dvk_common::error_chain_text(state.error()));
        }
        return dvk_actors::ActorBuilder<SafeClient>(
                   std::move(*state), dvk_actors::ActorOptions<SafeClient>::defaults())
            .spawn(runtime_.executor());
    }

    // The same, from a client made here, which a test can still reach.
    dvk_actors::Handle<SafeClient> spawn(const ClientConfig& config, opcua_binding::Client client,
                                         SafeClientOptions options = {}) {
        return dvk_actors::ActorBuilder<SafeClient>(
                   SafeClient(config, std::move(client), std::nullopt, std::move(options)),
                   dvk_actors::ActorOptions<SafeClient>::defaults())
            .spawn(runtime_.executor());
    }
    opcua_binding::Client make_client(const ClientConfig& config) {
        auto client = opcua_binding::Client::create(client_certificate_request(config),
                                                    {server_->certificate()});
        if (!client) {
            throw std::runtime_error(dvk_common::error_chain_text(client.error()));
        }
        return std::move(*client);
    }

    void trust(const dvk_actors::Handle<SafeClient>& client) {
        auto certificate = runtime_.block_on(client.ask(GetCertificateMsg{}));
        ASSERT_TRUE(certificate && *certificate);
        server_->trust(**certificate);
    }

    // A safe client connected to the test server, with the device's events
    // subscribed for `source`; `probe` reaches its OPC UA client.
    struct Subscribed {
        opcua_binding::testing::ClientProbe probe;
        dvk_actors::Handle<SafeClient> client;
        dvk_actors::Channels<OpcUaAlarmSource> source;
    };
    Subscribed subscribed(SafeClientOptions options = {}) {
        const ClientConfig config = server_->client_config(1, 3);
        opcua_binding::Client made = make_client(config);
        opcua_binding::testing::ClientProbe probe(made);
        auto client = spawn(config, std::move(made), std::move(options));
        trust(client);
        if (!runtime_.block_on(client.ask(ConnectMsg{}))) {
            throw std::runtime_error("the safe client did not connect");
        }
        auto source = dvk_actors::ActorOptions<OpcUaAlarmSource>::defaults().into_channels(
            runtime_.executor());
        if (!runtime_.block_on(client.ask(
                RegisterSubscriptionMsg{{}, testing::AlarmServer::device(), source.handle}))) {
            throw std::runtime_error("the device could not be subscribed");
        }
        return {std::move(probe), std::move(client), std::move(source)};
    }

    // Raises the alarm and waits until its event reaches the source.
    void expect_event(Subscribed& subscribed, std::string_view message) {
        server_->raise(message);
        EXPECT_TRUE(runtime_.block_on(dvk_runtime::testing::eventually(
            [&] { return subscribed.source.mailbox.size() > 0; })));
    }

    // Waits until one timer waits, checks that it waits `pause`, and lets it expire.
    void pass_pause(const ManualClock& clock, Duration pause) {
        ASSERT_TRUE(runtime_.block_on(clock.wait_for_timers(1)));
        ASSERT_TRUE(clock.next_deadline());
        EXPECT_EQ(*clock.next_deadline() - clock.now(), pause.to_chrono());
        clock.advance(pause);
    }

    template <class T>
    T join(dvk_runtime::JoinHandle<T>& task) {
        auto output = runtime_.block_on(task.join());
        if (!output) {
            throw std::runtime_error("the task did not finish");
        }
        return std::move(*output);
    }

    dvk_runtime::Runtime runtime_{2};
    std::optional<testing::AlarmServer> server_{std::in_place};
};

TEST_F(SafeClientTest, AttemptsArePausedOneTwoAndThreeUnitsThenGiveUp) {
    const ManualClock clock(runtime_);
    server_->stop();  // nothing listens on its port
    const auto client = spawn(server_->client_config());
    const auto started = clock.now();
    auto connecting = dvk_runtime::spawn(runtime_.executor(), client.ask(ConnectMsg{}));
    for (const std::uint64_t seconds : {1, 2, 3}) {
        SCOPED_TRACE(seconds);
        pass_pause(clock, Duration::from_secs(seconds));
    }
    const auto reply = join(connecting);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), OpcUaAlarmSourceError::Kind::MaximumRetriesReached);
    EXPECT_EQ(dvk_common::error_chain_text(reply.error())
                  .rfind("Could not connect to the server; Could not create OPC UA client; "
                         "Failed to connect to server",
                         0),
              0U)
        << dvk_common::error_chain_text(reply.error());
    EXPECT_GE(clock.now() - started, std::chrono::seconds(6));
    EXPECT_EQ(clock.waiting(), 0U);
}

TEST_F(SafeClientTest, ASecondAttemptThatSucceedsFollowsOnePauseAndNoneAfterIt) {
    const ManualClock clock(runtime_);
    server_->stop();
    const auto client = spawn(server_->client_config());
    trust(client);
    auto connecting = dvk_runtime::spawn(runtime_.executor(), client.ask(ConnectMsg{}));
    ASSERT_TRUE(runtime_.block_on(clock.wait_for_timers(1)));
    server_->start();
    pass_pause(clock, Duration::from_secs(1));
    const auto reply = join(connecting);
    ASSERT_TRUE(reply) << dvk_common::error_chain_text(reply.error());
    // Connected now: answered at once, without an attempt or a pause.
    EXPECT_TRUE(runtime_.block_on(client.ask(ConnectMsg{})));
    EXPECT_TRUE(runtime_.block_on(client.ask(AwaitConnectionMsg{{}, Duration::zero()})));
}

TEST_F(SafeClientTest, NoAttemptConfiguredAnswersAtOnce) {
    const auto client = spawn(server_->client_config(1000, 0));
    const auto reply = runtime_.block_on(client.ask(ConnectMsg{}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_string(reply.error()), "No connection to the server was attempted");
}

TEST_F(SafeClientTest, TheAwaitLooksFiveTimesThenTimesOut) {
    const ManualClock clock(runtime_);
    const auto client = spawn(server_->client_config());
    auto waiting = dvk_runtime::spawn(runtime_.executor(),
                                      client.ask(AwaitConnectionMsg{{}, Duration::from_secs(1)}));
    for (int poll = 0; poll < 5; ++poll) {
        SCOPED_TRACE(poll);
        pass_pause(clock, Duration::from_millis(200));
    }
    const auto reply = join(waiting);
    ASSERT_FALSE(reply);
    EXPECT_EQ(to_string(reply.error()), "Connection to the server timed out");
    EXPECT_EQ(clock.waiting(), 0U);
}

TEST_F(SafeClientTest, SubscriptionsNeedAConnectionAndAKnownNode) {
    const auto client = spawn(server_->client_config(1, 3));
    const auto source_channels =
        dvk_actors::ActorOptions<OpcUaAlarmSource>::defaults().into_channels(runtime_.executor());
    const auto subscribe = [&](opcua_binding::NodeId node) {
        return runtime_.block_on(
            client.ask(RegisterSubscriptionMsg{{}, std::move(node), source_channels.handle}));
    };
    const auto early = subscribe(testing::AlarmServer::device());
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind(), OpcUaAlarmSourceError::Kind::NoConnectionAttempt);

    // The certificate is there before any connection, the same every time.
    const auto first = runtime_.block_on(client.ask(GetCertificateMsg{}));
    const auto second = runtime_.block_on(client.ask(GetCertificateMsg{}));
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ(**first, **second);

    trust(client);
    ASSERT_TRUE(runtime_.block_on(client.ask(ConnectMsg{})));
    const auto unknown = subscribe(*opcua_binding::node_id_string(1, "NoSuchNode"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), OpcUaAlarmSourceError::Kind::NodeNotFound);
    EXPECT_EQ(unknown.error().status(), opcua_binding::StatusCode::Badnodeidunknown);
    EXPECT_TRUE(subscribe(testing::AlarmServer::device()));
}

// A connection asked for while the link is down, between two rounds of
// attempts, subscribes again as a round does: the source gets events again.
TEST_F(SafeClientTest, AConnectionAskedForWhileTheLinkIsDownSubscribesAgain) {
    const dvk_tracing::ScopedCapture capture;
    const ManualClock clock(runtime_);
    const auto client = spawn(server_->client_config(1000, 1));
    trust(client);
    ASSERT_TRUE(runtime_.block_on(client.ask(ConnectMsg{})));
    auto source =
        dvk_actors::ActorOptions<OpcUaAlarmSource>::defaults().into_channels(runtime_.executor());
    ASSERT_TRUE(runtime_.block_on(
        client.ask(RegisterSubscriptionMsg{{}, testing::AlarmServer::device(), source.handle})));

    server_->stop();
    // The round's one attempt has failed and its pause runs.
    ASSERT_TRUE(runtime_.block_on(clock.wait_for_timers(1)));
    auto connecting = dvk_runtime::spawn(runtime_.executor(), client.ask(ConnectMsg{}));
    ASSERT_TRUE(
        runtime_.block_on(dvk_runtime::testing::eventually([&] { return client.queued() == 1; })));
    server_->start();
    // On a loaded machine an attempt can still fail by the library's time
    // limit and start the next pause: time moves on until the client is back.
    ASSERT_TRUE(runtime_.block_on(dvk_runtime::testing::eventually([&] {
        if (clock.waiting() > 0) {
            clock.advance(Duration::from_secs(1));
        }
        return capture->count("Reconnected to the OPC UA server") > 0;
    })));
    const auto reply = join(connecting);
    ASSERT_TRUE(reply) << dvk_common::error_chain_text(reply.error());
    const auto back = capture->wait_for_message("Reconnected to the OPC UA server");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fields.at("subscriptions"), "1");
    server_->raise("after the connection asked for");
    EXPECT_TRUE(runtime_.block_on(
        dvk_runtime::testing::eventually([&] { return source.mailbox.size() > 0; })));
}

// The node's monitored item is lost while the session stays: the safe
// client says so, subscribes again, and the source gets events again.
TEST_F(SafeClientTest, ASubscriptionLostUnderALiveSessionIsMadeAgain) {
    const dvk_tracing::ScopedCapture capture;
    auto node = subscribed();

    node.probe.lose_event_subscription();
    const auto lost =
        capture->wait_for_message("Lost the event subscription of a node, subscribing again");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->level, dvk_tracing::Level::Warn);
    EXPECT_EQ(lost->fields.at("node"), "ns=1;s=Device");
    ASSERT_TRUE(runtime_.block_on(
        dvk_runtime::testing::eventually([&] { return server_->monitored_items() == 1; })));
    expect_event(node, "after the loss");
    EXPECT_EQ(capture->count("Lost the event subscription of a node, subscribing again"), 1U);
    EXPECT_EQ(capture->count("Lost the connection to the OPC UA server"), 0U);
}

// The binding's subscribe call, failing as a request does that the server,
// busy with many nodes at once, did not answer in time: the calls after the
// first, `failures` of them. `calls` counts every call.
SubscribeEvents failing_after_the_first(std::shared_ptr<std::atomic<int>> calls, int failures) {
    return [calls = std::move(calls), failures](opcua_binding::Client& client,
                                                const opcua_binding::NodeId& node)
               -> dvk_common::Result<opcua_binding::EventSubscription, opcua_binding::Error> {
        const int call = ++*calls;
        if (call > 1 && call <= 1 + failures) {
            return dvk_common::unexpected(
                opcua_binding::Error::bad_or_uncertain_sc(StatusCode::Badtimeout));
        }
        return client.subscribe_events(node);
    };
}

// What the tries of a node that was subscribed again at its try `tries` logged.
void expect_told_once(const dvk_tracing::CaptureSubscriber& capture, int tries) {
    const auto told =
        capture.find("Could not subscribe again to the events of a node, trying again");
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0].level, dvk_tracing::Level::Warn);
    EXPECT_EQ(told[0].fields.at("node"), "ns=1;s=Device");
    EXPECT_NE(told[0].fields.at("error").find("The operation timed out"), std::string::npos)
        << told[0].fields.at("error");
    const auto back = capture.find("Subscribed again to the events of a node");
    ASSERT_EQ(back.size(), 1U);
    EXPECT_EQ(back[0].level, dvk_tracing::Level::Info);
    EXPECT_EQ(back[0].fields.at("tries"), std::to_string(tries));
    EXPECT_EQ(capture.count("Failed message processing"), 0U);
}

// The node's item is lost and the first tries to make it again fail: the
// node is tried again after pauses that double up to a minute, until it is
// made, and its events arrive again.
TEST_F(SafeClientTest, ASubscriptionThatCannotBeMadeAgainIsTriedAgainOnABackOffUntilItIs) {
    struct Case {
        std::string name;
        int failures;
        Duration first_pause;
        std::vector<std::uint64_t> pauses;  // in first pauses
    };
    const std::vector<Case> cases = {
        {"two failures", 2, Duration::from_millis(500), {1, 2}},
        {"up to the longest pause", 8, Duration::from_secs(1), {1, 2, 4, 8, 16, 32, 60, 60}},
    };
    const dvk_tracing::ScopedCapture capture;
    const ManualClock clock(runtime_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture->clear();
        const auto calls = std::make_shared<std::atomic<int>>(0);
        auto node = subscribed({.first_retry_pause = c.first_pause,
                                .subscribe_events = failing_after_the_first(calls, c.failures)});

        node.probe.lose_event_subscription();
        for (std::size_t i = 0; i < c.pauses.size(); ++i) {
            SCOPED_TRACE(i);
            pass_pause(clock,
                       Duration::from_nanos(c.first_pause.as_nanos_saturating() * c.pauses[i]));
        }
        ASSERT_TRUE(capture->wait_for_message("Subscribed again to the events of a node"));
        expect_told_once(*capture, c.failures + 1);
        EXPECT_EQ(calls->load(), c.failures + 2);
        EXPECT_EQ(clock.waiting(), 0U);
        expect_event(node, "after the tries");
    }
}

// Clients of the test server that hold every subscription it takes, ten in
// each of twenty sessions, until they go.
class Strangers {
  public:
    explicit Strangers(testing::AlarmServer& server) {
        const auto own = opcua_binding::testing::make_credentials();
        server.trust(own.certificate);
        constexpr int kSessions = 20;
        constexpr int kEach = 10;
        // From two machines, each within its share of sessions.
        for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
            machines_.push_back(
                std::make_unique<opcua_binding::testing::AddressRelay>(server.port(), address));
        }
        for (int session = 0; session < kSessions; ++session) {
            auto& client =
                sessions_.emplace_back(std::make_unique<opcua_binding::testing::TestClient>(own));
            const auto& machine = machines_[static_cast<std::size_t>(session) % machines_.size()];
            if (client->connect(machine->port()) != UA_STATUSCODE_GOOD) {
                throw std::runtime_error("a stranger could not connect");
            }
            for (int made = 0; made < kEach; ++made) {
                if (!client->subscribe_events(testing::AlarmServer::device())) {
                    throw std::runtime_error("a stranger could not subscribe");
                }
            }
        }
    }
    // Their sessions close, and their subscriptions with them.
    void leave() { sessions_.clear(); }

  private:
    std::vector<std::unique_ptr<opcua_binding::testing::AddressRelay>> machines_;
    std::vector<std::unique_ptr<opcua_binding::testing::TestClient>> sessions_;
};

// Strangers hold all of the server's subscriptions when a node's first one
// is asked: the registration stands, the reason is told once with the
// server's status, and the node is tried again on the back-off until it is
// made, seconds after they go instead of at the next tag check; its events
// then arrive.
TEST_F(SafeClientTest, ASubscriptionRefusedAtFirstIsTriedAgainOnABackOffAndSaysWhy) {
    const dvk_tracing::ScopedCapture capture;
    const ManualClock clock(runtime_);
    Strangers strangers(*server_);
    const ClientConfig config = server_->client_config(1, 3);
    const auto client =
        spawn(config, make_client(config), {.first_retry_pause = Duration::from_secs(1)});
    trust(client);
    ASSERT_TRUE(runtime_.block_on(client.ask(ConnectMsg{})));
    auto source =
        dvk_actors::ActorOptions<OpcUaAlarmSource>::defaults().into_channels(runtime_.executor());
    const auto registered = runtime_.block_on(
        client.ask(RegisterSubscriptionMsg{{}, testing::AlarmServer::device(), source.handle}));
    ASSERT_TRUE(registered) << dvk_common::error_chain_text(registered.error());

    const std::string_view retrying = "Could not subscribe to the events of a node, trying again";
    const auto told = capture->find(retrying);
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0].level, dvk_tracing::Level::Warn);
    EXPECT_EQ(told[0].fields.at("node"), "ns=1;s=Device");
    const std::string status = to_string(StatusCode::Badtoomanysubscriptions);
    EXPECT_NE(told[0].fields.at("error").find(status), std::string::npos)
        << told[0].fields.at("error");
    // Refused again after the first two pauses; the strangers go during the third.
    for (const auto pause : {1, 2}) {
        SCOPED_TRACE(pause);
        pass_pause(clock, Duration::from_secs(pause));
    }
    ASSERT_TRUE(runtime_.block_on(clock.wait_for_timers(1)));
    strangers.leave();
    pass_pause(clock, Duration::from_secs(4));
    const auto made = capture->wait_for_message("Subscribed to the events of a node");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->level, dvk_tracing::Level::Info);
    EXPECT_EQ(made->fields.at("tries"), "4");
    EXPECT_EQ(clock.waiting(), 0U);
    EXPECT_EQ(capture->count(retrying), 1U);
    EXPECT_EQ(server_->monitored_items(), 1U);
    server_->raise("after the strangers");
    EXPECT_TRUE(runtime_.block_on(
        dvk_runtime::testing::eventually([&] { return source.mailbox.size() > 0; })));
}

// The server goes and comes back, and the subscription that the
// reconnection makes again fails at first: it is tried again in the same way.
TEST_F(SafeClientTest, ASubscriptionThatFailsAfterAReconnectionIsTriedAgainUntilItIsMade) {
    const dvk_tracing::ScopedCapture capture;
    const auto calls = std::make_shared<std::atomic<int>>(0);
    auto node = subscribed({.first_retry_pause = Duration::from_millis(10),
                            .subscribe_events = failing_after_the_first(calls, 2)});

    server_->stop();
    ASSERT_TRUE(capture->wait_for_message("Lost the connection to the OPC UA server"));
    server_->start();
    ASSERT_TRUE(
        capture->wait_for_message("Reconnected to the OPC UA server", std::chrono::seconds(30)));
    ASSERT_TRUE(capture->wait_for_message("Subscribed again to the events of a node"));
    expect_told_once(*capture, 3);
    EXPECT_EQ(calls->load(), 4);
    expect_event(node, "after the reconnection");
}

TEST_F(SafeClientTest, TheStopTellsAPoolThatCanStillBeReachedOnly) {
    const dvk_tracing::ScopedCapture capture;
    const auto stop = [&](const dvk_actors::Handle<SafeClient>& client) {
        runtime_.block_on(dvk_actors::wait_until_stopped(runtime_.block_on(client.shutdown())));
    };
    const auto hooks = std::make_shared<testing::HookLog>();
    {
        // A pool that is gone: nothing sent, nothing logged.
        auto pool =
            spawn_client_pool(runtime_.executor(), std::make_unique<testing::TestHooks>(hooks), {});
        const auto weak = pool.downgrade();
        { const auto released = std::move(pool); }
        ASSERT_TRUE(runtime_.block_on(
            dvk_runtime::testing::eventually([&] { return !weak.upgrade().has_value(); })));
        stop(spawn(server_->client_config(), weak));
    }
    EXPECT_EQ(capture->count("Failed to remove client from client pool"), 0U);
    // A pool whose mailbox is closed: one ERROR.
    const auto pool =
        spawn_client_pool(runtime_.executor(), std::make_unique<testing::TestHooks>(hooks), {});
    runtime_.block_on(dvk_actors::wait_until_stopped(runtime_.block_on(pool.shutdown())));
    stop(spawn(server_->client_config(), pool.downgrade()));
    const auto failed = capture->wait_for_message("Failed to remove client from client pool");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, dvk_tracing::Level::Error);
    EXPECT_EQ(failed->target, "vantic_source_opcua::factory::safe_client");
    EXPECT_EQ(failed->fields.at("error"), "Failed to send message. Actor is no longer running.");
    EXPECT_EQ(capture->count("Failed to remove client from client pool"), 1U);
    EXPECT_EQ(capture->count("Shutdown SafeClient"), 2U);
}

}  // namespace
}  // namespace vantic_source_opcua
