#pragma once

// Messages that arrive later or again and again. Both operations spawn a task
// that reaches the actor only through a WeakHandle, so a pending or periodic
// send never keeps the actor alive.

#include <string>
#include <system_error>

#include "dvk_actors/handle.hpp"
#include "dvk_actors/message.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/duration.hpp"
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
// Whether the actor behind `state` has stopped, as wait_until_stopped sees it.
inline bool has_stopped(const StateReceiver& state) {
    return state.is_closed() || state.borrow() == ActorState::Stopped;
}

// The periodic task. It holds the actor only weakly, and between sends no
// live sender. The actor's stop cancels it (see send_interval), which ends it
// as an ordinary end; any other cancellation ends it as cancelled.
template <class A, class M>
dvk_runtime::Task<void> send_periodically(WeakHandle<A> weak, M message,
                                          dvk_runtime::Duration period,
                                          dvk_runtime::TimePoint first_due, StateReceiver state) {
    dvk_runtime::Interval interval(co_await asio::this_coro::executor, period, first_due);
    try {
        for (;;) {
            co_await interval.async_wait_due(asio::use_awaitable);
            interval.advance();
            auto result = co_await weak.send(M(message));
            if (!result) {
                co_return;
            }
        }
    } catch (const std::system_error& error) {
        if (error.code() != asio::error::operation_aborted || !has_stopped(state)) {
            throw;
        }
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
    // One task per periodic send, waiting on its timer alone; the actor's
    // stop reaches it through a parked watcher instead of a race per tick.
    auto state = handle.state_receiver();
    auto task = dvk_runtime::spawn(
        handle.executor(),
        detail::send_periodically<A, M>(handle.downgrade(), std::move(message), period,
                                        dvk_runtime::now(handle.executor()), state));
    when_stopped(std::move(state), handle.executor(),
                 [canceller = task.canceller()] { canceller.cancel(); });
    return task;
}

}  // namespace dvk_actors
