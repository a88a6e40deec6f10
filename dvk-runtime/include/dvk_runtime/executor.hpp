#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "dvk_tracing/task_context.hpp"

namespace dvk_runtime {

using Executor = asio::any_io_executor;

// An asynchronous task of the runtime.
template <class T = void>
using Task = asio::awaitable<T>;

// The executor of one spawned task: runs the task's work on its strand with
// the task's tracing context installed, so that spans entered by the task
// follow it to whichever thread resumes it.
template <class Inner>
class TaskExecutor {
  public:
    TaskExecutor(Inner inner, std::shared_ptr<dvk_tracing::TaskContext> context) noexcept
        : inner_(std::move(inner)), context_(std::move(context)) {}

    template <class F>
    void execute(F&& f) const {
        inner_.execute([context = context_, f = std::forward<F>(f)]() mutable {
            dvk_tracing::ScopedTaskContext scope(context.get());
            std::move(f)();
        });
    }

    template <class Property>
    auto query(const Property& property) const
        noexcept(noexcept(asio::query(std::declval<const Inner&>(), property)))
            -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }

    template <class Property>
    auto require(const Property& property) const -> TaskExecutor<
        std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return {asio::require(inner_, property), context_};
    }

    template <class Property>
    auto prefer(const Property& property) const -> TaskExecutor<
        std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return {asio::prefer(inner_, property), context_};
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.context_ == b.context_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return !(a == b);
    }

    [[nodiscard]] const Inner& inner() const noexcept { return inner_; }

  private:
    Inner inner_;
    std::shared_ptr<dvk_tracing::TaskContext> context_;
};

// The runtime's own executor (Runtime::executor). Work handed to it runs on
// the runtime's first worker; what is placed through it (a task spawned, an
// actor started) goes to the next worker in turn. Every other executor of
// the runtime is bound to one worker, and what is placed through it stays on
// that worker.
template <class Inner>
class SpreadingExecutor {
  public:
    explicit SpreadingExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

    template <class F>
    void execute(F&& f) const {
        asio::execution::execute(inner_, std::forward<F>(f));
    }

    template <class Property>
    auto query(const Property& property) const
        noexcept(noexcept(asio::query(std::declval<const Inner&>(), property)))
            -> decltype(asio::query(std::declval<const Inner&>(), property)) {
        return asio::query(inner_, property);
    }

    template <class Property>
    auto require(const Property& property) const -> SpreadingExecutor<
        std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
        return SpreadingExecutor<std::decay_t<decltype(asio::require(inner_, property))>>(
            asio::require(inner_, property));
    }

    template <class Property>
    auto prefer(const Property& property) const -> SpreadingExecutor<
        std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return SpreadingExecutor<std::decay_t<decltype(asio::prefer(inner_, property))>>(
            asio::prefer(inner_, property));
    }

    friend bool operator==(const SpreadingExecutor& a, const SpreadingExecutor& b) noexcept {
        return a.inner_ == b.inner_;
    }
    friend bool operator!=(const SpreadingExecutor& a, const SpreadingExecutor& b) noexcept {
        return !(a == b);
    }

  private:
    Inner inner_;
};

namespace detail {
// The strand every spawned task runs on.
using TaskStrand = asio::strand<asio::io_context::executor_type>;
}  // namespace detail

// The runtime's own io_context behind any executor of ours (for a task's
// executor, not its worker's but the runtime's, where the runtime-wide
// services live).
asio::io_context& io_context_of(const Executor& executor);

// The io_context that runs what is handed to `executor` itself: for a task's
// or actor's executor, its worker's.
asio::io_context& worker_of(const Executor& executor);

namespace detail {
// The worker context a new task spawned on `executor` runs on: the next
// worker in turn for the runtime's own executor, the same worker for any
// other (a task's executor, a worker's).
asio::io_context& place_task(const Executor& executor);

// The executor of the worker that something placed through `executor` runs
// on, for a group (an actor and its tasks) that must share one worker.
Executor place(const Executor& executor);

// Makes `workers` (the first one the runtime's own context) one runtime for
// io_context_of and place_task; called before any of them runs.
void link_workers(const std::vector<asio::io_context*>& workers);
// Forgets every link made: the contexts are about to go.
void unlink_workers(const std::vector<asio::io_context*>& workers) noexcept;
}  // namespace detail

}  // namespace dvk_runtime
