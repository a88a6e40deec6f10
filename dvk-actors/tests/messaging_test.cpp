/*
 * Checks what senders see from an actor's mailbox and handles as the actor gets busy, shuts down
 * or loses its runtime. Most tests hold a Recorder on a closed Gate, wait until the queue counters
 * show the wanted situation, then open the gate or stop the actor and look at the send results and
 * the journal. Those waits matter, because the actor and spawned tasks run on worker threads and a
 * check made at once could come too early. The later tests cover weak handles, the stop callback
 * and the release of tasks and actors when a runtime ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "test_actor.hpp"

namespace {

using dvk_actors::ActorError;
using dvk_actors::ActorState;
using dvk_actors::wait_until_stopped;
using dvk_runtime::Runtime;
using dvk_runtime::Task;
using dvk_runtime::testing::eventually;
using namespace dvk_actors::testing;

using Messaging = RecorderTest;

// The mailbox has ten places, and the message being handled does not take one of them. Ten sends
// therefore finish while the actor is held, and the eleventh suspends until one is taken out.
TEST_F(Messaging, EleventhSendWaitsForAPlaceWhileTheActorIsBusy) {
    auto handle = spawn_recorder(rt.executor(), journal);
    Gate gate;
    rt.block_on([](RecorderHandle handle, dvk_runtime::watch::Receiver<bool> gate_rx,
                   Gate& gate) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(co_await handle.send(HoldTell{{}, gate_rx}));
        // Waits until HoldTell has left the mailbox; before that it would fill one of the ten
        // places and the tenth Record below would suspend this coroutine for ever.
        EXPECT_TRUE(co_await eventually([&] { return handle.queued() == 0; }));
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(co_await handle.send(Record{{}, std::to_string(i)}));
        }
        // Atomic because the spawned task may set it on another worker. It lives in this
        // coroutine's frame, so the join below has to come before the frame ends.
        std::atomic<bool> done{false};
        auto eleventh = dvk_runtime::spawn(
            ex, [](RecorderHandle handle, std::atomic<bool>& done) -> Task<bool> {
                auto r = co_await handle.send(Record{{}, "10"});
                done = true;
                co_return r.has_value();
            }(handle, done));
        // Once the sender is counted as waiting, the check that follows looks at a suspended send
        // and not at one that has not started yet.
        EXPECT_TRUE(co_await eventually([&] { return handle.waiting_senders() == 1; }));
        EXPECT_FALSE(done);  // suspended on the full mailbox
        gate.open();
        EXPECT_TRUE((co_await eleventh.join()).value());
        EXPECT_TRUE(co_await eventually([&] { return handle.queued() == 0; }));
    }(handle, gate.receiver(), gate));
    rt.block_on([](RecorderHandle handle) -> Task<void> {
        co_await wait_until_stopped(co_await handle.shutdown());
    }(handle));
    // One "held", the Records "0" to "10", and the entry of on_stop.
    EXPECT_EQ(journal->entries().size(), 1U + 11U + 1U);
}

TEST_F(Messaging, SendSuspendedOnAFullMailboxFailsWhenTheActorStops) {
    auto handle = spawn_recorder(rt.executor(), journal);
    Gate gate;
    rt.block_on([](RecorderHandle handle, Gate& gate) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // The third field makes the handler ask for its own actor's stop once the gate is open,
        // before it returns and a place in the mailbox becomes free.
        EXPECT_TRUE(co_await handle.send(HoldTell{{}, gate.receiver(), true}));
        EXPECT_TRUE(co_await eventually([&] { return handle.queued() == 0; }));
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(co_await handle.send(Record{{}, "r"}));
        }
        auto blocked = dvk_runtime::spawn(ex, handle.send(Record{{}, "blocked"}));
        EXPECT_TRUE(co_await eventually([&] { return handle.waiting_senders() == 1; }));
        gate.open();  // the busy handler stops its actor while the mailbox is still full
        auto result = co_await blocked.join();
        // Two results are nested here: the outer one says that the spawned task ran to its end,
        // the inner one is what the send gave back.
        EXPECT_TRUE(result.has_value() && result->error() == ActorError::failed_to_send());
        co_await wait_until_stopped(handle.state_receiver());
    }(handle, gate));
    // One "held", the ten Records accepted before the stop, and on_stop. Messages already in the
    // mailbox are still handled; the suspended one never got in.
    EXPECT_EQ(journal->entries().size(), 1U + 10U + 1U);
}

TEST_F(Messaging, StoppedActorRefusesAtOnceAndAsksLoseTheirAnswerWhenTheTaskEnds) {
    rt.block_on([](std::shared_ptr<Journal> journal) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto handle = spawn_recorder(ex, journal);
        co_await wait_until_stopped(co_await handle.shutdown());
        EXPECT_EQ((co_await handle.send(Record{{}, "x"})).error(), ActorError::failed_to_send());
        auto ask = co_await handle.send(Echo{{}, "x"});
        // For an ask the failure arrives in the message's own error type: TestError is built from
        // the ActorError and keeps it in actor.
        EXPECT_EQ(ask.error().actor, ActorError::failed_to_send());
        EXPECT_FALSE(handle.is_running());
    }(journal));
}

TEST_F(Messaging, IsRunningUntilTheMailboxClosesAndDebugTextShowsTheStateNow) {
    auto handle = spawn_recorder(rt.executor(), journal);
    // The same handle is printed again below with another state, so the text has to read the state
    // at each call and not one stored when the handle was made.
    EXPECT_EQ(to_debug_string(handle),
              "Handle { id: " + to_debug_string(handle.id()) + ", state: Running }");
    rt.block_on([](RecorderHandle handle) -> Task<void> {
        // With shutdown prevented, the shutdown call leaves the actor in PendingShutdown and its
        // mailbox open. That is why Allow can still be delivered, and without Allow the wait for
        // Stopped would not end.
        EXPECT_TRUE(co_await handle.send(dvk_actors::testing::Prevent{}));
        auto state = co_await handle.shutdown();
        EXPECT_EQ(state.borrow(), ActorState::PendingShutdown);
        EXPECT_TRUE(handle.is_running());
        EXPECT_NE(to_debug_string(handle).find("state: PendingShutdown"), std::string::npos);
        EXPECT_TRUE(co_await handle.send(dvk_actors::testing::Allow{}));
        co_await wait_until_stopped(state);
        EXPECT_FALSE(handle.is_running());
    }(handle));
}

TEST_F(Messaging, WeakHandleCannotReviveAnActorWhoseHandlesAreGone) {
    rt.block_on([](std::shared_ptr<Journal> journal) -> Task<void> {
        auto handle = spawn_recorder(co_await asio::this_coro::executor, journal);
        auto weak = handle.downgrade();
        EXPECT_EQ((co_await weak.send(Echo{{}, "via weak"})).value(), "via weak");
        // Taken while the handle still exists, since the next step gives it up. A state receiver
        // does not keep the actor alive, so the actor can stop while this one watches it.
        auto state = handle.state_receiver();
        { auto drop = std::move(handle); }
        EXPECT_FALSE(weak.upgrade().has_value());
        EXPECT_EQ((co_await weak.send(Record{{}, "x"})).error(), ActorError::failed_to_send());
        co_await wait_until_stopped(state);
        EXPECT_EQ(state.borrow(), ActorState::Stopped);
    }(journal));
}

TEST_F(Messaging, WeakHandleUpgradesOnAClosedMailboxButTheSendFails) {
    rt.block_on([](std::shared_ptr<Journal> journal) -> Task<void> {
        auto handle = spawn_recorder(co_await asio::this_coro::executor, journal);
        auto weak = handle.downgrade();
        co_await wait_until_stopped(co_await handle.shutdown());
        // The strong handle still exists, so upgrading works. Success says only that a handle is
        // left, not that the mailbox takes messages.
        EXPECT_TRUE(weak.upgrade().has_value());
        EXPECT_EQ((co_await weak.send(Record{{}, "x"})).error(), ActorError::failed_to_send());
    }(journal));
}

TEST_F(Messaging, WhenStoppedCallsOnceTheActorHasStoppedAndNeverWhenTheRuntimeEndsFirst) {
    auto handle = spawn_recorder(rt.executor(), journal);
    // The count is shared with the callback, which may run on a worker thread, so it is atomic and
    // owned by both sides.
    auto calls = std::make_shared<std::atomic<int>>(0);
    dvk_actors::when_stopped(handle.state_receiver(), rt.executor(), [calls] { ++*calls; });
    rt.block_on([](RecorderHandle handle, std::shared_ptr<std::atomic<int>> calls) -> Task<void> {
        EXPECT_TRUE(handle.is_running());
        EXPECT_EQ(calls->load(), 0);
        co_await wait_until_stopped(co_await handle.shutdown());
        // The callback is a separate watcher of the state and may run a little after this
        // coroutine has seen Stopped, hence the wait and not a single look.
        EXPECT_TRUE(co_await eventually([&] { return calls->load() == 1; }));
    }(handle, calls));

    auto never = std::make_shared<std::atomic<int>>(0);
    // The handle outlives the runtime: releasing it first would stop the
    // actor, racing with the runtime's end.
    std::optional<RecorderHandle> running;
    {
        Runtime other(1);
        running.emplace(spawn_recorder(other.executor(), journal));
        dvk_actors::when_stopped(running->state_receiver(), other.executor(),
                                 [never] { ++*never; });
    }  // the runtime ends while the actor still runs
    // The inner runtime is gone by now, so no late callback can still raise this count. The other
    // count must have stayed at one.
    EXPECT_EQ(never->load(), 0);
    EXPECT_EQ(calls->load(), 1);
}

}  // namespace

// An ask still unanswered when the runtime ends (its message being handled,
// or queued behind one that is) frees the asker's task with the actor: the
// answer's channel holds neither of them.
TEST_F(Messaging, AnAskUnansweredWhenTheRuntimeEndsFreesTheAskerAndTheActor) {
    for (const bool queued : {false, true}) {
        SCOPED_TRACE(queued ? "queued behind a held message" : "being handled");
        // A journal of its own, so that the use count at the end tells of this round's actor
        // alone.
        auto own_journal = std::make_shared<Journal>();
        auto asker_alive = std::make_shared<int>(0);
        // Watches the asker's task from outside: the only strong pointer is moved into that task's
        // coroutine, so it expires when the coroutine's frame is destroyed.
        std::weak_ptr<int> asker(asker_alive);
        // Declared outside the inner block, so it still exists, and is still shut, while the
        // runtime ends and the handler is suspended on it.
        Gate gate;  // never opened
        {
            Runtime other(2);
            auto handle = spawn_recorder(other.executor(), own_journal);
            auto asked = std::make_shared<std::atomic<bool>>(false);
            other.block_on([](dvk_runtime::Executor executor, RecorderHandle handle,
                              std::shared_ptr<int> alive, std::shared_ptr<std::atomic<bool>> asked,
                              dvk_runtime::watch::Receiver<bool> gate, bool queued) -> Task<void> {
                // With HoldTell in front, the ask stays in the mailbox; without it, the ask itself
                // is the message that the gate holds up.
                if (queued) {
                    EXPECT_TRUE(co_await handle.send(HoldTell{{}, gate}));
                }
                dvk_runtime::spawn(executor,
                                   [](RecorderHandle handle, std::shared_ptr<int> alive,
                                      std::shared_ptr<std::atomic<bool>> asked,
                                      dvk_runtime::watch::Receiver<bool> gate) -> Task<void> {
                                       *asked = true;
                                       (void)co_await handle.send(Hold{{}, gate});
                                       // Reached only if the send returns. Destroying the
                                       // suspended coroutine must not resume it with an answer or
                                       // an error.
                                       ADD_FAILURE() << "the ask was answered";
                                       (void)alive;
                                   }(handle, std::move(alive), asked, gate));
                EXPECT_TRUE(co_await eventually([&] { return asked->load(); }));
                // One message is left waiting when the ask sits behind HoldTell, and none when the
                // actor has taken the ask.
                EXPECT_TRUE(
                    co_await eventually([&] { return handle.queued() == (queued ? 1 : 0); }));
            }(other.executor(), handle, std::move(asker_alive), asked, gate.receiver(), queued));
        }  // the runtime ends; the handle too
        EXPECT_TRUE(asker.expired());
        EXPECT_EQ(own_journal.use_count(), 1);  // the actor's value is gone
    }
}
