#pragma once

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <random>
#include <system_error>
#include <utility>

#include "dvk_runtime/executor.hpp"

namespace dvk_runtime {

// A fair coin for choosing which of several ready branches goes first.
class Coin {
  public:
    Coin();
    bool flip();

  private:
    std::minstd_rand engine_;
};

// Waits for whichever of two deferred wait operations completes first and
// cancels the other; returns 0 or 1 for the winner. When both are ready at
// once, the one examined first wins; `coin` chooses that order at random.
// Meant for operations that only signal readiness (timers, ready waits, state
// waits): what the losing operation would have delivered is not returned.
// A race that was itself cancelled throws like any cancelled operation, so
// that the cancelled task ends instead of taking either branch.
// Both branches complete on the caller's executor: a deferred operation has
// none of its own, and its completion would otherwise go to asio's system
// executor, outside the runtime, where it can outlive the runtime.
template <class Op0, class Op1>
Task<std::size_t> race(Coin& coin, Op0 op0, Op1 op1) {
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    const auto executor = co_await asio::this_coro::executor;
    auto first = asio::bind_executor(executor, std::move(op0));
    auto second = asio::bind_executor(executor, std::move(op1));
    std::size_t winner = 0;
    if (coin.flip()) {
        auto result = co_await make_parallel_group(std::move(first), std::move(second))
                          .async_wait(wait_for_one(), asio::use_awaitable);
        winner = std::get<0>(result)[0];
    } else {
        auto result = co_await make_parallel_group(std::move(second), std::move(first))
                          .async_wait(wait_for_one(), asio::use_awaitable);
        winner = 1 - std::get<0>(result)[0];
    }
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
        throw std::system_error(asio::error::operation_aborted);
    }
    co_return winner;
}

inline constexpr auto deferred = asio::experimental::deferred;

}  // namespace dvk_runtime
