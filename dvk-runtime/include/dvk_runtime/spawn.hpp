#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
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

// How a task started by spawn_then ended: its value, or the exception that
// escaped it.
template <class T>
using Outcome = dvk_common::Result<TaskOutput<T>, std::exception_ptr>;

// A task is launched the way asio's co_spawn launches one, on asio's own
// thread of awaitable frames, but without what co_spawn adds on every spawn
// and the runtime never needs: a tracked-work guard on each of two executors
// (the runtime keeps its workers running itself), a first hop through the
// task's executor as an asynchronous operation of its own (the launch is
// handed to the executor instead), and a second type-erased hand-over of the
// completion (the bottom frame calls it directly). co_spawn's share of a
// spawn was more than half of what a task that only awaits an answer costs.

// The bottom frame of a task started by spawn_then: awaits the task and hands
// how it ended to `end`, still on the task's worker and inside its context,
// where co_spawn ran its completion too. `end` may start more work inline:
// dvk_actors' serve_rest may start serve inline, one level deep; the stack
// stays bounded because serve loops over the queued messages instead of
// spawning a task per message.
template <class T, class End>
asio::awaitable<asio::detail::awaitable_thread_entry_point, Executor> task_entry(Task<T> task,
                                                                                 End end) {
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        try {
            co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        end(error ? Outcome<T>(dvk_common::unexpect, error) : Outcome<T>(std::in_place));
    } else {
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        end(error ? Outcome<T>(dvk_common::unexpect, error)
                  : Outcome<T>(std::in_place, std::move(*value)));
    }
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
    // Handed to the task's executor, which runs the launch at once when
    // called from this task's own work, or from no task's on its worker, and
    // lists it behind the worker's other work otherwise, as co_spawn's first
    // hop did. The cancellation states are co_spawn's: one that follows
    // `slot`, and the task's own below it.
    executor.execute([entry = task_entry<T>(std::move(task), std::move(end)), slot,
                      executor]() mutable {
        if (slot.is_connected()) {
            asio::cancellation_state proxy(slot, asio::enable_total_cancellation());
            asio::cancellation_state state(proxy.slot());
            asio::detail::awaitable_thread<Executor>(std::move(entry), Executor(executor),
                                                     proxy.slot(), state)
                .launch();
        } else {
            asio::detail::awaitable_thread<Executor>(std::move(entry), Executor(executor), {}, {})
                .launch();
        }
    });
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

// The completion of a task that nobody joins: an exception that escaped it
// is reported.
struct ReportEscaped {
    void operator()(const Outcome<void>& outcome) const {
        if (!outcome) {
            report_task_exception(outcome.error());
        }
    }
};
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

// `spawn_in_current_spans` for a task that nobody joins or cancels: it gets
// no handle, and with that no cancellation signal and no channel for its end.
// What every acquisition starts, once a trigger; an exception that escapes
// the task is logged as with spawn.
inline void spawn_detached_in_current_spans(const Executor& executor, Task<void> task) {
    auto task_executor =
        detail::new_task_executor(executor, dvk_tracing::current_task_context().spans);
    if (task_executor.inner().context().stopped()) {
        return;  // as spawn: a stopped worker never runs a task again
    }
    detail::spawn_then(task_executor, std::move(task), detail::ReportEscaped{});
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
