/*
 * Checks messages sent on a schedule or after a delay: when they arrive, and what ends the task
 * that sends them. The results of join carry much of the meaning: no value means the task was
 * cancelled, a value means it came to its own end, for example because the actor stopped. Tests of
 * exact times use a manual clock that moves only when told to. The others use either very short
 * periods or an hour, so that the second message cannot fall within the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "test_actor.hpp"

namespace {

using dvk_actors::ActorError;
using dvk_actors::SendIntervalError;
using dvk_actors::wait_until_stopped;
using dvk_runtime::Duration;
using dvk_runtime::Task;
using dvk_runtime::testing::eventually;
using namespace dvk_actors::testing;
using dvk_runtime::testing::ManualClock;

// When each tick arrived, in the runtime's time; written by the actor, read by the test.
class TickTimes {
  public:
    void add(dvk_runtime::TimePoint at) {
        std::lock_guard lock(mutex_);
        times_.push_back(at);
    }
    [[nodiscard]] std::vector<dvk_runtime::TimePoint> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // Copies the whole list under the lock to count it, which is cheap enough for the handful of
    // ticks here.
    [[nodiscard]] std::size_t size() const { return times().size(); }

  private:
    mutable std::mutex mutex_;
    std::vector<dvk_runtime::TimePoint> times_;
};

// Records when each tick arrives; the first tick blocks until its gate opens.
struct Tick : dvk_actors::Ask<dvk_common::Result<void, ActorError>> {
    dvk_runtime::watch::Receiver<bool> gate;
};

class Ticker {
  public:
    static constexpr std::string_view actor_name = "Ticker";
    static constexpr std::string_view module_path = "dvk_actors::testing";
    using Messages = dvk_actors::Messages<Tick>;

    explicit Ticker(std::shared_ptr<TickTimes> ticks) : ticks_(std::move(ticks)) {}

    Task<Tick::Result> handle(Tick tick, dvk_actors::ActorContext<Ticker>& ctx) {
        // The time is noted before the wait on the gate, so the test can see that the first tick
        // has arrived while the actor is still blocked by it.
        ticks_->add(dvk_runtime::now(ctx.handle.executor()));
        // The tick just added is counted, so 1 means the first one; later ticks do not look at
        // their gate.
        if (ticks_->size() == 1) {
            co_await tick.gate.async_wait_for([](bool open) { return open; });
        }
        co_return Tick::Result();
    }

  private:
    std::shared_ptr<TickTimes> ticks_;
};

// Keeps the recorder busy until the gate opens: once it has taken the tell
// that waits on the gate, what is sent next stays queued.
Task<void> hold_busy(const RecorderHandle& handle, const Gate& gate) {
    EXPECT_TRUE(co_await handle.send(HoldTell{{}, gate.receiver()}));
    EXPECT_TRUE(co_await eventually([&] { return handle.queued() == 0; }));
}

using SendInterval = RecorderTest;
using SendLater = RecorderTest;

TEST_F(SendInterval, RefusedForAClosedMailboxOrAZeroPeriod) {
    rt.block_on([](std::shared_ptr<Journal> journal) -> Task<void> {
        auto handle = spawn_recorder(co_await asio::this_coro::executor, journal);
        // The actor is running here, so the zero period alone is the reason for the refusal.
        auto zero = dvk_actors::send_interval(handle, Record{{}, "x"}, Duration::zero());
        EXPECT_EQ(zero.error(), SendIntervalError::zero_period());
        co_await wait_until_stopped(co_await handle.shutdown());
        auto refused = dvk_actors::send_interval(handle, Record{{}, "x"}, Duration::from_secs(1));
        EXPECT_EQ(refused.error(), SendIntervalError::actor_not_running());
        EXPECT_EQ(to_string(refused.error()),
                  "Can not send messages to actor in interval when the actor is not running");
    }(journal));
    // No "x" was recorded, so neither refused call sent a first message.
    EXPECT_EQ(journal->entries(), std::vector<std::string>{"on_stop@Stopping"});
}

TEST_F(SendInterval, FirstMessageAtOnceAndCancellingStopsFurtherSends) {
    auto handle = spawn_recorder(rt.executor(), journal);
    rt.block_on([](RecorderHandle handle, std::shared_ptr<Journal> journal) -> Task<void> {
        auto task =
            dvk_actors::send_interval(handle, Record{{}, "tick"}, Duration::from_secs(3600));
        EXPECT_TRUE(task.has_value());
        EXPECT_TRUE(co_await eventually([&] { return journal->entries().size() == 1; }));
        task->cancel();
        EXPECT_FALSE((co_await task->join()).has_value());
    }(handle, journal));
    EXPECT_EQ(journal->entries(), std::vector<std::string>{"tick@Running"});
}

// With a period of 300 ms the ticks are due at 0, 300, 600, 900 and 1200 ms. The actor is blocked
// until 1050 ms, so the ticks due at 300, 600 and 900 arrive together at 1050. The next one
// arrives at 1200, not at 1350, because lateness does not shift the schedule.
TEST_F(SendInterval, MissedTicksOfAnAskBurstAfterTheActorWasBlockedThenFollowTheSchedule) {
    // Set up before the actor and the periodic send, so that start, the timers and the recorded
    // ticks share the manual time.
    const ManualClock clock(rt);
    auto ticks = std::make_shared<TickTimes>();
    auto handle = dvk_actors::ActorBuilder<Ticker>(Ticker(ticks)).spawn(rt.executor());
    Gate gate;
    const auto period = std::chrono::milliseconds(300);
    const auto start = clock.now();
    rt.block_on([](dvk_actors::Handle<Ticker> handle, Gate& gate, const ManualClock& clock,
                   std::shared_ptr<TickTimes> ticks, std::chrono::milliseconds period,
                   dvk_runtime::TimePoint start) -> Task<void> {
        auto task = dvk_actors::send_interval(handle, Tick{{}, gate.receiver()},
                                              Duration::from_chrono(period));
        EXPECT_TRUE(co_await eventually([&] { return ticks->size() == 1; }));
        // The actor stays blocked on the first tick for three and a half periods.
        clock.advance(period * 7 / 2);
        gate.open();
        // Ticks 1 to 3 were missed and come at once, without time moving...
        EXPECT_TRUE(co_await eventually([&] { return ticks->size() >= 4; }));
        // ...and tick 4 keeps its place on the schedule set at the call.
        EXPECT_TRUE(co_await clock.wait_for_timers(1));
        EXPECT_EQ(clock.next_deadline(), start + period * 4);
        EXPECT_EQ(ticks->size(), 4U);
        // Half a period moves the clock from 1050 to 1200 ms, exactly the deadline of tick 4.
        clock.advance(period / 2);
        EXPECT_TRUE(co_await eventually([&] { return ticks->size() >= 5; }));
        co_await wait_until_stopped(co_await handle.shutdown());
        EXPECT_TRUE((co_await task->join()).has_value());
    }(handle, gate, clock, ticks, period, start));
    const auto times = ticks->times();
    // Asserted, not just expected, because the indexing below needs five entries.
    ASSERT_GE(times.size(), 5U);
    EXPECT_EQ(times[0], start);
    for (std::size_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(times[i] - start, period * 7 / 2);
    }
    EXPECT_EQ(times[4] - start, period * 4);
}

TEST_F(SendInterval, CancellingWhileASendWaitsForItsAnswerEndsItAsCancelled) {
    auto ticks = std::make_shared<TickTimes>();
    auto handle = dvk_actors::ActorBuilder<Ticker>(Ticker(ticks)).spawn(rt.executor());
    Gate gate;
    rt.block_on([](dvk_actors::Handle<Ticker> handle, Gate& gate,
                   std::shared_ptr<TickTimes> ticks) -> Task<void> {
        auto task =
            dvk_actors::send_interval(handle, Tick{{}, gate.receiver()}, Duration::from_millis(1));
        // The actor holds the first tick, so the send waits for its answer.
        EXPECT_TRUE(co_await eventually([&] { return ticks->size() == 1; }));
        // Cancelled while the gate is still shut, so the task is ended in the middle of its wait
        // for the answer and not between two ticks.
        task->cancel();
        EXPECT_FALSE((co_await task->join()).has_value());
        // The actor is still held by the tick whose sender is gone. It has to be let go before it
        // can finish and shut down.
        gate.open();
        co_await wait_until_stopped(co_await handle.shutdown());
    }(handle, gate, ticks));
    // At a period of 1 ms, a task that had survived the cancelling would most likely have added
    // more ticks.
    EXPECT_EQ(ticks->size(), 1U);
}

TEST_F(SendInterval, TellsQueueUpAtEveryTickWhileTheActorIsBlocked) {
    auto handle = spawn_recorder(rt.executor(), journal);
    Gate gate;
    rt.block_on([](RecorderHandle handle, Gate& gate) -> Task<void> {
        co_await hold_busy(handle, gate);
        auto task =
            dvk_actors::send_interval(handle, Record{{}, "tick"}, Duration::from_millis(20));
        // A tell is done once the mailbox has accepted it, so the ticks go on while the actor is
        // held. An ask would have stopped at its first, unanswered message.
        EXPECT_TRUE(co_await eventually([&] { return handle.queued() >= 4; }));
        gate.open();
        co_await wait_until_stopped(co_await handle.shutdown());
        // Reaching Stopped ends the periodic task.
        EXPECT_TRUE((co_await task->join()).has_value());
    }(handle, gate));
}

TEST_F(SendInterval, AnAskThatFindsTheMailboxFullWaitsForAPlaceAndThenForItsAnswer) {
    auto handle = spawn_recorder(rt.executor(), journal);
    Gate gate;
    rt.block_on([](RecorderHandle handle, Gate& gate) -> Task<void> {
        co_await hold_busy(handle, gate);
        // Fills the ten places of the mailbox, so the Echo sent by the periodic task has to wait
        // as a sender.
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(co_await handle.send(Record{{}, "r" + std::to_string(i)}));
        }
        auto task = dvk_actors::send_interval(handle, Echo{{}, "tick"}, Duration::from_secs(3600));
        EXPECT_TRUE(co_await eventually([&] { return handle.waiting_senders() == 1; }));
        gate.open();
        // The answer came: the periodic send now waits for its next tick and
        // ends as the actor stops.
        co_await wait_until_stopped(co_await handle.shutdown());
        EXPECT_TRUE((co_await task->join()).has_value());
    }(handle, gate));
    // The Echo was already waiting when the shutdown was asked for, so it is expected behind the
    // ten Records and still ahead of on_stop.
    std::vector<std::string> expected{"held"};
    for (int i = 0; i < 10; ++i) {
        expected.push_back("r" + std::to_string(i) + "@Running");
    }
    expected.emplace_back("echo tick");
    expected.emplace_back("on_stop@Stopping");
    EXPECT_EQ(journal->entries(), expected);
}

TEST_F(SendInterval, TheActorsStopEndsAPeriodicSendThatWaitsForItsNextTick) {
    auto handle = spawn_recorder(rt.executor(), journal);
    rt.block_on([](RecorderHandle handle, std::shared_ptr<Journal> journal) -> Task<void> {
        auto task =
            dvk_actors::send_interval(handle, Record{{}, "tick"}, Duration::from_secs(3600));
        EXPECT_TRUE(co_await eventually([&] { return journal->entries().size() == 1; }));
        co_await wait_until_stopped(co_await handle.shutdown());
        // An ordinary end, not a cancellation, and long before the next tick.
        EXPECT_TRUE((co_await task->join()).has_value());
    }(handle, journal));
    EXPECT_EQ(journal->entries(), (std::vector<std::string>{"tick@Running", "on_stop@Stopping"}));
}

TEST_F(SendInterval, AnErrorAnswerEndsThePeriodicSendForGood) {
    auto handle = spawn_recorder(rt.executor(), journal);
    rt.block_on([](RecorderHandle handle) -> Task<void> {
        auto task = dvk_actors::send_interval(handle, dvk_actors::testing::FailAsk{},
                                              Duration::from_millis(1));
        // The join ends only because the error stopped the sending: with the actor alive, a
        // periodic send would otherwise go on every millisecond. It counts as an ordinary end, not
        // a cancellation.
        EXPECT_TRUE((co_await task->join()).has_value());
        EXPECT_TRUE(handle.is_running());
    }(handle));
}

TEST_F(SendLater, DelayedSendReportsTheSendResult) {
    rt.block_on([](std::shared_ptr<Journal> journal) -> Task<void> {
        auto handle = spawn_recorder(co_await asio::this_coro::executor, journal);
        auto now = dvk_actors::send_later(handle, Echo{{}, "zero delay"}, Duration::zero());
        // The outer result belongs to the task, the inner one to the send, here with the answer to
        // the ask.
        EXPECT_EQ((co_await now.join())->value(), "zero delay");

        {
            // Releasing the returned handle leaves the task running.
            auto released =
                dvk_actors::send_later(handle, Record{{}, "later"}, Duration::from_millis(5));
        }
        // The first entry is the echo from above, so the second one proves that the released send
        // was carried out.
        EXPECT_TRUE(co_await eventually([&] { return journal->entries().size() == 2; }));

        auto cancelled =
            dvk_actors::send_later(handle, Record{{}, "never"}, Duration::from_secs(3600));
        cancelled.cancel();
        EXPECT_FALSE((co_await cancelled.join()).has_value());

        // The actor stops before the delay ends.
        co_await wait_until_stopped(co_await handle.shutdown());
        auto after_stop =
            dvk_actors::send_later(handle, Record{{}, "too late"}, Duration::from_millis(5));
        auto result = co_await after_stop.join();
        // The delay ran to its end and the task was not cancelled; only the send failed, so the
        // error sits in the inner result.
        EXPECT_EQ(result->error(), ActorError::failed_to_send());
    }(journal));
    EXPECT_EQ(journal->entries(),
              (std::vector<std::string>{"echo zero delay", "later@Running", "on_stop@Stopping"}));
}

// A delayed send waiting for its time does not count as a handle. Giving up the only handle stops
// the actor within the 50 ms, and the send then finds nobody to take it.
TEST_F(SendLater, DoesNotKeepTheActorAlive) {
    rt.block_on([](std::shared_ptr<Journal> journal) -> Task<void> {
        auto handle = spawn_recorder(co_await asio::this_coro::executor, journal);
        auto pending = dvk_actors::send_later(handle, Record{{}, "x"}, Duration::from_millis(50));
        // Fetched before the handle is given up, because the wait below needs a way to see the
        // state without keeping the actor alive.
        auto state = handle.state_receiver();
        { auto drop = std::move(handle); }
        co_await wait_until_stopped(state);
        EXPECT_EQ((co_await pending.join())->error(), ActorError::failed_to_send());
    }(journal));
}

}  // namespace
