#pragma once

// Messages that arrive later or again and again. Both reach the actor only
// through a WeakHandle, so a pending or periodic send never keeps the actor
// alive.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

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

// A periodic send between two ticks: one wait parked on its timer and no
// task; each due tick starts a short task for the send alone. It holds the
// actor only weakly, and between sends no live sender. It ends normally when
// a send fails, or when it is cancelled once the actor has stopped (the
// actor's stop cancels it, see send_interval); any other cancellation ends it
// as cancelled. Every step, the cancellation included, runs on its task's
// executor, on one worker.
template <class A, class M>
class PeriodicSend final : public std::enable_shared_from_this<PeriodicSend<A, M>> {
  public:
    using TaskExecutor = dvk_runtime::detail::OwnTaskExecutor;

    // The timer belongs to the runtime itself: its waits complete on the
    // task's executor they are bound to.
    PeriodicSend(const dvk_runtime::Executor& runtime, TaskExecutor executor,
                 std::shared_ptr<dvk_runtime::detail::TaskControl> control,
                 dvk_runtime::oneshot::Sender<std::monostate> output, WeakHandle<A> weak, M message,
                 dvk_runtime::Duration period, dvk_runtime::TimePoint first_due)
        : executor_(std::move(executor)),
          control_(std::move(control)),
          output_(std::move(output)),
          weak_(std::move(weak)),
          message_(std::move(message)),
          interval_(runtime, period, first_due) {}

    void start() {
        asio::post(executor_, [self = this->shared_from_this()] {
            // A cancellation between two steps is kept, not lost.
            self->control_->signal.slot().assign(
                [weak = std::weak_ptr<PeriodicSend>(self)](asio::cancellation_type) {
                    if (auto cancelled = weak.lock()) {
                        cancelled->cancelled_ = true;
                        cancelled->step_.emit(asio::cancellation_type::all);
                    }
                });
            self->wait();
        });
    }

  private:
    void wait() {
        if (cancelled_) {
            aborted();
            return;
        }
        interval_.async_wait_due(asio::bind_cancellation_slot(
            step_.slot(),
            asio::bind_executor(executor_, [self = this->shared_from_this()](
                                               std::error_code error) { self->due(error); })));
    }

    void due(std::error_code error) {
        if (error || cancelled_) {
            aborted();
            return;
        }
        interval_.advance();
        // Upgraded here rather than in the task, so that the task is the
        // send alone: the live sender lives in the send's own frame.
        auto handle = weak_.upgrade();
        if (!handle) {
            finish(true);  // the send fails: the actor's mailbox is gone
            return;
        }
        // A mailbox with a place takes the message at once, and an ask's
        // answer is waited for by a parked handler: a tick costs no task.
        // Only a full mailbox needs the send's task, which waits for a place.
        auto queued = handle->try_send(M(message_));
        if (queued) {
            if constexpr (M::with_reply) {
                await_answer(std::move(*queued));
            } else {
                sent(nullptr, true);
            }
            return;
        }
        if (queued.error() == dvk_runtime::mpsc::TrySendError::Closed) {
            sent(nullptr, false);
            return;
        }
        dvk_runtime::detail::spawn_then(
            executor_, handle->send(M(message_)),
            [self = this->shared_from_this()](
                dvk_runtime::detail::Outcome<typename M::Result> outcome) {
                if (!outcome) {
                    self->sent(outcome.error(), false);
                    return;
                }
                self->sent(nullptr, outcome->has_value());
            },
            step_.slot());
    }

    // The answer of an ask queued at once, as the send's task would have
    // taken it: an answer released unanswered is a failed send, and the
    // wait ends as aborted only through this periodic send's own
    // cancellation.
    void await_answer(dvk_runtime::oneshot::Receiver<typename M::Result> reply) {
        answer_.emplace(std::move(reply));
        answer_->async_wait(asio::bind_cancellation_slot(
            step_.slot(), asio::bind_executor(executor_, [self = this->shared_from_this()](
                                                             std::error_code error) {
                auto answer = error ? std::nullopt : self->answer_->take();
                self->answer_.reset();
                if (error) {
                    self->sent(std::make_exception_ptr(std::system_error(error)), false);
                    return;
                }
                self->sent(nullptr, answer && answer->has_value());
            })));
    }

    void sent(const std::exception_ptr& error, bool sent) {
        if (error) {
            // A send ends by an exception as aborted only through this
            // periodic send's own cancellation, which has set the flag.
            if (cancelled_) {
                aborted();
                return;
            }
            dvk_runtime::detail::report_task_exception(error);
            finish(false);
            return;
        }
        if (!sent) {
            finish(true);
            return;
        }
        wait();
    }

    // The actor's state is read through its handle's record only here, at
    // the end, rather than kept in a receiver of its own for every tick.
    void aborted() { finish(has_stopped(weak_.state_receiver())); }

    void finish(bool ordinary) {
        control_->signal.slot().clear();
        if (ordinary) {
            (void)std::move(*output_).send(std::monostate{});
        }
        output_.reset();  // unanswered: the joiner sees the task cancelled
    }

    TaskExecutor executor_;
    std::shared_ptr<dvk_runtime::detail::TaskControl> control_;
    std::optional<dvk_runtime::oneshot::Sender<std::monostate>> output_;
    WeakHandle<A> weak_;
    M message_;
    dvk_runtime::Interval interval_;
    // The receiver of the answer waited for now, if any.
    std::optional<dvk_runtime::oneshot::Receiver<typename M::Result>> answer_;
    asio::cancellation_signal step_;
    bool cancelled_ = false;
};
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
    // Between ticks a periodic send is a wait parked on its timer; the
    // actor's stop reaches it through a parked watcher instead of a race per
    // tick.
    auto state = handle.state_receiver();
    auto executor = dvk_runtime::detail::new_task_executor(handle.executor());
    auto control = dvk_runtime::detail::make_task_control(executor);
    auto [output, result] = dvk_runtime::oneshot::channel<std::monostate>();
    std::make_shared<detail::PeriodicSend<A, M>>(
        handle.executor(), std::move(executor), control, std::move(output), handle.downgrade(),
        std::move(message), period, dvk_runtime::now(handle.executor()))
        ->start();
    dvk_runtime::JoinHandle<void> task(std::move(control), std::move(result));
    when_stopped(std::move(state), handle.executor(),
                 [canceller = task.canceller()] { canceller.cancel(); });
    return task;
}

}  // namespace dvk_actors
