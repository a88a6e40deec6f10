#pragma once

#include <asio/this_coro.hpp>
#include <cstddef>
#include <utility>
#include <vector>

#include "dvk_common/result.hpp"
#include "dvk_runtime/mpsc.hpp"
#include "dvk_runtime/spawn.hpp"

namespace vantic_core_job::detail {

template <class R>
dvk_runtime::Task<void> relay(dvk_runtime::Task<R> call, dvk_runtime::mpsc::Sender<R> results) {
    auto result = co_await std::move(call);
    (void)co_await results.async_send(std::move(result));
}

// Runs all calls at once and waits until all have succeeded or one has
// failed; on the first failure the calls still running are abandoned
// (cancelled) and that failure is the result. Each call must own what it
// uses, because an abandoned call may outlive the caller's wait.
template <class E>
dvk_runtime::Task<dvk_common::Result<void, E>> first_failure(
    std::vector<dvk_runtime::Task<dvk_common::Result<void, E>>> calls) {
    using R = dvk_common::Result<void, E>;
    if (calls.empty()) {
        co_return R();
    }
    const auto executor = co_await asio::this_coro::executor;
    const std::size_t count = calls.size();
    auto channel = dvk_runtime::mpsc::channel<R>(count);
    std::vector<dvk_runtime::JoinHandle<void>> running;
    running.reserve(count);
    for (auto& call : calls) {
        running.push_back(dvk_runtime::spawn(executor, relay<R>(std::move(call), channel.first)));
    }
    {
        auto own_sender = std::move(channel.first);  // only the relays send from here on
    }
    R outcome;
    for (std::size_t done = 0; done < count; ++done) {
        auto result = co_await channel.second.async_receive();
        if (!result) {
            break;  // every relay has ended
        }
        if (!*result) {
            outcome = std::move(*result);
            break;
        }
    }
    for (auto& call : running) {
        call.cancel();
    }
    co_return outcome;
}

}  // namespace vantic_core_job::detail
