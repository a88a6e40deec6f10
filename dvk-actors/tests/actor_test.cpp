/*
 * Runs recorder actors end to end and checks what they did from three sides: the answers sent
 * back, the entries their handlers leave in a shared journal, and the captured log events. A test
 * usually spawns a recorder on the fixture's runtime, drives it through its handle inside
 * block_on, then compares the journal. Where order matters, a handler is held at a gate while the
 * test polls queued() until the expected backlog stands behind it. Entries such as "one@Stopping"
 * also carry the state at the time of handling, which shows when the stop began.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "test_actor.hpp"

namespace {

using dvk_actors::ActorState;
using dvk_actors::wait_until_stopped;
using dvk_runtime::Task;
using namespace dvk_actors::testing;

// Used by the id test alone, so its counter can be expected to start at zero.
struct Other {
    static constexpr std::string_view actor_name = "Other";
};

using Actor = RecorderTest;
using ActorBuilder = RecorderTest;
using ActorIds = RecorderTest;

TEST_F(ActorIds, CountPerActorTypeFromZero) {
    // Recorder is shared by several tests of this program, so read its counter off the first name.
    auto first = spawn_recorder(rt.executor(), journal);
    const auto& name = first.id().name();
    // Cuts off the type name and keeps the number: "Recorder7" gives 7, so the next two recorders
    // must be 8 and 9.
    auto base = std::stoull(name.substr(std::string("Recorder").size()));
    // The names of Other are drawn between the recorder spawns to show that neither type advances
    // the other's counter.
    EXPECT_EQ(dvk_actors::next_actor_name<Other>(), "Other0");
    auto second = spawn_recorder(rt.executor(), journal);
    EXPECT_EQ(dvk_actors::next_actor_name<Other>(), "Other1");
    auto third = spawn_recorder(rt.executor(), journal);
    EXPECT_EQ(second.id().name(), "Recorder" + std::to_string(base + 1));
    EXPECT_EQ(third.id().name(), "Recorder" + std::to_string(base + 2));
    EXPECT_EQ(dvk_actors::generated_module<Recorder>(),
              "dvk_actors::testing::__generated_for_recorder");
}

TEST_F(Actor, IdleActorStopsOnShutdownWithItsEventsInOrder) {
    // Has to exist before the actor is spawned, so that the comparison below covers the actor's
    // whole life.
    dvk_tracing::ScopedCapture capture;
    auto handle = spawn_recorder(rt.executor(), journal);
    EXPECT_EQ(handle.state(), ActorState::Running);  // before the actor task ran at all
    rt.block_on([](RecorderHandle handle) -> Task<void> {
        auto state = co_await handle.shutdown();
        co_await wait_until_stopped(state);
        EXPECT_EQ(state.borrow(), ActorState::Stopped);
        EXPECT_FALSE(handle.is_running());
    }(handle));
    // The state becomes Stopping before on_stop runs and Stopped only after it, so the hook still
    // sees Stopping.
    EXPECT_EQ(journal->entries(), std::vector<std::string>{"on_stop@Stopping"});
    auto events = capture->events();
    std::vector<std::string> messages;
    messages.reserve(events.size());
    for (const auto& e : events) {
        messages.push_back(e.message + " " + e.target);
    }
    // The full list is compared, so an additional captured event fails the test as much as a
    // missing one.
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "registered shutdown dvk_actors::shutdown",
                            "Shutdown Recorder dvk_actors::testing::__generated_for_recorder"}));
    EXPECT_EQ(events[0].level, dvk_tracing::Level::Debug);
    EXPECT_EQ(events[1].level, dvk_tracing::Level::Trace);
}

TEST_F(Actor, MessagesQueuedBehindShutdownAreHandledBeforeTheStop) {
    auto handle = spawn_recorder(rt.executor(), journal);
    Gate gate;
    rt.block_on([](RecorderHandle handle, dvk_runtime::watch::Receiver<bool> gate) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // Keep the actor busy so that everything below queues up behind it.
        EXPECT_TRUE(co_await handle.send(HoldTell{{}, gate}));
        // An empty queue means the actor has taken the holding message out of the mailbox and is
        // now stuck in its handler.
        EXPECT_TRUE(
            co_await dvk_runtime::testing::eventually([&] { return handle.queued() == 0; }));
        // shutdown() waits for an answer that the held actor cannot give yet, so it runs in its
        // own task. Seeing one queued letter fixes its place ahead of the messages sent below.
        auto stop = dvk_runtime::spawn(ex, handle.shutdown());
        EXPECT_TRUE(
            co_await dvk_runtime::testing::eventually([&] { return handle.queued() == 1; }));
        EXPECT_TRUE(co_await handle.send(Record{{}, "one"}));
        EXPECT_TRUE(co_await handle.send(Record{{}, "two"}));
        // The ask waits for its answer, so it runs in a task of its own; the
        // actor is let go only once that task has queued it.
        auto echo = dvk_runtime::spawn(ex, handle.send(Echo{{}, "three"}));
        // Four letters wait: the shutdown, "one", "two" and the ask.
        EXPECT_TRUE(
            co_await dvk_runtime::testing::eventually([&] { return handle.queued() == 4; }));
        co_return;
    }(handle, gate.receiver()));
    // Opened only after the whole backlog is in place; an earlier opening would let the actor stop
    // before the later messages were queued.
    gate.open();
    rt.block_on([](RecorderHandle handle) -> Task<void> {
        co_await wait_until_stopped(handle.state_receiver());
        // By now the mailbox is closed, so the send itself fails, unlike those queued before the
        // close.
        auto after = co_await handle.send(Record{{}, "late"});
        EXPECT_EQ(after.error(), dvk_actors::ActorError::failed_to_send());
    }(handle));
    auto entries = journal->entries();
    // After the shutdown letter the state goes through PendingShutdown to Stopping and the mailbox
    // closes. Closing refuses new letters but keeps the queued ones, hence "one@Stopping" and
    // "two@Stopping" before on_stop.
    EXPECT_EQ(entries, (std::vector<std::string>{"held", "one@Stopping", "two@Stopping",
                                                 "echo three", "on_stop@Stopping"}));
}

// Follows a stop request that arrives while shutdown is prevented: the state shows it at once, but
// the mailbox stays open until the actor allows the stop.
TEST_F(Actor, StopHeldBackWhilePreventedThenTakenAfterAllow) {
    dvk_tracing::ScopedCapture capture;
    auto handle = spawn_recorder(rt.executor(), journal);
    rt.block_on([](RecorderHandle handle) -> Task<void> {
        EXPECT_TRUE(co_await handle.send(dvk_actors::testing::Prevent{}));
        auto state = co_await handle.shutdown();
        // The answer comes when the request is registered, not when the actor has stopped, so the
        // receiver can already be read here.
        EXPECT_EQ(state.borrow(), ActorState::PendingShutdown);
        // Still taking and handling messages, answering asks.
        EXPECT_EQ((co_await handle.send(Echo{{}, "still here"})).value(), "still here");
        EXPECT_TRUE(handle.is_running());
        // A second request changes nothing but is logged and answered again.
        auto again = co_await handle.shutdown();
        EXPECT_EQ(again.borrow(), ActorState::PendingShutdown);
        // Allowing leaves the state at PendingShutdown and sets the flag; the check made after
        // this message then finds the stop due and closes the mailbox.
        EXPECT_TRUE(co_await handle.send(dvk_actors::testing::Allow{}));
        co_await wait_until_stopped(state);
        auto refused = co_await handle.send(Record{{}, "refused"});
        EXPECT_FALSE(refused.has_value());
    }(handle));
    EXPECT_EQ(journal->entries(),
              (std::vector<std::string>{"echo still here", "allowed", "on_stop@Stopping"}));
    // One event for each shutdown letter handled, although the second left the state unchanged.
    EXPECT_EQ(capture->count("registered shutdown"), 2U);
}

// While a handler runs, the shutdown letter can only wait in the mailbox, so the handler must
// learn of the request by another way than that letter.
TEST_F(Actor, ABusyHandlerSeesTheStopAskedForAndEndsItsWorkEarly) {
    auto handle = spawn_recorder(rt.executor(), journal);
    EXPECT_FALSE(handle.stop_requested());
    rt.block_on([](RecorderHandle handle, std::shared_ptr<Journal> journal) -> Task<void> {
        EXPECT_TRUE(co_await handle.send(WorkUntilStop{}));
        // Waits for the "working" entry, so that the shutdown is asked for while the handler is
        // running and not before it started.
        EXPECT_TRUE(co_await dvk_runtime::testing::eventually(
            [&] { return journal->entries().size() == 1; }));
        // Without the flag the handler would never end and the stop would wait forever.
        co_await wait_until_stopped(co_await handle.shutdown());
    }(handle, journal));
    // The flag stays set after the stop.
    EXPECT_TRUE(handle.stop_requested());
    EXPECT_EQ(journal->entries(),
              (std::vector<std::string>{"working", "stop seen", "on_stop@Stopping"}));
}

TEST_F(Actor, ActorRequestingItsOwnStopStopsAfterThatMessage) {
    auto handle = spawn_recorder(rt.executor(), journal);
    rt.block_on([](RecorderHandle handle) -> Task<void> {
        EXPECT_TRUE(co_await handle.send(dvk_actors::testing::StopMyself{}));
        co_await wait_until_stopped(handle.state_receiver());
        // Stopped actors answer shutdown at once with a receiver that is already done.
        auto state = co_await handle.shutdown();
        co_await wait_until_stopped(state);
        EXPECT_EQ(state.borrow(), ActorState::Stopped);
    }(handle));
}

// Contrasts the two ways an error leaves a handler: a tell has nobody waiting, so its error is
// logged, while an ask returns it to the sender. Neither ends the actor.
TEST_F(Actor, FailingTellIsLoggedWithItsCausesAndTheActorGoesOn) {
    dvk_tracing::ScopedCapture capture;
    auto handle = spawn_recorder(rt.executor(), journal);
    rt.block_on([](RecorderHandle handle) -> Task<void> {
        EXPECT_TRUE(co_await handle.send(dvk_actors::testing::FailTell{}));  // success once queued
        EXPECT_EQ((co_await handle.send(Echo{{}, "next"})).value(), "next");
        // An ask carries its error back instead of logging it.
        auto failed = co_await handle.send(dvk_actors::testing::FailAsk{});
        EXPECT_EQ(dvk_common::error_chain_text(failed.error()), "ask failed; why");
    }(handle));
    auto logged = capture->find("Failed message processing");
    // Exactly one, which also shows that the failed ask was not logged. The assertion guards the
    // indexing below.
    ASSERT_EQ(logged.size(), 1U);
    EXPECT_EQ(logged[0].target, "dvk_actors::message");
    EXPECT_EQ(logged[0].level, dvk_tracing::Level::Error);
    // The error and its cause are joined with "; ", outermost first.
    EXPECT_EQ(logged[0].fields.at("errors"), "handler failed; root cause");
}

// The end of the mailbox leads to the stop path without a look at shutdown_allowed, so preventing
// shutdown does not keep an actor alive that nobody can reach.
TEST_F(Actor, ReleasingEveryHandleStopsTheActorWithoutShutdownEvenWhenPrevented) {
    dvk_tracing::ScopedCapture capture;
    auto state =
        rt.block_on([](std::shared_ptr<Journal> journal) -> Task<dvk_actors::StateReceiver> {
            // The only handle lives in this coroutine and goes away with it. The returned state
            // receiver lets the test watch the actor without keeping its mailbox open.
            auto handle = spawn_recorder(co_await asio::this_coro::executor, journal);
            EXPECT_TRUE(co_await handle.send(Record{{}, "queued"}));
            EXPECT_TRUE(co_await handle.send(dvk_actors::testing::Prevent{}));
            co_return handle.state_receiver();
        }(journal));
    rt.block_on(wait_until_stopped(state));
    EXPECT_EQ(state.borrow(), ActorState::Stopped);
    // Both messages were queued before the handle went, so they are still handled, and the first
    // one while the actor is Running.
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"queued@Running", "on_stop@Stopping"}));
    // No shutdown letter was sent, so only the stop itself leaves an event.
    EXPECT_EQ(capture->count("registered shutdown"), 0U);
    EXPECT_EQ(capture->count("Shutdown Recorder"), 1U);
}

// Breaks one of two actors on the same runtime, and checks that its waiters and the ask queued
// behind the error are released while the other actor goes on answering.
TEST_F(Actor, FatalErrorEndsOnlyThatActorAndWaitersStopWaiting) {
    dvk_tracing::ScopedCapture capture;
    auto broken = spawn_recorder(rt.executor(), journal);
    auto healthy = spawn_recorder(rt.executor(), journal);
    Gate gate;
    rt.block_on([](RecorderHandle broken, RecorderHandle healthy, Gate gate) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        EXPECT_TRUE(co_await broken.send(HoldTell{{}, gate.receiver()}));
        EXPECT_TRUE(
            co_await dvk_runtime::testing::eventually([&] { return broken.queued() == 0; }));
        // Succeeds because a tell reports only that it was queued; the error arises later, in the
        // handler.
        EXPECT_TRUE(co_await broken.send(dvk_actors::testing::BreakInvariant{}));
        // An ask queued behind the fatal error is dropped unhandled.
        auto pending = dvk_runtime::spawn(ex, broken.send(Echo{{}, "never"}));
        // Two letters wait behind the held one: the breaking message and the ask, in that order.
        EXPECT_TRUE(
            co_await dvk_runtime::testing::eventually([&] { return broken.queued() == 2; }));
        gate.open();
        // Returns although the state never reads Stopped, as the next check confirms: the wait
        // also ends when the actor is gone.
        co_await wait_until_stopped(broken.state_receiver());
        EXPECT_NE(broken.state(), ActorState::Stopped);
        auto lost = co_await pending.join();
        // Two results are nested here: the outer one says that the spawned task finished, the
        // inner one carries the ask's own error. That error is about handling, not sending, since
        // the letter had been queued before it was dropped.
        EXPECT_TRUE(lost.has_value() && !lost->has_value() &&
                    lost->error().actor == dvk_actors::ActorError::failed_message_handling());
        EXPECT_FALSE(broken.is_running());
        EXPECT_EQ((co_await healthy.send(Echo{{}, "fine"})).value(), "fine");
    }(broken, healthy, std::move(gate)));
    // An actor ended by a fatal error does not go through the regular stop, so this event is
    // missing.
    EXPECT_EQ(capture->count("Shutdown Recorder"), 0U);
    // The report comes from the task's end, which may follow the waiters' wake-up.
    auto fatal = capture->wait_for_message("Task ended by an error");
    ASSERT_TRUE(fatal.has_value());
    // The text comes from check_transition; no state may go to Created, so the attempt throws
    // FatalError.
    EXPECT_EQ(fatal->fields.at("error"), "State transition from Running to Created is not allowed");
}

// No gate is used here: the actor is idle, so the breaking message is the one that wakes it and is
// handled from the wake-up instead of from a loop already running.
TEST_F(Actor, AFatalErrorInTheMessageThatWakesAnIdleActorEndsOnlyThatActor) {
    dvk_tracing::ScopedCapture capture;
    auto broken = spawn_recorder(rt.executor(), journal);
    rt.block_on([](RecorderHandle broken) -> Task<void> {
        EXPECT_TRUE(co_await broken.send(dvk_actors::testing::BreakInvariant{}));
        co_await wait_until_stopped(broken.state_receiver());
        EXPECT_NE(broken.state(), ActorState::Stopped);
        EXPECT_FALSE(broken.is_running());
        // Sent after the actor's end, so it is refused at the mailbox with failed_to_send; an ask
        // queued before the error gets failed_message_handling instead.
        auto refused = co_await broken.send(Echo{{}, "never"});
        EXPECT_TRUE(!refused.has_value() &&
                    refused.error().actor == dvk_actors::ActorError::failed_to_send());
    }(broken));
    EXPECT_EQ(capture->count("Shutdown Recorder"), 0U);
    auto fatal = capture->wait_for_message("Task ended by an error");
    ASSERT_TRUE(fatal.has_value());
    EXPECT_EQ(fatal->fields.at("error"), "State transition from Running to Created is not allowed");
    // Not even on_stop has left an entry.
    EXPECT_TRUE(journal->entries().empty());
}

// Asks the same question twice, once as the letter that wakes an idle actor and once as a letter
// waiting behind a held handler, since the two are started in different ways.
TEST_F(Actor, AnswersWithoutAnEmptyFormReachTheirAskersWhetherTheyWakeTheActorOrWait) {
    auto recorder = spawn_recorder(rt.executor(), journal);
    Gate gate;
    rt.block_on([](RecorderHandle recorder, Gate gate) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        // Nothing has been recorded yet, so the expected count is zero.
        auto first = co_await recorder.send(CountEntries{});
        EXPECT_TRUE(first.has_value() && first->entries == 0U);
        EXPECT_TRUE(co_await recorder.send(HoldTell{{}, gate.receiver()}));
        EXPECT_TRUE(co_await recorder.send(Record{{}, "queued"}));
        auto waiting = dvk_runtime::spawn(ex, recorder.send(CountEntries{}));
        // The record and the second ask are both waiting, so the count is taken only after the
        // record is in the journal.
        EXPECT_TRUE(
            co_await dvk_runtime::testing::eventually([&] { return recorder.queued() == 2; }));
        gate.open();
        auto second = co_await waiting.join();
        // "held", then the queued record
        EXPECT_TRUE(second.has_value() && second->has_value() && (*second)->entries == 2U);
    }(recorder, std::move(gate)));
}

TEST_F(Actor, ALongQueueOfMessagesWhoseHandlersNeverWaitIsServedInOrderOnABoundedStack) {
    // On a runtime of one worker every send is queued before the actor's
    // first turn, so that one wake-up serves the whole queue: each handler
    // ends without waiting, its completion runs at once, and the actor goes
    // on with the next message in the same turn.
    static constexpr int count = 10'000;
    dvk_runtime::Runtime one(1);
    auto options = dvk_actors::ActorOptions<Recorder>::defaults();
    // Room for every message at once, so that no send has to wait for the actor to free a place.
    options.mailbox_capacity = count;
    auto handle = dvk_actors::ActorBuilder<Recorder>(Recorder(journal), std::move(options))
                      .spawn(one.executor());
    const auto answers = one.block_on([](RecorderHandle handle) -> Task<std::vector<std::string>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<dvk_runtime::JoinHandle<Record::Result>> tells;
        std::vector<dvk_runtime::JoinHandle<Echo::Result>> asks;
        for (int i = 0; i < count; ++i) {
            // Even numbers become tells and odd ones asks, 5,000 of each, so the two kinds
            // alternate in the mailbox.
            if (i % 2 == 0) {
                tells.push_back(dvk_runtime::spawn(ex, handle.send(Record{{}, std::to_string(i)})));
            } else {
                asks.push_back(dvk_runtime::spawn(ex, handle.send(Echo{{}, std::to_string(i)})));
            }
        }
        int tells_failed = 0;
        for (auto& tell : tells) {
            auto done = co_await tell.join();
            // Counts one failure whether the sending task itself failed or its send returned an
            // error; a single check then replaces thousands.
            tells_failed += done && *done ? 0 : 1;
        }
        EXPECT_EQ(tells_failed, 0);
        std::vector<std::string> answers;
        answers.reserve(asks.size());
        for (auto& ask : asks) {
            auto answer = co_await ask.join();
            answers.push_back(answer && *answer ? **answer : "no answer");
        }
        co_return answers;
    }(handle));
    // Builds what in-order handling must leave: 0 gives the entry "0@Running", while 1 gives the
    // entry "echo 1" and the answer "1".
    std::vector<std::string> expected_entries;
    std::vector<std::string> expected_answers;
    for (int i = 0; i < count; ++i) {
        if (i % 2 == 0) {
            expected_entries.push_back(std::to_string(i) + "@Running");
        } else {
            expected_entries.push_back("echo " + std::to_string(i));
            expected_answers.push_back(std::to_string(i));
        }
    }
    // The first difference only, not ten thousand lines.
    const auto first_wrong = [](const std::vector<std::string>& seen,
                                const std::vector<std::string>& expected) -> std::string {
        // The sizes must match first, because the search below reads as many expected elements as
        // were seen.
        if (seen.size() != expected.size()) {
            return std::to_string(seen.size()) + " of " + std::to_string(expected.size());
        }
        const auto [at, _] = std::mismatch(seen.begin(), seen.end(), expected.begin());
        // An empty text means equal; otherwise it names the index and the value seen there.
        return at == seen.end() ? "" : "at " + std::to_string(at - seen.begin()) + ": " + *at;
    };
    EXPECT_EQ(first_wrong(journal->entries(), expected_entries), "");
    EXPECT_EQ(first_wrong(answers, expected_answers), "");
}

TEST_F(Actor, IdleActorIsReleasedWithItsRuntimeWhileItsMailboxIsOpen) {
    // An idle actor waits as a handler parked in its mailbox; the runtime's
    // end must drop it, and with it the actor's value.
    auto own_journal = std::make_shared<Journal>();
    // Declared outside the block so that the handle outlives the runtime: the mailbox then still
    // has a sender, and only the runtime's end can release the actor.
    std::optional<RecorderHandle> handle;
    {
        dvk_runtime::Runtime local(1);
        handle.emplace(spawn_recorder(local.executor(), own_journal));
        EXPECT_EQ(local.block_on(handle->send(Echo{{}, "first"})).value(), "first");
        // The second ask shows that the actor went back to waiting after the first and could be
        // woken again.
        EXPECT_EQ(local.block_on(handle->send(Echo{{}, "second"})).value(), "second");
        // The actor shares ownership of the journal; its own journal is used because the fixture's
        // has further owners that would blur the count.
        EXPECT_GT(own_journal.use_count(), 1);
    }
    // Only the test's pointer is left, so the actor's value has been destroyed.
    EXPECT_EQ(own_journal.use_count(), 1);
    // There is no on_stop entry: the idle actor was dropped, not stopped.
    EXPECT_EQ(own_journal->entries(), (std::vector<std::string>{"echo first", "echo second"}));
}

// Covers both outcomes of an initialiser that runs before the actor's value exists: success starts
// the actor, an error comes back to the caller and leaves a closed mailbox.
TEST_F(ActorBuilder, InitialiserSeesTheHandleFirstAndItsErrorStartsNothing) {
    rt.block_on([](std::shared_ptr<Journal> journal) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto options = dvk_actors::ActorOptions<Recorder>::defaults();
        auto started = co_await dvk_actors::ActorBuilder<Recorder>::spawn_with_init(
            ex, options,
            [journal](dvk_actors::Handle<Recorder> self)
                -> Task<dvk_common::Result<Recorder, std::string>> {
                // Recorded before the Recorder is made, which proves that the handle and its id
                // exist first.
                journal->add("init saw " + self.id().name());
                co_return Recorder(journal);
            });
        EXPECT_TRUE(started.has_value());
        if (started) {
            EXPECT_EQ((co_await started->send(Echo{{}, "up"})).value(), "up");
        }

        std::optional<dvk_actors::Handle<Recorder>> kept;
        auto failed = co_await dvk_actors::ActorBuilder<Recorder>::spawn_with_init(
            ex, dvk_actors::ActorOptions<Recorder>::defaults(),
            [&kept](dvk_actors::Handle<Recorder> self)
                -> Task<dvk_common::Result<Recorder, std::string>> {
                // Keeps a handle beyond the failed start. Capturing kept by reference works
                // because the spawn is awaited while kept is still alive.
                kept = self;
                co_return dvk_common::unexpected(std::string("no config"));
            });
        EXPECT_EQ(failed.error(), "no config");
        // Nobody takes messages: the mailbox is closed although a handle is left.
        EXPECT_FALSE(kept->is_running());
        EXPECT_FALSE((co_await kept->send(Record{{}, "x"})).has_value());
    }(journal));
    auto entries = journal->entries();
    // A minimum, not an exact count: the started recorder loses its last handle when the coroutine
    // ends, so its on_stop entry may follow.
    ASSERT_GE(entries.size(), 2U);
    EXPECT_TRUE(entries[0].starts_with("init saw Recorder"));
    EXPECT_EQ(entries[1], "echo up");
}

// Feeds an actor from a stream next to its mailbox, and checks that it still serves the mailbox
// once the stream has run dry.
TEST_F(ActorBuilder, MessagesFromAStreamAreHandledLikeMailboxMessages) {
    auto options = dvk_actors::ActorOptions<Recorder>::defaults();
    // Shared, so the count persists across calls of the stream function and through the move of
    // the options.
    auto remaining = std::make_shared<int>(3);
    // Each call yields one message: three calls take the count from 3 to 0, and a further call
    // returns nullopt, which ends the stream.
    options.streams.push_back([remaining]() -> Task<std::optional<dvk_actors::Mail<Recorder>>> {
        if (*remaining == 0) {
            co_return std::nullopt;
        }
        --*remaining;
        co_return dvk_actors::make_mail<Recorder>(Record{{}, "streamed"});
    });
    auto handle = dvk_actors::ActorBuilder<Recorder>(Recorder(journal), std::move(options))
                      .spawn(rt.executor());
    rt.block_on([](RecorderHandle handle, std::shared_ptr<Journal> journal) -> Task<void> {
        // Waits for all three streamed records first, since a stream and the mailbox have no fixed
        // order between them.
        EXPECT_TRUE(co_await dvk_runtime::testing::eventually(
            [&] { return journal->entries().size() == 3; }));
        EXPECT_EQ((co_await handle.send(Echo{{}, "mail"})).value(), "mail");
        co_await wait_until_stopped(co_await handle.shutdown());
    }(handle, journal));
    EXPECT_EQ(journal->entries().back(), "on_stop@Stopping");
}

}  // namespace
