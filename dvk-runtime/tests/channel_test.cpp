/*
 * Checks the channels, the race helper and the runtime's shutdown by what tasks can observe:
 * values received, sends refused and waiters counted. Tests that need to suspend run a coroutine
 * on a runtime of their own and spawn helper tasks beside it. Where a send has to be parked before
 * the next step, the test polls the number of waiting senders, because spawning a task does not
 * say that it has begun to wait.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "dvk_runtime/mpsc.hpp"
#include "dvk_runtime/oneshot.hpp"
#include "dvk_runtime/race.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_runtime/time.hpp"
#include "dvk_runtime/watch.hpp"

namespace {

using dvk_runtime::Runtime;
using dvk_runtime::Task;
using dvk_runtime::testing::eventually;

TEST(Mpsc, EleventhSendWaitsUntilAPlaceIsFree) {
    Runtime rt(2);
    rt.block_on([&]() -> Task<void> {
        auto [tx, rx] = dvk_runtime::mpsc::channel<int>(10);
        // These sends take all ten places, so they complete although nobody receives yet.
        for (int i = 0; i < 10; ++i) {
            EXPECT_TRUE(co_await tx.async_send(i));
        }
        std::atomic<bool> sent{false};
        auto ex = co_await asio::this_coro::executor;
        // Passed as parameters, not captured: a coroutine's frame keeps its parameters, while
        // captures live in the lambda object, which is a temporary here and gone after this
        // statement. `sent` is passed by reference and outlives the task, which is joined below.
        auto eleventh = dvk_runtime::spawn(ex, [](auto tx, std::atomic<bool>& sent) -> Task<bool> {
            bool ok = co_await tx.async_send(10);
            sent = true;
            co_return ok;
        }(tx, sent));
        // The sender stays parked while the channel is full.
        EXPECT_TRUE(co_await eventually([&rx = rx] { return rx.waiting_senders() == 1; }));
        EXPECT_FALSE(sent);
        // Taking 0 frees one place, which admits the parked send of 10. The values 1 to 10 are
        // then left to receive in order.
        EXPECT_EQ((co_await rx.async_receive()).value(), 0);
        EXPECT_TRUE((co_await eleventh.join()).value());
        for (int i = 1; i <= 10; ++i) {
            EXPECT_EQ((co_await rx.async_receive()).value(), i);
        }
    }());
}

TEST(Mpsc, WaitingSendersAreAdmittedInOrder) {
    Runtime rt(4);
    rt.block_on([&]() -> Task<void> {
        auto [tx, rx] = dvk_runtime::mpsc::channel<int>(1);
        EXPECT_TRUE(co_await tx.async_send(0));
        auto ex = co_await asio::this_coro::executor;
        std::vector<dvk_runtime::JoinHandle<bool>> senders;
        senders.reserve(3);
        for (std::size_t i = 1; i <= 3; ++i) {
            senders.push_back(dvk_runtime::spawn(ex, [](auto tx, int v) -> Task<bool> {
                co_return co_await tx.async_send(v);
            }(tx, static_cast<int>(i))));
            // Each sender begins to wait before the next one starts.
            EXPECT_TRUE(co_await eventually([&rx = rx, i] { return rx.waiting_senders() == i; }));
        }
        std::vector<int> got;
        got.reserve(4);
        for (int i = 0; i < 4; ++i) {
            // Each receive frees the only place for the sender that has waited longest, so 0 comes
            // from the queue and 1, 2 and 3 follow in the order their senders parked.
            got.push_back((co_await rx.async_receive()).value());
        }
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
        for (auto& s : senders) {
            EXPECT_TRUE((co_await s.join()).value());
        }
    }());
}

TEST(Mpsc, CloseRefusesSendsButDeliversWhatWasQueued) {
    Runtime rt(2);
    rt.block_on([&]() -> Task<void> {
        auto [tx, rx] = dvk_runtime::mpsc::channel<std::string>(1);
        // Takes the only place, so that the next send has to park.
        EXPECT_TRUE(co_await tx.async_send("queued"));
        auto ex = co_await asio::this_coro::executor;
        auto waiting = dvk_runtime::spawn(
            ex, [](auto tx) -> Task<bool> { co_return co_await tx.async_send("late"); }(tx));
        EXPECT_TRUE(co_await eventually([&rx = rx] { return rx.waiting_senders() == 1; }));
        rx.close();
        EXPECT_FALSE((co_await waiting.join()).value());  // the parked send fails
        EXPECT_FALSE(co_await tx.async_send("after"));    // later sends fail at once
        EXPECT_TRUE(tx.is_closed());
        // A value accepted before the close is still handed out; the end is reported once the
        // queue is empty.
        EXPECT_EQ((co_await rx.async_receive()).value(), "queued");
        EXPECT_FALSE((co_await rx.async_receive()).has_value());
    }());
}

TEST(Mpsc, LastSenderGoneEndsTheChannelAndWeakSendersCannotRevive) {
    Runtime rt(2);
    rt.block_on([&]() -> Task<void> {
        auto [tx, rx] = dvk_runtime::mpsc::channel<int>(4);
        auto weak = tx.downgrade();
        {
            // Lives in this block only: a sender kept longer would hold the channel open and the
            // receiving task below would never end.
            auto upgraded = weak.upgrade();
            EXPECT_TRUE(upgraded.has_value());
            if (upgraded) {
                EXPECT_TRUE(co_await upgraded->async_send(1));
            }
        }
        auto ex = co_await asio::this_coro::executor;
        auto receiver = dvk_runtime::spawn(ex, [](auto rx) -> Task<std::vector<int>> {
            std::vector<int> got;
            // The loop ends at the empty optional that a receive gives once every sender is gone
            // and the queue is drained.
            while (auto v = co_await rx.async_receive()) {
                got.push_back(*v);
            }
            co_return got;
        }(std::move(rx)));
        { auto drop = std::move(tx); }
        auto got = co_await receiver.join();
        // The 1 was queued by the upgraded sender, which is long gone; its value still arrives
        // before the end.
        EXPECT_EQ(got.value(), std::vector<int>{1});
        EXPECT_FALSE(weak.upgrade().has_value());
    }());
}

TEST(Mpsc, AbandonedSendDropsItsValueAndLeavesTheChannelAlone) {
    Runtime rt(2);
    rt.block_on([&]() -> Task<void> {
        auto [tx, rx] = dvk_runtime::mpsc::channel<int>(1);
        EXPECT_TRUE(co_await tx.async_send(1));
        auto ex = co_await asio::this_coro::executor;
        auto blocked = dvk_runtime::spawn(
            ex, [](auto tx) -> Task<bool> { co_return co_await tx.async_send(2); }(tx));
        EXPECT_TRUE(co_await eventually([&rx = rx] { return rx.waiting_senders() == 1; }));
        // Cancelling must take the parked send off the waiting list together with its 2. The
        // checks below show this: after the 1 nothing is queued, and the place it leaves goes to
        // the 3.
        blocked.cancel();
        EXPECT_FALSE((co_await blocked.join()).has_value());
        EXPECT_EQ(rx.waiting_senders(), 0U);
        EXPECT_EQ((co_await rx.async_receive()).value(), 1);
        EXPECT_FALSE(rx.try_receive().has_value());
        EXPECT_TRUE(co_await tx.async_send(3));
        EXPECT_EQ((co_await rx.async_receive()).value(), 3);
    }());
}

TEST(Mpsc, TrySendTellsAFullChannelFromAClosedOneAndWakesTheReceiver) {
    Runtime rt(2);
    rt.block_on([&]() -> Task<void> {
        using dvk_runtime::mpsc::TrySendError;
        auto [tx, rx] = dvk_runtime::mpsc::channel<int>(2);
        auto ex = co_await asio::this_coro::executor;
        // Borrows the receiver by reference. The join below ends that use before the test receives
        // from `rx` itself.
        auto first = dvk_runtime::spawn(ex, [](dvk_runtime::mpsc::Receiver<int>& rx) -> Task<int> {
            co_return (co_await rx.async_receive()).value_or(-1);
        }(rx));
        // It does not matter whether the task has parked yet: the value either wakes it or waits
        // in the queue for it.
        EXPECT_TRUE(tx.try_send(1));
        EXPECT_EQ((co_await first.join()).value(), 1);
        EXPECT_TRUE(tx.try_send(2));
        EXPECT_TRUE(tx.try_send(3));
        // The queue holds 2 and 3, its limit, so 4 is refused; receiving the 2 makes room for the
        // 5.
        const auto full = tx.try_send(4);
        EXPECT_FALSE(full);
        EXPECT_EQ(full.error(), TrySendError::Full);
        EXPECT_EQ((co_await rx.async_receive()).value(), 2);
        EXPECT_TRUE(tx.try_send(5));
        rx.close();
        // The queue holds 3 and 5, so the channel is both full and closed here, and Closed is the
        // error that must be reported.
        const auto closed = tx.try_send(6);
        EXPECT_FALSE(closed);
        EXPECT_EQ(closed.error(), TrySendError::Closed);
        EXPECT_EQ((co_await rx.async_receive()).value(), 3);
        EXPECT_EQ((co_await rx.async_receive()).value(), 5);
        EXPECT_FALSE((co_await rx.async_receive()).has_value());
    }());
}

TEST(Mpsc, OrderHoldsWhileTheQueueGrowsAndWrapsAndOfferKeepsWhatItCouldNotQueue) {
    // No runtime is needed, as offer and try_receive return at once.
    auto [tx, rx] = dvk_runtime::mpsc::channel<std::string>(5);
    std::vector<std::string> received;
    int next = 0;
    // Fill and drain in uneven steps, so that the queue grows while its
    // front is not at its first place and wraps around many times.
    for (int round = 0; round < 40; ++round) {
        // Pushes go 1, 3, 5, 2, 4 and repeat, pops 1, 4, 3, 2 and repeat, so the two fall in step
        // again only after 20 rounds. The size check below stops the pushes at the limit of 5.
        const int pushes = 1 + (round * 7) % 5;
        for (int i = 0; i < pushes && rx.size() < 5; ++i) {
            std::string value = std::to_string(next);
            ASSERT_TRUE(tx.offer(value));
            EXPECT_TRUE(value.empty() || value != std::to_string(next));  // moved from
            ++next;
        }
        const int pops = 1 + (round * 3) % 4;
        for (int i = 0; i < pops; ++i) {
            // May find the queue empty: round 1 pushes three values onto an empty queue and tries
            // four pops.
            if (auto value = rx.try_receive()) {
                received.push_back(std::move(*value));
            }
        }
    }
    // Fills the queue to its limit, so that the next offer must be refused.
    while (rx.size() < 5) {
        std::string value = std::to_string(next++);
        ASSERT_TRUE(tx.offer(value));
    }
    std::string refused = "kept";
    const auto full = tx.offer(refused);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), dvk_runtime::mpsc::TrySendError::Full);
    EXPECT_EQ(refused, "kept");  // a value that was not queued stays with the caller
    while (auto value = rx.try_receive()) {
        received.push_back(std::move(*value));
    }
    // `next` counts the accepted offers alone. With as many values received, and each equal to its
    // index, none was lost, doubled or reordered.
    ASSERT_EQ(received.size(), static_cast<std::size_t>(next));
    for (int i = 0; i < next; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(received[static_cast<std::size_t>(i)], std::to_string(i));
    }
}

TEST(Oneshot, DeliversTheValueOrReportsTheSenderGone) {
    Runtime rt(2);
    rt.block_on([&]() -> Task<void> {
        {
            auto [tx, rx] = dvk_runtime::oneshot::channel<int>();
            // Sending uses the sender up, hence the move. The value is sent before anyone waits,
            // so the channel has to keep it for the receive.
            EXPECT_TRUE(std::move(tx).send(5));
            EXPECT_EQ((co_await rx.async_receive()).value(), 5);
        }
        {
            auto [tx, rx] = dvk_runtime::oneshot::channel<int>();
            { auto drop = std::move(tx); }
            // A sender dropped without sending ends the wait with an empty optional instead of
            // leaving it parked.
            EXPECT_FALSE((co_await rx.async_receive()).has_value());
        }
        {
            auto [tx, rx] = dvk_runtime::oneshot::channel<int>();
            { auto drop = std::move(rx); }
            EXPECT_TRUE(tx.is_closed());
            EXPECT_FALSE(std::move(tx).send(1));
        }
    }());
}

TEST(Watch, WaitersSeeTheValueThatSatisfiesThemOrTheClose) {
    Runtime rt(2);
    rt.block_on([&]() -> Task<void> {
        auto [tx, rx] = dvk_runtime::watch::channel<int>(1);
        // The current value is checked first.
        EXPECT_EQ((co_await rx.async_wait_for([](int v) { return v == 1; })).value(), 1);

        auto ex = co_await asio::this_coro::executor;
        auto waiter = dvk_runtime::spawn(ex, [](auto rx) -> Task<std::optional<int>> {
            co_return co_await rx.async_wait_for([](int v) { return v >= 3; });
        }(rx));
        // The waiter may start before, between or after these sends and still ends with 3: the 2
        // does not satisfy it, and the 3 stays the current value.
        tx.send(2);
        tx.send(3);
        EXPECT_EQ((co_await waiter.join()).value(), 3);

        // The copy starts from what `rx` has seen, which is the first value, so the 3 counts as a
        // change until borrow_and_update marks it.
        auto copy = rx;
        EXPECT_TRUE(copy.has_changed());
        EXPECT_EQ(copy.borrow_and_update(), 3);
        EXPECT_FALSE(copy.has_changed());

        auto closing = dvk_runtime::spawn(ex, [](auto rx) -> Task<std::optional<int>> {
            co_return co_await rx.async_wait_for([](int v) { return v == 100; });
        }(rx));
        { auto drop = std::move(tx); }
        // No value sent is 100, so the sender's end is what completes this wait. The outer value
        // is the join's result, and the empty optional inside is the wait's own.
        EXPECT_FALSE((co_await closing.join()).value().has_value());
        EXPECT_TRUE(rx.is_closed());
        // The last value stays readable after the close.
        EXPECT_EQ(rx.borrow(), 3);
    }());
}

// Receivers at the first value keep no counter until they need one: each
// still remembers its own last change, and copies start where it stands.
TEST(Watch, EachReceiverAndCopyKeepsItsOwnLastSeenChange) {
    Runtime rt(1);
    rt.block_on([&]() -> Task<void> {
        auto [tx, first] = dvk_runtime::watch::channel<int>(0);
        auto untouched = first;  // a copy at the first value
        EXPECT_FALSE(first.has_changed());
        tx.send(1);
        EXPECT_TRUE(first.has_changed());
        EXPECT_EQ(first.borrow_and_update(), 1);
        EXPECT_FALSE(first.has_changed());
        EXPECT_TRUE(untouched.has_changed());  // its copy has not looked

        auto later = first;  // starts at the change `first` has seen
        EXPECT_FALSE(later.has_changed());
        tx.send(2);
        // A wait marks what it completes with as seen by its receiver alone.
        EXPECT_EQ((co_await later.async_changed()).value(), 2);
        EXPECT_FALSE(later.has_changed());
        EXPECT_TRUE(first.has_changed());
        // This receiver has seen neither 1 nor 2. One wait gives it the latest value and leaves
        // nothing unseen, so values in between are not replayed.
        EXPECT_EQ((co_await untouched.async_changed()).value(), 2);
        EXPECT_FALSE(untouched.has_changed());
        // A new subscription counts the current value as seen, although two changes came before
        // it.
        auto at_start = tx.subscribe();
        EXPECT_FALSE(at_start.has_changed());
    }());
}

TEST(Watch, PublishingWithoutReceiversSucceeds) {
    auto [tx, rx] = dvk_runtime::watch::channel<int>(0);
    { auto drop = std::move(rx); }
    // The value is stored even with nobody to notify, as the sender's own borrow shows.
    tx.send(1);
    EXPECT_EQ(tx.borrow(), 1);
}

TEST(Race, ReturnsTheFirstAndGivesBothBranchesTheirTurnWhenBothAreReady) {
    Runtime rt(2);
    rt.block_on([&]() -> Task<void> {
        dvk_runtime::Coin coin;
        auto [tx, rx] = dvk_runtime::mpsc::channel<int>(1);
        // An hour lies far beyond the test, so the branch at index 1 has to win the first race.
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        EXPECT_TRUE(co_await tx.async_send(1));
        EXPECT_EQ(co_await dvk_runtime::race(coin, never.async_wait(dvk_runtime::deferred),
                                             rx.async_wait_ready(dvk_runtime::deferred)),
                  1U);
        // Waiting for readiness took nothing.
        EXPECT_EQ(rx.size(), 1U);

        // Both ready at once: the branch examined first wins, chosen at random.
        auto [other_tx, other_rx] = dvk_runtime::mpsc::channel<int>(1);
        EXPECT_TRUE(co_await other_tx.async_send(2));
        int wins[2] = {0, 0};
        // Neither branch takes its value, so both stay ready in every round. With a fair choice,
        // the chance that one of them wins none of 200 rounds is 2 in 2 to the power of 200.
        for (int i = 0; i < 200; ++i) {
            ++wins[co_await dvk_runtime::race(coin,
                                              other_rx.async_wait_ready(dvk_runtime::deferred),
                                              rx.async_wait_ready(dvk_runtime::deferred))];
        }
        EXPECT_GT(wins[0], 0);
        EXPECT_GT(wins[1], 0);
    }());
}

TEST(Runtime, DroppingTheRuntimeReleasesTasksParkedOnTheirOwnChannels) {
    // Under the sanitizer build this fails with leaks if the parked frames survive.
    Runtime rt(2);
    auto [tx, rx] = dvk_runtime::mpsc::channel<int>(1);
    dvk_runtime::spawn(rt.executor(), [](auto rx, auto tx) -> Task<void> {
        // The task holds the sender of the channel it waits on, so nobody else can send to it or
        // end it. Only the runtime's shutdown can release the frame.
        auto self_owned = std::move(tx);
        co_await rx.async_receive();
    }(std::move(rx), std::move(tx)));
    auto [wtx, wrx] = dvk_runtime::watch::channel<int>(0);
    dvk_runtime::spawn(rt.executor(), [](auto wrx, auto wtx) -> Task<void> {
        auto self_owned = std::move(wtx);
        // The same cycle on a watch channel: the value stays 0, because the only sender sits in
        // the waiting frame.
        co_await wrx.async_wait_for([](int v) { return v == 1; });
    }(std::move(wrx), std::move(wtx)));
}

TEST(Runtime, AReplyChannelThatHasEndedLeavesTheShutdownListAtTheNextRegistration) {
    Runtime rt(1);
    auto& registry = dvk_runtime::detail::WaiterRegistry::of(rt.io_context());
    // A task parked for good on a channel of its own stays listed, to be
    // released when the runtime goes.
    auto [tx, rx] = dvk_runtime::mpsc::channel<int>(1);
    dvk_runtime::spawn(rt.executor(), [](auto rx, auto tx) -> Task<void> {
        auto self_owned = std::move(tx);
        co_await rx.async_receive();
    }(std::move(rx), std::move(tx)));
    rt.block_on([](Runtime& rt) -> Task<void> {
        // Waits until the parked task is listed, so that the count at the end does not depend on
        // when it started.
        EXPECT_TRUE(co_await eventually([&] {
            return dvk_runtime::detail::WaiterRegistry::of(rt.io_context()).entries() == 1;
        }));
        // One ask after the other, each answered after its asker parked.
        for (int i = 0; i < 1000; ++i) {
            auto [reply_tx, reply_rx] = dvk_runtime::oneshot::channel<int>();
            // Posted instead of sent here: with a single worker, the handler cannot run before
            // this coroutine suspends in the receive, so each reply finds a parked waiter that had
            // to be registered.
            asio::post(rt.io_context(), [reply_tx = std::move(reply_tx), i]() mutable {
                (void)std::move(reply_tx).send(i);
            });
            EXPECT_EQ(co_await reply_rx.async_receive(), std::optional<int>(i));
        }
    }(rt));
    // The parked task and the last ask's ended channel.
    EXPECT_EQ(registry.entries(), 2U);
}

}  // namespace
