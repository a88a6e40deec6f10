#include "dvk_runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <asio/steady_timer.hpp>

namespace dvk_runtime {

// A worker's context, run by one thread only: asio then keeps what a handler
// queues for its own context on that thread, without waking anyone.
class Runtime::WorkerContext final : public asio::io_context {
  public:
    WorkerContext() : asio::io_context(1) {}
    using asio::io_context::shutdown;
};

Runtime::Runtime(std::size_t worker_threads) {
    const auto count = std::max<std::size_t>(1, worker_threads);
    contexts_.reserve(count);
    std::vector<asio::io_context*> contexts;
    contexts.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        contexts.push_back(contexts_.emplace_back(std::make_unique<WorkerContext>()).get());
        work_.push_back(asio::make_work_guard(*contexts.back()));
        asio::use_service<detail::WorkerQueue>(*contexts.back());
        // asio makes a context's I/O and timer drivers (its epoll, wake-up
        // and timer descriptors) with its first timer or socket. Made here, a
        // process without the descriptors for them cannot build the runtime,
        // instead of throwing later in whichever task first waits.
        const asio::steady_timer drivers(*contexts.back());
    }
    detail::link_workers(contexts);
    workers_.reserve(count);
    try {
        for (auto& context : contexts_) {
            workers_.emplace_back([&io = *context] {
                const detail::WorkerQueue::Serving serving(
                    asio::use_service<detail::WorkerQueue>(io));
                io.run();
            });
        }
    } catch (...) {
        // No destructor runs for a constructor that throws, and a worker
        // thread left running would end the process.
        tear_down();
        throw;
    }
}

Runtime::~Runtime() {
    tear_down();
}

void Runtime::tear_down() noexcept {
    work_.clear();
    for (auto& context : contexts_) {
        context->stop();
    }
    for (auto& worker : workers_) {
        worker.join();
    }
    // Shutting a context down drops its parked waiters and queued handlers,
    // which releases the frames of unfinished tasks. A frame may hold
    // objects of another worker's context (and of the runtime's own, whose
    // clock every timer uses), so every context is shut down before any is
    // destroyed, the runtime's own last; a second round drops what the first
    // one queued on contexts already shut down.
    for (int round = 0; round < 2; ++round) {
        for (auto context = contexts_.rbegin(); context != contexts_.rend(); ++context) {
            (*context)->shutdown();
        }
    }
    std::vector<asio::io_context*> contexts;
    contexts.reserve(contexts_.size());
    for (auto& context : contexts_) {
        contexts.push_back(context.get());
    }
    detail::unlink_workers(contexts);
    while (!contexts_.empty()) {
        contexts_.pop_back();
    }
}

asio::io_context& Runtime::home() noexcept {
    return *contexts_.front();
}

std::size_t Runtime::default_worker_threads() {
    return usable_cpus();
}

std::size_t usable_cpus() {
    // The CPUs this process may run on (its affinity mask, as a container or
    // taskset sets it), not every CPU of the machine: more workers than CPUs
    // only wake each other up.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        return std::max(1, CPU_COUNT(&allowed));
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace dvk_runtime
