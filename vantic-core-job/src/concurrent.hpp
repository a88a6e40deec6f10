#pragma once

#include <asio/this_coro.hpp>
#include <cstddef>
#include <utility>
#include <vector>

#include "dvk/result.hpp"
#include "dvk/rt/mpsc.hpp"
#include "dvk/rt/spawn.hpp"

namespace vantic_core_job::detail {

template <class R>
dvk::rt::Task<void> relay(dvk::rt::Task<R> call, dvk::rt::mpsc::Sender<R> results) {
    auto result = co_await std::move(call);
    (void)co_await results.async_send(std::move(result));
}

// Runs all calls at once and waits until all have succeeded or one has
// failed; on the first failure the calls still running are abandoned
// (cancelled) and that failure is the result. Each call must own what it
// uses, because an abandoned call may outlive the caller's wait.
template <class E>
dvk::rt::Task<dvk::Result<void, E>> first_failure(
    std::vector<dvk::rt::Task<dvk::Result<void, E>>> calls) {
    using R = dvk::Result<void, E>;
    if (calls.empty()) {
        co_return R();
    }
    const auto executor = co_await asio::this_coro::executor;
    const std::size_t count = calls.size();
    auto channel = dvk::rt::mpsc::channel<R>(count);
    std::vector<dvk::rt::JoinHandle<void>> running;
    running.reserve(count);
    for (auto& call : calls) {
        running.push_back(dvk::rt::spawn(executor, relay<R>(std::move(call), channel.first)));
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
