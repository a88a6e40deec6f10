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

namespace detail {
// The strand every spawned task runs on.
using TaskStrand = asio::strand<asio::io_context::executor_type>;
}  // namespace detail

// The runtime's io_context behind any executor of ours.
asio::io_context& io_context_of(const Executor& executor);

}  // namespace dvk_runtime
