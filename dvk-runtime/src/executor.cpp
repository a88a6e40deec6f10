#include "dvk_runtime/executor.hpp"

#include <asio/defer.hpp>
#include <atomic>
#include <cstdint>
#include <typeinfo>

#include "dvk_runtime/detail/block_cache.hpp"

namespace dvk_runtime {
namespace detail {
namespace {

// Ties a worker's context to the runtime it belongs to.
class WorkerLink final : public asio::execution_context::service {
  public:
    using key_type = WorkerLink;
    static inline asio::execution_context::id id;  // NOLINT(cert-err58-cpp): cannot throw

    explicit WorkerLink(asio::execution_context& context) : service(context) {}

    asio::io_context* home = nullptr;
    // On the home context only: every worker's context, the home's first.
    std::vector<asio::io_context*> workers;
    std::atomic<std::size_t> next{0};

  private:
    void shutdown() override {}
};

std::atomic<std::uint64_t>& generation_counter() {
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

// The link of `context`, or none for a context that is not a runtime's
// worker. The look-up takes the context's service lock, so each thread keeps
// the last answer.
WorkerLink* link_of(asio::execution_context& context) {
    thread_local asio::execution_context* cached_context = nullptr;
    thread_local WorkerLink* cached = nullptr;
    thread_local std::uint64_t cached_generation = 0;
    const auto now = links_generation();
    if (cached_context != &context || cached_generation != now) {
        cached = asio::has_service<WorkerLink>(context) ? &asio::use_service<WorkerLink>(context)
                                                        : nullptr;
        cached_context = &context;
        cached_generation = now;
    }
    return cached;
}

asio::io_context& context_of(const Executor& executor) {
    // Every executor handed around comes from our Runtime, whose contexts
    // are io_contexts.
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace

WorkerQueue::WorkerQueue(asio::io_context& context) : service(context), context_(context) {}

void WorkerQueue::push(Item* item) {
    if (tail_ == nullptr) {
        head_ = item;
    } else {
        tail_->next_ = item;
    }
    tail_ = item;
    if (!scheduled_) {
        schedule();
    }
}

// Marked only once the turn is queued: a defer that fails (out of memory)
// leaves the list unscheduled, so that the next push tries again instead of
// the list waiting for good for a turn that never comes. A deferred handler
// never runs inside defer, so the mark is set before the turn can run.
void WorkerQueue::schedule() {
    asio::defer(context_.get_executor(), [this] { run_batch(); });
    scheduled_ = true;
}

void WorkerQueue::run_batch() {
    // What this batch leaves, or listed meanwhile, gets the next turn; also
    // when an item throws, which ends the worker's run as any handler would.
    const auto rest = [this] {
        scheduled_ = false;
        if (head_ != nullptr) {
            schedule();
        }
    };
    try {
        for (int ran = 0; ran < batch && head_ != nullptr; ++ran) {
            auto* item = std::exchange(head_, head_->next_);
            if (head_ == nullptr) {
                tail_ = nullptr;
            }
            item->run();
        }
    } catch (...) {
        rest();
        throw;
    }
    rest();
}

void WorkerQueue::shutdown() {
    while (head_ != nullptr) {
        std::exchange(head_, head_->next_)->drop();
    }
    tail_ = nullptr;
    scheduled_ = false;
}

TaskState* make_task_state(dvk_tracing::SpanStack spans) {
    CachedAllocator<TaskState> allocator;
    auto* memory = allocator.allocate(1);
    try {
        return new (memory) TaskState(std::move(spans));
    } catch (...) {
        allocator.deallocate(memory, 1);
        throw;
    }
}

void destroy_task_state(TaskState* state) noexcept {
    state->~TaskState();
    CachedAllocator<TaskState>().deallocate(state, 1);
}

std::uint64_t links_generation() noexcept {
    return generation_counter().load(std::memory_order_acquire);
}

asio::io_context& place_task(const Executor& executor) {
    auto& own = context_of(executor);
    if (executor.target_type() != typeid(SpreadingExecutor<asio::io_context::executor_type>)) {
        return own;
    }
    auto* link = link_of(own);
    if (link == nullptr || link->workers.size() < 2) {
        return own;
    }
    return *link->workers[link->next.fetch_add(1, std::memory_order_relaxed) %
                          link->workers.size()];
}

Executor place(const Executor& executor) {
    return place_task(executor).get_executor();
}

void link_workers(const std::vector<asio::io_context*>& workers) {
    auto* home = workers.front();
    for (auto* worker : workers) {
        asio::use_service<WorkerLink>(*worker).home = home;
    }
    asio::use_service<WorkerLink>(*home).workers = workers;
}

void unlink_workers(const std::vector<asio::io_context*>& workers) noexcept {
    for (auto* worker : workers) {
        asio::use_service<WorkerLink>(*worker).home = nullptr;
    }
    generation_counter().fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace detail

asio::io_context& worker_of(const Executor& executor) {
    return detail::context_of(executor);
}

asio::io_context& io_context_of(const Executor& executor) {
    auto& own = detail::context_of(executor);
    auto* link = detail::link_of(own);
    return link != nullptr && link->home != nullptr ? *link->home : own;
}

}  // namespace dvk_runtime
