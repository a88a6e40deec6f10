#include "dvk_runtime/runtime.hpp"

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
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

}  // namespace dvk_runtime
