/*
 * Checks how the client pool shares, counts and gives up clients, mostly without a server. The
 * tests drive the pool by messages, run to completion on a runtime of their own, and compare the
 * calls its hooks have written to a log shared with the test. What follows a quit is awaited
 * through the number of remove calls or the client's stop before the log is compared, because the
 * pool and its clients run beside the test.
 */
#include "vantic_source_opcua/client_pool.hpp"

#include <gtest/gtest.h>

#include "dvk_common/error.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "fixture.hpp"
#include "vantic_source_opcua/safe_client.hpp"

namespace vantic_source_opcua {
namespace {

using testing::actor_number;

// A pool whose hooks neither trust nor connect: the pool's own bookkeeping.
class ClientPoolTest : public ::testing::Test {
  protected:
    // Throws where other helpers assert, because GoogleTest's fatal assertions work only in
    // functions returning void. The exception fails the test and shows the whole chain of causes.
    dvk_actors::Handle<SafeClient> connect(const ClientConfig& config) {
        auto reply = runtime_.block_on(connect_client(pool_, config));
        if (!reply) {
            throw std::runtime_error(dvk_common::error_chain_text(reply.error()));
        }
        return std::move(*reply);
    }
    // Asserts only that the message was delivered; what the pool makes of it has to be awaited
    // separately. The configuration selects the entry, and the id tells which client the quit is
    // meant for.
    void quit(const ClientConfig& config, dvk_actors::ActorId client) {
        ASSERT_TRUE(runtime_.block_on(pool_.send(SourceQuitMsg{{}, config, std::move(client)})));
    }
    void wait_stopped(const dvk_actors::Handle<SafeClient>& client) {
        runtime_.block_on(dvk_actors::wait_until_stopped(client.state_receiver()));
    }
    // The count runs from the start of the test and is not reset: after waiting for 1, the next
    // removal is awaited with 2.
    void wait_removes(std::uint64_t count) { runtime_.block_on(hooks_->removes.wait_for(count)); }

    dvk_runtime::Runtime runtime_{2};
    std::shared_ptr<testing::HookLog> hooks_ = std::make_shared<testing::HookLog>();
    // Has to be declared after runtime_ and hooks_, since its initializer uses both and members
    // are initialized in the order of their declaration.
    dvk_actors::Handle<ClientPool> pool_ =
        spawn_client_pool(runtime_.executor(), std::make_unique<testing::TestHooks>(hooks_), {});
    ClientConfig config_{"127.0.0.1", 4840, 1000, 3};
};

// Two connects with config_ make two uses of one client, while a configuration that differs only
// in its port gets its own. Hence three requests but two "add" calls.
TEST_F(ClientPoolTest, EqualConfigurationsShareOneCountedClient) {
    const auto first = connect(config_);
    const auto second = connect(config_);
    EXPECT_EQ(first.id(), second.id());
    ClientConfig other_port = config_;
    other_port.port = 4841;
    const auto third = connect(other_port);
    EXPECT_NE(third.id(), first.id());
    const std::string a = first.id().name();
    const std::string b = third.id().name();
    EXPECT_EQ(hooks_->calls(), (std::vector<std::string>{"add " + a, "add " + b}));

    // Two users: the first quit only counts down; the second stops the client.
    quit(config_, first.id());
    // This brings the other client from one use to none. Waiting for its removal, asked for after
    // the first quit, keeps the Running check below from running before the pool has dealt with
    // that quit.
    quit(other_port, third.id());
    wait_removes(1);
    wait_stopped(third);
    EXPECT_EQ(first.state(), dvk_actors::ActorState::Running);
    quit(config_, first.id());
    wait_removes(2);
    wait_stopped(first);
    EXPECT_EQ(hooks_->calls(),
              (std::vector<std::string>{"add " + a, "add " + b, "remove " + b, "remove " + a}));
    // A configuration asked for again gets a new client, and a quit for one
    // without entry changes nothing.
    quit(config_, first.id());
    const auto again = connect(config_);
    // Numbers that follow directly on each other show that the quit without an entry did not
    // create an actor.
    EXPECT_EQ(actor_number(again.id()), actor_number(third.id()) + 1);
    // Two adds and two removes from before, plus the add of the new client; the quit without an
    // entry called no hook.
    EXPECT_EQ(hooks_->calls().size(), 5U);
}

TEST_F(ClientPoolTest, ANewClientIsTrustedAndConnectedBeforeTheReply) {
    testing::AlarmServer server;
    hooks_->server = &server;
    // This test needs a pool of its own, because the fixture's pool is spawned without the
    // server's certificate.
    const dvk_actors::Handle<ClientPool> pool = spawn_client_pool(
        runtime_.executor(), std::make_unique<testing::TestHooks>(hooks_), {server.certificate()});
    const auto reach = [&](const ClientConfig& config) {
        auto reply = runtime_.block_on(connect_client(pool, config));
        EXPECT_TRUE(reply);
        return std::move(reply).value();
    };
    const auto client = reach(server.client_config(1, 3));
    // Connected already: the await answers at once even without time to wait.
    EXPECT_TRUE(
        runtime_.block_on(client.ask(AwaitConnectionMsg{{}, dvk_runtime::Duration::zero()})));
    EXPECT_EQ(reach(server.client_config(1, 3)).id(), client.id());
    // Another port, where nobody listens: a client of its own, hooked, not connected.
    ClientConfig elsewhere = server.client_config(1, 3);
    elsewhere.port = opcua_binding::testing::free_port();
    // The request succeeds although the connection fails: the failure shows up only in the hook
    // log, as the fourth call.
    const auto other = reach(elsewhere);
    EXPECT_NE(other.id(), client.id());
    const auto calls = hooks_->calls();
    ASSERT_EQ(calls.size(), 4U);
    EXPECT_EQ(calls[0], "add " + client.id().name());
    EXPECT_EQ(calls[1], "connect " + client.id().name() + ": ok");
    EXPECT_EQ(calls[2], "add " + other.id().name());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The cause after the semicolon is left open, and the whole text is printed on a mismatch.
    EXPECT_EQ(
        calls[3].rfind("connect " + other.id().name() + ": Could not connect to the server; ", 0),
        0U)
        << calls[3];
}

// The entry is found by configuration, which the old and the new client share, so only the id
// tells them apart. Had the late quit counted, the successor's single use would have dropped to
// zero and the next connect would have returned a different client. As it is, that connect makes
// two uses, and it takes two quits to stop the successor. The two removals are those of the old
// client and the successor.
TEST_F(ClientPoolTest, ALateNoticeOfAStoppedClientDoesNotCountAgainstItsSuccessor) {
    const auto old_client = connect(config_);
    quit(config_, old_client.id());
    wait_stopped(old_client);
    const auto successor = connect(config_);
    // As the stopped client's own stop step would report it, after the new entry exists.
    quit(config_, old_client.id());
    const auto still = connect(config_);
    EXPECT_EQ(still.id(), successor.id());
    EXPECT_EQ(successor.state(), dvk_actors::ActorState::Running);
    quit(config_, successor.id());
    quit(config_, successor.id());
    wait_stopped(successor);
    EXPECT_EQ(hooks_->removes.value(), 2U);
}

TEST_F(ClientPoolTest, AUseWhoseAskerHasGoneIsTakenBack) {
    {
        // The receiving end is destroyed before the request is sent, so the pool has nobody to
        // hand the client to. It must undo the use it has just counted, which was the only one,
        // and so removes the client.
        auto [reply, dropped] = dvk_runtime::oneshot::channel<ConnectClientReply>();
        { const auto gone = std::move(dropped); }
        ASSERT_TRUE(runtime_.block_on(pool_.send(ConnectClientMsg{{}, config_, std::move(reply)})));
    }
    wait_removes(1);
    const auto calls = hooks_->calls();
    ASSERT_EQ(calls.size(), 2U);
    // Without a reply the client's name is known only from the log: it is what follows the four
    // characters of "add ".
    EXPECT_EQ(calls[0].substr(0, 4), "add ");
    EXPECT_EQ(calls[1], "remove " + calls[0].substr(4));
    // The next request finds no entry and makes a new client.
    const auto next = connect(config_);
    EXPECT_EQ("add " + next.id().name(), hooks_->calls().back());
}

TEST_F(ClientPoolTest, HookFailuresAreAnsweredOrLogged) {
    const dvk_tracing::ScopedCapture capture;
    // A failing add reaches the asker as the reply. A quit has no asker waiting for the outcome of
    // the removal, so further down that failure is looked for in the log.
    hooks_->fail_add.set(OpcUaAlarmSourceError::no_connection_attempt());
    const auto refused = runtime_.block_on(connect_client(pool_, config_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), OpcUaAlarmSourceError::Kind::NoConnectionAttempt);
    hooks_->fail_add.set(std::nullopt);
    const auto client = connect(config_);  // nothing was kept: a new client, hooked again
    EXPECT_EQ(hooks_->adds.value(), 2U);

    hooks_->fail_remove.set(OpcUaAlarmSourceError::connection_timeout());
    // The client must stop even though its remove hook fails.
    quit(config_, client.id());
    wait_stopped(client);
    const auto failed = capture->wait_for_message("before deletion lifecycle hook failed");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, dvk_tracing::Level::Error);
    EXPECT_EQ(failed->target, "vantic_source_opcua::factory::client_pool");
    EXPECT_EQ(failed->fields.at("error"), "Connection to the server timed out");
    // The hook's failure is reported once under its own message, not a second time as a message
    // the actor failed to handle.
    EXPECT_EQ(capture->count("Failed message processing"), 0U);
}

TEST_F(ClientPoolTest, AStoppedPoolRefusesRequestsAndCallsNoHook) {
    const dvk_tracing::ScopedCapture capture;
    const auto client = connect(config_);
    // The inner wait yields the receiver for the pool's state, the outer one waits until the pool
    // has really stopped.
    runtime_.block_on(dvk_actors::wait_until_stopped(runtime_.block_on(pool_.shutdown())));
    EXPECT_TRUE(capture->wait_for_message("Shutdown ClientPool"));
    const auto refused = runtime_.block_on(connect_client(pool_, config_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "Failed to send message. Actor is no longer running.");
    EXPECT_EQ(hooks_->calls().size(), 1U);  // the add only
    // The pool's end does not stop its clients, nor does it run their remove hook.
    EXPECT_EQ(client.state(), dvk_actors::ActorState::Running);
}

}  // namespace
}  // namespace vantic_source_opcua
