/*
 * Checks the actor's state machine and the small value types around it without running an actor.
 * The transition rule is tested in three layers: the yes-or-no question, the check that throws,
 * and the publishing through a watch channel that receivers observe. The remaining tests fix the
 * exact texts of errors and ids, so a change of wording shows up here.
 */
#include "dvk_actors/state.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "dvk_actors/actor_id.hpp"
#include "dvk_actors/context.hpp"
#include "dvk_common/error.hpp"
#include "dvk_runtime/watch.hpp"

namespace {

using dvk_actors::ActorError;
using dvk_actors::ActorState;
using S = ActorState;

// Tries all 36 ordered pairs of the six states against the 13 listed, so a transition allowed by
// mistake fails as surely as a missing one. A state to itself is not listed, and nothing leads out
// of Stopped or back to Created.
TEST(ActorState, ExactlyTheListedTransitionsAreAllowed) {
    const std::set<std::pair<S, S>> allowed = {
        {S::Created, S::Running},
        {S::Created, S::Stopped},
        {S::Running, S::ShutdownPrevented},
        {S::Running, S::PendingShutdown},
        {S::Running, S::Stopping},
        {S::Running, S::Stopped},
        {S::ShutdownPrevented, S::Running},
        {S::ShutdownPrevented, S::PendingShutdown},
        {S::ShutdownPrevented, S::Stopping},
        {S::ShutdownPrevented, S::Stopped},
        {S::PendingShutdown, S::Stopping},
        {S::PendingShutdown, S::Stopped},
        {S::Stopping, S::Stopped},
    };
    const S all[] = {S::Created,         S::Running,  S::ShutdownPrevented,
                     S::PendingShutdown, S::Stopping, S::Stopped};
    for (auto from : all) {
        for (auto to : all) {
            EXPECT_EQ(dvk_actors::is_transition_allowed(from, to), allowed.contains({from, to}))
                << to_string(from) << " -> " << to_string(to);
        }
    }
}

TEST(ActorState, RefusedTransitionIsAFatalErrorWithItsText) {
    try {
        dvk_actors::check_transition(S::Created, S::Stopping);
        FAIL() << "expected a fatal error";
    } catch (const dvk_actors::FatalError& e) {
        EXPECT_STREQ(e.what(), "State transition from Created to Stopping is not allowed");
    }
}

// A state equal to the current one is dropped before the transition rule is asked; otherwise
// Stopped to Stopped would throw. Receivers are not woken by it either.
TEST(ActorState, SettingTheCurrentStateIsANoOpEvenWhenStopped) {
    auto [tx, rx] = dvk_runtime::watch::channel<ActorState>(S::Running);
    dvk_actors::publish_state(tx, S::Running);
    EXPECT_FALSE(rx.has_changed());
    dvk_actors::publish_state(tx, S::Stopped);
    EXPECT_TRUE(rx.has_changed());
    (void)rx.borrow_and_update();
    dvk_actors::publish_state(tx, S::Stopped);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_THROW(dvk_actors::publish_state(tx, S::Running), dvk_actors::FatalError);
    // The refused transition threw before anything was sent, so the old state stands.
    EXPECT_EQ(tx.borrow(), S::Stopped);
}

TEST(ActorError, DisplayAndDebugTexts) {
    EXPECT_EQ(to_string(ActorError::failed_to_send()),
              "Failed to send message. Actor is no longer running.");
    EXPECT_EQ(to_string(ActorError::failed_message_handling()), "Failed handling the message.");
    EXPECT_EQ(to_string(ActorError::channel_full()),
              "Channel to actor is full. Maybe try later again.");
    EXPECT_EQ(to_string(ActorError::actor_not_running()),
              "Can not send messages to actor in interval when the actor is not running");
    auto unreachable = ActorError::unreachable_state(S::Stopped, S::Running);
    EXPECT_EQ(to_string(unreachable),
              "Can not reach the Running state when already in Stopped state");
    EXPECT_EQ(to_debug_string(unreachable),
              "UnreachableState { current: Stopped, wanted: Running }");
    EXPECT_EQ(to_debug_string(ActorError::failed_to_send()), "FailedToSend");
    // An error without a cause gives just its own text, with no separator after it.
    EXPECT_EQ(dvk_common::error_chain_text(ActorError::failed_to_send()),
              "Failed to send message. Actor is no longer running.");
}

TEST(ActorId, SharesItsTextAndShowsItsDebugForm) {
    dvk_actors::ActorId id("JobManager0");
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is the point
    const dvk_actors::ActorId copy(id);
    // Equal addresses, not merely equal text, show that the copy refers to the same string.
    EXPECT_EQ(&copy.name(), &id.name());
    EXPECT_EQ(to_debug_string(id), "ActorId(\"JobManager0\")");
}

// Each capital after the first letter starts a new word: "OpcUaSink" becomes "opc_ua_sink", and
// "Job" stays one word.
TEST(ActorId, SnakeCaseWordByWord) {
    EXPECT_EQ(dvk_actors::snake_case("OpcUaSink"), "opc_ua_sink");
    EXPECT_EQ(dvk_actors::snake_case("OpcUaAlarmSource"), "opc_ua_alarm_source");
    EXPECT_EQ(dvk_actors::snake_case("JobManager"), "job_manager");
    EXPECT_EQ(dvk_actors::snake_case("Job"), "job");
    EXPECT_EQ(dvk_actors::snake_case("MevraApiAckSink"), "mevra_api_ack_sink");
}

}  // namespace
