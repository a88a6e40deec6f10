#pragma once

// Messages that arrive later or again and again. Both operations spawn a task
// that reaches the actor only through a WeakHandle, so a pending or periodic
// send never keeps the actor alive.

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <string>
#include <system_error>

#include "dvk_actors/handle.hpp"
#include "dvk_actors/message.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/race.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_runtime/time.hpp"
#include "dvk_tracing.hpp"

namespace dvk_actors {

namespace detail {
template <class A, class M>
dvk_runtime::Task<typename M::Result> send_delayed(WeakHandle<A> weak, M message,
                                                   dvk_runtime::Duration delay) {
    co_await dvk_runtime::sleep(delay);
    co_return co_await weak.send(std::move(message));
}
}  // namespace detail

// Sends `message` after `delay` of the runtime's time; the task's result is
// the send's result. The task is always spawned, whatever the state of the
// actor.
template <class A, Message M>
requires Accepts<A, M> dvk_runtime::JoinHandle<typename M::Result> send_later(
    const Handle<A>& handle, M message, dvk_runtime::Duration delay) {
    return dvk_runtime::spawn(
        handle.executor(),
        detail::send_delayed<A, M>(handle.downgrade(), std::move(message), delay));
}

// Why a periodic send was not set up.
class SendIntervalError {
  public:
    enum class Kind { ActorNotRunning, ZeroPeriod };

    static SendIntervalError actor_not_running() {
        return SendIntervalError(Kind::ActorNotRunning);
    }
    static SendIntervalError zero_period() { return SendIntervalError(Kind::ZeroPeriod); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The actor error behind ActorNotRunning.
    [[nodiscard]] static ActorError actor_error() noexcept {
        return ActorError::actor_not_running();
    }

    friend bool operator==(const SendIntervalError&, const SendIntervalError&) = default;

  private:
    explicit SendIntervalError(Kind kind) : kind_(kind) {}
    Kind kind_;
};

std::string to_string(const SendIntervalError& error);

namespace detail {
// The sends of a periodic send, one per tick.
template <class A, class M>
dvk_runtime::Task<void> send_at_each_tick(WeakHandle<A> weak, M message,
                                          dvk_runtime::Interval& interval) {
    for (;;) {
        co_await interval.async_wait_due(asio::use_awaitable);
        interval.advance();
        auto result = co_await weak.send(M(message));
        if (!result) {
            co_return;
        }
    }
}

// One race for the whole life of the periodic send, not one per tick: the
// sends on one side, the actor's stop on the other; whichever ends first
// cancels the other. The sends run as a coroutine on this task's own strand.
template <class A, class M>
dvk_runtime::Task<void> send_periodically(WeakHandle<A> weak, M message,
                                          dvk_runtime::Duration period,
                                          dvk_runtime::TimePoint first_due) {
    const auto executor = co_await asio::this_coro::executor;
    dvk_runtime::Interval interval(executor, period, first_due);
    auto handle = weak.upgrade();
    if (!handle) {
        co_return;
    }
    auto state = handle->state_receiver();
    handle.reset();  // between sends the task holds no live sender
    const auto stopped = [](ActorState s) { return s == ActorState::Stopped; };
    (void)co_await asio::experimental::make_parallel_group(
        asio::co_spawn(executor, send_at_each_tick(std::move(weak), std::move(message), interval),
                       dvk_runtime::deferred),
        asio::bind_executor(executor, state.async_wait_for(stopped, dvk_runtime::deferred)))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);  // the task was cancelled
    }
}
}  // namespace detail

// Sends a copy of `message` now and then every `period` until the actor stops
// or a send fails. Missed ticks are sent back to back until the schedule has
// caught up. Refused when the mailbox is already closed, or for a zero period.
template <class A, Message M>
requires Accepts<A, M> dvk_common::Result<dvk_runtime::JoinHandle<void>, SendIntervalError>
send_interval(const Handle<A>& handle, M message, dvk_runtime::Duration period) {
    if (!handle.is_running()) {
        return dvk_common::unexpected(SendIntervalError::actor_not_running());
    }
    if (period.is_zero()) {
        return dvk_common::unexpected(SendIntervalError::zero_period());
    }
    return dvk_runtime::spawn(handle.executor(), detail::send_periodically<A, M>(
                                                     handle.downgrade(), std::move(message), period,
                                                     dvk_runtime::now(handle.executor())));
}

}  // namespace dvk_actors
