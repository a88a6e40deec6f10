#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/io_context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "dvk_runtime/detail/block_cache.hpp"
#include "dvk_tracing/task_context.hpp"

namespace dvk_runtime {

using Executor = asio::any_io_executor;

// An asynchronous task of the runtime.
template <class T = void>
using Task = asio::awaitable<T>;

namespace detail {

// The executor of the worker that runs a task: one thread runs each worker's
// context, so what runs there never runs concurrently and a task needs no
// strand of its own.
using WorkerExecutor = asio::io_context::executor_type;

// What one spawned task shares between the copies of its executor: its
// tracing context. Counted by hand, so that the executor stays two words
// and asio's type-erased executor holds it in place instead of copying it to
// the heap whenever a property is asked of it.
class TaskState {
  public:
    explicit TaskState(dvk_tracing::SpanStack spans) : context_{std::move(spans)} {}

    dvk_tracing::TaskContext& context() noexcept { return context_; }
    void acquire() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
    [[nodiscard]] bool release() noexcept {
        return refs_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }

  private:
    std::atomic<long> refs_{1};
    dvk_tracing::TaskContext context_;
};

// The task whose work runs on this thread now, if any.
inline thread_local const TaskState* running_task = nullptr;

// A task's state comes from, and goes back to, the block cache: every
// spawned task makes one.
TaskState* make_task_state(dvk_tracing::SpanStack spans);
void destroy_task_state(TaskState* state) noexcept;

class TaskStateRef {
  public:
    explicit TaskStateRef(TaskState* state) noexcept : state_(state) {}
    // The analyser cannot follow the count: only the last reference deletes.
    // NOLINTBEGIN(clang-analyzer-cplusplus.NewDelete)
    TaskStateRef(const TaskStateRef& other) noexcept : state_(other.state_) {
        if (state_ != nullptr) {
            state_->acquire();
        }
    }
    TaskStateRef(TaskStateRef&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    TaskStateRef& operator=(TaskStateRef other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~TaskStateRef() {
        if (state_ != nullptr && state_->release()) {
            destroy_task_state(state_);
        }
    }

    [[nodiscard]] TaskState* get() const noexcept { return state_; }
    // NOLINTEND(clang-analyzer-cplusplus.NewDelete)

  private:
    TaskState* state_;
};

// Work queued for a task from its own worker, kept in a list of the worker's
// instead of in asio's queue. asio turns its queue once per handler, and
// every turn passes its reactor, which polls the kernel for I/O whenever
// other work is queued: a chain of completions between the actors of one
// worker (a trigger makes about ten) cost a system call per step. The list
// runs as one handler of asio's queue, a bounded batch at a time so that I/O
// and timers still get their turn; what a batch queues joins it.
//
// Only the worker's own thread touches the list, and only while it runs its
// context. What is still listed when the context shuts down is dropped with
// the context's other queued work.
class WorkerQueue final : public asio::execution_context::service {
  public:
    using key_type = WorkerQueue;
    static inline asio::execution_context::id id;  // NOLINT(cert-err58-cpp): cannot throw

    // One piece of listed work; it ends itself, by running or by being dropped.
    class Item {
      public:
        Item() = default;
        Item(const Item&) = delete;
        Item& operator=(const Item&) = delete;
        Item(Item&&) = delete;
        Item& operator=(Item&&) = delete;
        // Runs the work and gives the item's memory back.
        virtual void run() = 0;
        // Gives the item's memory back without running it.
        virtual void drop() noexcept = 0;

      protected:
        ~Item() = default;

      private:
        friend class WorkerQueue;
        Item* next_ = nullptr;
    };

    explicit WorkerQueue(asio::io_context& context);

    // The list of the worker whose thread calls this, if that worker runs
    // `context`; none on any other thread, or for another context.
    static WorkerQueue* of_this_thread(const asio::io_context& context) noexcept {
        auto* queue = serving;
        return queue != nullptr && &queue->context_ == &context ? queue : nullptr;
    }

    void push(Item* item);

    // Makes the calling thread the one that lists work for this context, for
    // as long as the returned guard lives: the worker thread, around run().
    class Serving {
      public:
        explicit Serving(WorkerQueue& queue) noexcept : previous_(std::exchange(serving, &queue)) {}
        Serving(const Serving&) = delete;
        Serving& operator=(const Serving&) = delete;
        Serving(Serving&&) = delete;
        Serving& operator=(Serving&&) = delete;
        ~Serving() { serving = previous_; }

      private:
        WorkerQueue* previous_;
    };

  private:
    // Items run per turn of asio's queue at most: a trigger's chain of about
    // ten hand-overs fits in one batch, and a longer run of work lets I/O
    // and timers in after this many.
    static constexpr int batch = 32;

    void schedule();
    void run_batch();
    void shutdown() override;

    static inline thread_local WorkerQueue* serving = nullptr;

    asio::io_context& context_;
    Item* head_ = nullptr;
    Item* tail_ = nullptr;
    bool scheduled_ = false;
};

// Runs `f` on this thread as work of the task `state`: with the task's
// tracing context installed and the task marked as the one running here.
template <class F>
void run_as_task(TaskState* state, F&& f) {
    dvk_tracing::ScopedTaskContext scope(&state->context());
    const auto* previous = std::exchange(running_task, state);
    try {
        std::forward<F>(f)();
    } catch (...) {
        running_task = previous;
        throw;
    }
    running_task = previous;
}

}  // namespace detail

// The executor of one spawned task: runs the task's work on its worker with
// the task's tracing context installed, so that spans entered by the task
// follow it to whichever thread resumes it. Work handed to it runs inline
// only when the caller allows blocking and runs on the worker's thread
// inside this task or inside no task; else it is queued behind what the
// worker has queued already (in the worker's own list when handed over on
// the worker's thread, see WorkerQueue), so one task's work never nests in
// another's and a chain of completions between tasks cannot recurse without
// bound.
template <class Inner>
class TaskExecutor {
  public:
    TaskExecutor(Inner inner, detail::TaskStateRef state) noexcept
        : inner_(std::move(inner)), state_(std::move(state)) {}

    template <class F>
    void execute(F&& f) const {
        auto* state = state_.get();
        if (asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never &&
            (detail::running_task == nullptr || detail::running_task == state) &&
            inner_.running_in_this_thread()) {
            detail::run_as_task(state, std::forward<F>(f));
            return;
        }
        if (auto* queue = detail::WorkerQueue::of_this_thread(inner_.context())) {
            queue->push(Listed<std::decay_t<F>>::make(state_, std::forward<F>(f)));
            return;
        }
        asio::execution::execute(asio::require(inner_, asio::execution::blocking.never),
                                 [state = state_, f = std::forward<F>(f)]() mutable {
                                     detail::run_as_task(state.get(), std::move(f));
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
        return {asio::require(inner_, property), state_};
    }

    template <class Property>
    auto prefer(const Property& property) const -> TaskExecutor<
        std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
        return {asio::prefer(inner_, property), state_};
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.state_.get() == b.state_.get();
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return !(a == b);
    }

    [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
    [[nodiscard]] detail::TaskState* state() const noexcept { return state_.get(); }

  private:
    // Work for this task in its worker's list; its memory comes from the
    // per-thread block cache, a list per size, rather than from asio's
    // recycling cache, which hands a freed block to any smaller request: an
    // actor that parks after a batch would keep a block sized for the
    // batch's work for as long as it waits.
    template <class F>
    // NOLINTNEXTLINE(cppcoreguidelines-virtual-class-destructor): drop() and run() end it
    class Listed final : public detail::WorkerQueue::Item {
      public:
        using Allocator = detail::CachedAllocator<Listed>;

        template <class G>
        static Listed* make(const detail::TaskStateRef& state, G&& work) {
            Allocator allocator;
            auto* memory = allocator.allocate(1);
            try {
                // The worker's list owns it until it runs or is dropped.
                // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
                return new (memory) Listed(state, std::forward<G>(work));
            } catch (...) {
                allocator.deallocate(memory, 1);
                throw;
            }
        }

        void run() override {
            auto state = std::move(state_);
            auto work = std::move(work_);
            drop();  // `this` is gone from here on
            detail::run_as_task(state.get(), std::move(work));
        }

        void drop() noexcept override {
            Allocator allocator;
            this->~Listed();
            allocator.deallocate(this, 1);
        }

      private:
        template <class G>
        Listed(detail::TaskStateRef state, G&& work)
            : state_(std::move(state)), work_(std::forward<G>(work)) {}
        ~Listed() = default;

        detail::TaskStateRef state_;
        F work_;
    };

    Inner inner_;
    detail::TaskStateRef state_;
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
// The executor every spawned task runs on.
using OwnTaskExecutor = TaskExecutor<WorkerExecutor>;
// asio's type-erased executor holds up to two words in place.
static_assert(sizeof(OwnTaskExecutor) <= 2 * sizeof(void*));

// The task executor behind an executor, if it is one of ours.
inline const OwnTaskExecutor* task_executor_of(const OwnTaskExecutor& executor) noexcept {
    return &executor;
}
inline const OwnTaskExecutor* task_executor_of(const asio::any_io_executor& executor) noexcept {
    return executor.target<OwnTaskExecutor>();
}
template <class Other>
const OwnTaskExecutor* task_executor_of(const Other& /*executor*/) noexcept {
    return nullptr;
}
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

// Changes whenever a runtime ends, so that no thread's cached look-up finds a
// later context at the address of a gone one.
std::uint64_t links_generation() noexcept;

// The service of the runtime's own context behind `executor`, looked up once
// per thread and runtime: asio's own look-up takes the context's service
// lock, and timers and blocking calls need theirs every time.
template <class Service>
Service& runtime_service(const Executor& executor) {
    thread_local asio::execution_context* cached_context = nullptr;
    thread_local Service* cached = nullptr;
    thread_local std::uint64_t cached_generation = 0;
    auto& home = io_context_of(executor);
    const auto now = links_generation();
    if (cached_context != &home || cached_generation != now) {
        cached = &asio::use_service<Service>(home);
        cached_context = &home;
        cached_generation = now;
    }
    return *cached;
}

// Makes `workers` (the first one the runtime's own context) one runtime for
// io_context_of and place_task; called before any of them runs.
void link_workers(const std::vector<asio::io_context*>& workers);
// Forgets every link made: the contexts are about to go.
void unlink_workers(const std::vector<asio::io_context*>& workers) noexcept;
}  // namespace detail

}  // namespace dvk_runtime
