#pragma once

#include <memory>

#include "dvk_tracing/subscriber.hpp"

namespace dvk_tracing {

// The spans entered by one asynchronous task. A task migrates between the
// runtime's threads, so its spans cannot live in a thread-local stack: the
// runtime installs the task's context on the thread for each stretch the task
// runs (see ScopedTaskContext) and every other thread uses its own.
struct TaskContext {
    SpanStack spans;
};

// The context of the task running on this thread, or the thread's own.
TaskContext& current_task_context() noexcept;

// Makes `context` current on this thread for its lifetime.
class ScopedTaskContext {
  public:
    explicit ScopedTaskContext(TaskContext* context) noexcept;
    ScopedTaskContext(const ScopedTaskContext&) = delete;
    ScopedTaskContext& operator=(const ScopedTaskContext&) = delete;
    ScopedTaskContext(ScopedTaskContext&&) = delete;
    ScopedTaskContext& operator=(ScopedTaskContext&&) = delete;
    ~ScopedTaskContext();

  private:
    TaskContext* previous_;
};

}  // namespace dvk_tracing
