#pragma once

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "dvk_runtime/executor.hpp"
#include "dvk_runtime/spawn.hpp"

namespace dvk_runtime {

// The CPUs the calling thread may run on (its affinity mask), at least one.
std::size_t usable_cpus();

// The multi-threaded asynchronous runtime: worker threads running tasks,
// timers and I/O, plus a pool for blocking calls. Destroying it stops the
// workers; tasks still waiting are dropped where they wait. Building it
// throws std::system_error when the system grants no thread, or no
// descriptor for a worker's I/O and timer drivers.
//
// Each worker runs an io_context of its own and every task stays on the
// worker it was placed on, so that a chain of completions inside one task, or
// between tasks of one worker, never wakes another thread. A task or actor
// started on the runtime's executor goes to the next worker in turn; one
// started on a task's or actor's executor joins that worker, so a group of
// actors made by one task talks without crossing threads. The first worker's
// context is the runtime's own: its services (clock, blocking pool) serve
// every worker.
class Runtime {
  public:
    explicit Runtime(std::size_t worker_threads = default_worker_threads());
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    Runtime(Runtime&&) = delete;
    Runtime& operator=(Runtime&&) = delete;
    ~Runtime();

    [[nodiscard]] Executor executor() { return SpreadingExecutor(home().get_executor()); }
    [[nodiscard]] asio::io_context& io_context() noexcept { return home(); }

    // Runs `task` as a task of the runtime and waits for it on the calling
    // thread, which must not be a worker; rethrows what the task throws.
    template <class T>
    T block_on(Task<T> task) {
        auto executor = detail::new_task_executor(this->executor());
        if constexpr (std::is_void_v<T>) {
            asio::co_spawn(executor, std::move(task), asio::use_future).get();
        } else {
            std::optional<T> output;
            asio::co_spawn(executor, store_output(std::move(task), output), asio::use_future).get();
            return std::move(*output);
        }
    }

    // One worker per CPU the process may use.
    static std::size_t default_worker_threads();

  private:
    template <class T>
    static Task<void> store_output(Task<T> task, std::optional<T>& output) {
        output.emplace(co_await std::move(task));
    }

    class WorkerContext;

    asio::io_context& home() noexcept;
    void tear_down() noexcept;

    std::vector<std::unique_ptr<WorkerContext>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
};

}  // namespace dvk_runtime
