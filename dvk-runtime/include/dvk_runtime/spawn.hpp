#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "dvk_common/result.hpp"
#include "dvk_runtime/detail/block_cache.hpp"
#include "dvk_runtime/executor.hpp"
#include "dvk_runtime/oneshot.hpp"

namespace dvk_runtime {

// What a task yields; `std::monostate` for a task without a value.
template <class T>
using TaskOutput = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Cancellation of a running task. Signals are not thread-safe, so emitting
// goes through the task's executor, where the task itself uses them.
struct TaskControl {
    explicit TaskControl(OwnTaskExecutor e) : executor(std::move(e)) {}
    OwnTaskExecutor executor;
    asio::cancellation_signal signal;
};

inline std::shared_ptr<TaskControl> make_task_control(const OwnTaskExecutor& executor) {
    return std::allocate_shared<TaskControl>(CachedAllocator<TaskControl>(), executor);
}

// Logs an exception that escaped a task; the task ends, the program goes on.
void report_task_exception(const std::exception_ptr& error) noexcept;

// `spans`: the spans the task starts inside (none for a task of its own).
OwnTaskExecutor new_task_executor(const Executor& executor, dvk_tracing::SpanStack spans = {});
}  // namespace detail

// Cancels a task like JoinHandle::cancel, from any thread, without holding
// the task's result or keeping anything of the task alive: once the task has
// ended it does nothing.
class CancelHandle {
  public:
    explicit CancelHandle(std::weak_ptr<detail::TaskControl> control)
        : control_(std::move(control)) {}

    void cancel() const {
        if (auto control = control_.lock()) {
            asio::post(control->executor,
                       [control] { control->signal.emit(asio::cancellation_type::all); });
        }
    }

  private:
    std::weak_ptr<detail::TaskControl> control_;
};

// The handle of a spawned task. Releasing it detaches the task; cancelling
// stops the task where it waits (the awaited operation ends as aborted and the
// task's frame unwinds).
template <class T>
class JoinHandle {
  public:
    JoinHandle(std::shared_ptr<detail::TaskControl> control,
               oneshot::Receiver<TaskOutput<T>> result)
        : control_(std::move(control)), result_(std::move(result)) {}

    void cancel() const { canceller().cancel(); }
    [[nodiscard]] CancelHandle canceller() const { return CancelHandle(control_); }

    // The task's value, or nothing when it was cancelled or ended by an exception.
    Task<std::optional<TaskOutput<T>>> join() { co_return co_await result_.async_receive(); }

  private:
    std::shared_ptr<detail::TaskControl> control_;
    oneshot::Receiver<TaskOutput<T>> result_;
};

namespace detail {

// The executor of the completion of a task started by spawn_then, so that
// the completion runs at the task's end, on its worker, instead of one more
// turn of the worker's queue later. It runs that work inline although it
// reports blocking.never, against what the property promises. That is safe
// only because its one user is co_spawn's own hand-over of the completion
// (a post when the task never waited), the task's last step, after which the
// task only ends. asio posts there so that a completion never runs inside
// co_spawn and cannot recurse; the completions given here may start more
// work inline all the same: dvk_actors' serve_rest may start serve inline,
// one level deep, and the stack stays bounded only because serve loops over
// the queued messages instead of spawning a task per message. Work handed to
// it from anywhere else goes to the task's executor as usual.
template <class Inner>
class TaskEndExecutor {
  public:
    explicit TaskEndExecutor(TaskExecutor<Inner> task) noexcept : task_(std::move(task)) {}

    template <class F>
    void execute(F&& f) const {
        if (running_task == task_.state() && task_.inner().running_in_this_thread()) {
            std::forward<F>(f)();
            return;
        }
        task_.execute(std::forward<F>(f));
    }

    template <class Property>
    auto query(const Property& property) const
        noexcept(noexcept(asio::query(std::declval<const TaskExecutor<Inner>&>(), property)))
            -> decltype(asio::query(std::declval<const TaskExecutor<Inner>&>(), property)) {
        return asio::query(task_, property);
    }

    template <class Property>
    auto require(const Property& property) const -> TaskEndExecutor<
        std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return TaskEndExecutor<
            std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>>(
            asio::require(task_, property));
    }

    template <class Property>
    auto prefer(const Property& property) const -> TaskEndExecutor<
        std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return TaskEndExecutor<
            std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>>(
            asio::prefer(task_, property));
    }

    friend bool operator==(const TaskEndExecutor& a, const TaskEndExecutor& b) noexcept {
        return a.task_ == b.task_;
    }
    friend bool operator!=(const TaskEndExecutor& a, const TaskEndExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    TaskExecutor<Inner> task_;
};

// How a task started by spawn_then ended: its value, or the exception that
// escaped it.
template <class T>
using Outcome = dvk_common::Result<TaskOutput<T>, std::exception_ptr>;

// asio hands a task's value to the completion only for a type it can make
// empty: any other value goes through this frame.
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
    co_return std::optional<T>(co_await std::move(task));
}

// Starts `task` on `executor` (the executor of a task of its own, see
// new_task_executor) and hands how it ended to `done`, called once with an
// Outcome<T> on the task's worker; never when the task is dropped unfinished
// (its runtime shutting down). A cancellation emitted on `slot` ends the task
// where it waits, as aborted. What `done` throws is reported and ends
// nothing else.
template <class T, class Done>
void spawn_then(const OwnTaskExecutor& executor, Task<T> task, Done done,
                asio::cancellation_slot slot = {}) {
    auto end = [done = std::move(done)](Outcome<T> outcome) mutable {
        try {
            done(std::move(outcome));
        } catch (...) {
            report_task_exception(std::current_exception());
        }
    };
    const auto failed = [](const std::exception_ptr& error) {
        return Outcome<T>(dvk_common::unexpect, error);
    };
    // Each form of the completion runs at the task's end and is bound to
    // `slot`.
    const auto completion = [&slot, &executor](auto handler) {
        return asio::bind_cancellation_slot(
            slot,
            asio::bind_executor(TaskEndExecutor<WorkerExecutor>(executor), std::move(handler)));
    };
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(
            executor, std::move(task),
            completion([end = std::move(end), failed](const std::exception_ptr& error) mutable {
                end(error ? failed(error) : Outcome<T>(std::in_place));
            }));
    } else if constexpr (std::is_default_constructible_v<T>) {
        asio::co_spawn(executor, std::move(task),
                       completion([end = std::move(end), failed](const std::exception_ptr& error,
                                                                 T value) mutable {
                           end(error ? failed(error) : Outcome<T>(std::in_place, std::move(value)));
                       }));
    } else {
        asio::co_spawn(
            executor, as_optional(std::move(task)),
            completion([end = std::move(end), failed](const std::exception_ptr& error,
                                                      std::optional<T> value) mutable {
                end(error ? failed(error) : Outcome<T>(std::in_place, std::move(*value)));
            }));
    }
}

template <class T>
JoinHandle<T> spawn_with_spans(const Executor& executor, Task<T> task,
                               dvk_tracing::SpanStack spans) {
    auto task_executor = new_task_executor(executor, std::move(spans));
    auto control = make_task_control(task_executor);
    auto [tx, rx] = oneshot::channel<TaskOutput<T>>();
    if (task_executor.inner().context().stopped()) {
        // A stopped worker never runs a task again, and one queued while
        // its runtime shuts down might never be freed: the task goes at
        // once, unstarted, and its handle sees it cancelled.
        return JoinHandle<T>(std::move(control), std::move(rx));
    }
    // The completion keeps the control, whose signal the task's frame refers
    // to, alive until the task ends, also when the JoinHandle is released
    // early. An escaping exception is reported before the output channel
    // closes with the completion, so that a joiner that sees the task gone
    // also sees the report.
    auto slot = control->signal.slot();
    spawn_then(
        task_executor, std::move(task),
        [keep = control, output = std::move(tx)](Outcome<T> outcome) mutable {
            if (!outcome) {
                report_task_exception(outcome.error());
                return;
            }
            (void)std::move(output).send(std::move(*outcome));
        },
        slot);
    return JoinHandle<T>(std::move(control), std::move(rx));
}
}  // namespace detail

// Starts `task` as a task of its own on the runtime behind `executor`. An
// exception that escapes the task is logged and ends only that task. On a
// runtime that has stopped (it is shutting down) the task is dropped
// unstarted, as one still waiting there would be.
template <class T>
JoinHandle<T> spawn(const Executor& executor, Task<T> task) {
    return detail::spawn_with_spans(executor, std::move(task), {});
}

// `spawn` for work done on behalf of the caller: the task starts inside the
// spans the calling task is in, so that its events are attributed to them.
template <class T>
JoinHandle<T> spawn_in_current_spans(const Executor& executor, Task<T> task) {
    return detail::spawn_with_spans(executor, std::move(task),
                                    dvk_tracing::current_task_context().spans);
}

// The pool for blocking calls of the runtime behind `executor`.
asio::thread_pool& blocking_pool(const Executor& executor);

// Runs `work` on the runtime's pool for blocking calls, so that it does not
// hold up a worker thread, and resumes the caller with its result. What
// `work` throws is rethrown in the caller, where the caller's own failure
// rule applies; an exception must never reach the pool's thread, which would
// end the program. Abandoning the wait leaves `work` running; its result is
// then dropped.
template <class F>
Task<TaskOutput<std::invoke_result_t<F>>> spawn_blocking(F work) {
    using R = TaskOutput<std::invoke_result_t<F>>;
    using Outcome = std::variant<R, std::exception_ptr>;
    auto executor = co_await asio::this_coro::executor;
    auto [tx, rx] = oneshot::channel<Outcome>();
    asio::post(blocking_pool(executor), [work = std::move(work), tx = std::move(tx)]() mutable {
        std::optional<Outcome> outcome;
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
                std::invoke(work);
                outcome.emplace(std::in_place_index<0>);
            } else {
                outcome.emplace(std::in_place_index<0>, std::invoke(work));
            }
        } catch (...) {
            outcome.emplace(std::in_place_index<1>, std::current_exception());
        }
        (void)std::move(tx).send(std::move(*outcome));
    });
    auto result = co_await rx.async_receive();
    if (!result) {
        throw std::runtime_error("blocking work ended without a result");
    }
    if (auto* error = std::get_if<1>(&*result)) {
        std::rethrow_exception(*error);
    }
    co_return std::move(std::get<0>(*result));
}

}  // namespace dvk_runtime
