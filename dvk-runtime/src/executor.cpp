#include "dvk_runtime/executor.hpp"

namespace dvk_runtime {

asio::io_context& io_context_of(const Executor& executor) {
    // Every executor handed around comes from our Runtime, whose context is
    // an io_context.
    return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

}  // namespace dvk_runtime
