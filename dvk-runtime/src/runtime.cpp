#include "dvk_runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>

namespace dvk_runtime {

Runtime::Runtime(std::size_t worker_threads) : work_(asio::make_work_guard(io_)) {
    workers_.reserve(worker_threads);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, worker_threads); ++i) {
        workers_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& worker : workers_) {
        worker.join();
    }
    // Destroying io_ now shuts its services down: parked waiters and queued
    // handlers are dropped, which releases the frames of unfinished tasks.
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
