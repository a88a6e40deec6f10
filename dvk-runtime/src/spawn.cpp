/*
 * Supports starting tasks: logs the exception a task ended with, gives each new task a worker and
 * a state of its own, and supplies a thread pool for blocking calls. The pool is a service of an
 * asio context and is shut down with it.
 */
#include "dvk_runtime/spawn.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "dvk_runtime/runtime.hpp"
#include "dvk_tracing.hpp"

namespace dvk_runtime {
namespace detail {

void report_task_exception(const std::exception_ptr& error) noexcept {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        // This handler stands before the one for std::exception, its base class, which would
        // otherwise log cancellations as errors.
        if (e.code() == asio::error::operation_aborted) {
            return;  // cancelled: an ordinary end
        }
        DVK_ERROR("dvk_runtime", "Task ended by an error", {"error", std::string(e.what())});
    } catch (const std::exception& e) {
        DVK_ERROR("dvk_runtime", "Task ended by an error", {"error", std::string(e.what())});
    } catch (...) {
        DVK_ERROR("dvk_runtime", "Task ended by an error", {"error", std::string("unknown error")});
    }
}

OwnTaskExecutor new_task_executor(const Executor& executor, dvk_tracing::SpanStack spans) {
    // The worker chosen may differ from the one behind `executor`, so the new executor is built
    // from the result.
    auto& worker = place_task(executor);
    return {worker.get_executor(), TaskStateRef(make_task_state(std::move(spans)))};
}

namespace {
class BlockingPool final : public asio::execution_context::service {
  public:
    using key_type = BlockingPool;
    static inline asio::execution_context::id id;  // NOLINT(cert-err58-cpp): cannot throw

    // Four threads for each usable CPU, but at least 16: 2 CPUs give 16 threads, 8 give 32.
    explicit BlockingPool(asio::execution_context& context)
        : service(context), pool_(std::max<std::size_t>(16, std::size_t{4} * usable_cpus())) {}

    asio::thread_pool& pool() { return pool_; }

  private:
    // Waits for work already posted, so a long blocking call delays the shutdown.
    void shutdown() override { pool_.join(); }

    asio::thread_pool pool_;
};
}  // namespace
}  // namespace detail

asio::thread_pool& blocking_pool(const Executor& executor) {
    return detail::runtime_service<detail::BlockingPool>(executor).pool();
}

}  // namespace dvk_runtime
