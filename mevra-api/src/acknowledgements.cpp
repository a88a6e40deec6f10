/*
 * Limits how many acknowledgements run at once and lets them be stopped together. A caller first
 * gets a place from take_turn, may wait between attempts with pause, and records a sensor it could
 * not acknowledge through given_up, to be collected later by take_given_up. Both waits also watch
 * the closing_ channel, so close() ends them early. is_transient tells which failures may pass by
 * themselves.
 */
#include "mevra_api/acknowledgements.hpp"

#include <asio/bind_executor.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "dvk_runtime/race.hpp"

namespace mevra_api {
namespace {

// The predicate of both waits on closing_: they end once the watched value is true.
bool is_closed(bool closed) {
    return closed;
}

}  // namespace

AcknowledgementLane::AcknowledgementLane(std::size_t in_flight)
    : turns_(in_flight), closing_(dvk_runtime::watch::channel(false).first) {}

// A free place is given at once, even past the deadline, which only limits the waiting. No permit
// means that the lane closed or the time ran out.
dvk_runtime::Task<std::optional<dvk_runtime::Semaphore::Permit>> AcknowledgementLane::take_turn(
    dvk_runtime::TimePoint deadline) const {
    if (closed()) {
        co_return std::nullopt;
    }
    if (auto permit = turns_.try_acquire()) {
        co_return permit;
    }
    const auto executor = co_await asio::this_coro::executor;
    if (dvk_runtime::now(executor) >= deadline) {
        co_return std::nullopt;
    }
    dvk_runtime::Timer timer(executor);
    timer.expires_at(deadline);
    auto stop = closing_.subscribe();
    // All three complete, the losers as cancelled: a place given just as
    // the deadline came is in the results all the same, and is taken.
    [[maybe_unused]] auto [order, acquired, permit, waited, watched, value] =
        co_await asio::experimental::make_parallel_group(
            asio::bind_executor(executor, turns_.async_acquire(dvk_runtime::deferred)),
            asio::bind_executor(executor, timer.async_wait(dvk_runtime::deferred)),
            asio::bind_executor(executor, stop.async_wait_for(&is_closed, dvk_runtime::deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Judged by the permit and not by which wait ended first; closed() is asked again because the
    // lane may have closed while the place was being given.
    if (!permit.holds_place() || closed()) {
        co_return std::nullopt;
    }
    co_return std::move(permit);
}

dvk_runtime::Task<bool> AcknowledgementLane::pause(dvk_runtime::Duration pause) const {
    if (closed()) {
        co_return false;
    }
    const auto executor = co_await asio::this_coro::executor;
    dvk_runtime::Timer timer(executor);
    // The saturating sum keeps a very long pause from overflowing the time point.
    timer.expires_at(dvk_runtime::saturating_add(dvk_runtime::now(executor), pause));
    auto stop = closing_.subscribe();
    dvk_runtime::Coin coin;
    co_await dvk_runtime::race(coin, timer.async_wait(dvk_runtime::deferred),
                               stop.async_wait_for(&is_closed, dvk_runtime::deferred));
    // Reads the channel instead of the race's winner, so a close that coincides with the timer
    // still gives false.
    co_return !closed();
}

void AcknowledgementLane::close() {
    closing_.send(true);
}

bool AcknowledgementLane::closed() const {
    return closing_.borrow();
}

void AcknowledgementLane::given_up(std::uint32_t sensor_id) {
    const std::lock_guard guard(given_up_lock_);
    given_up_.push_back(sensor_id);
}

std::vector<std::uint32_t> AcknowledgementLane::take_given_up() {
    const std::lock_guard guard(given_up_lock_);
    // Leaves an empty list behind, so a recorded id is handed out once.
    return std::exchange(given_up_, {});
}

bool is_transient(const ApiError& error) noexcept {
    switch (error.kind()) {
        case ApiError::Kind::RequestFailure: {
            const http::Error* failure = error.http_error();
            if (failure == nullptr) {
                return false;
            }
            const auto kind = failure->kind();
            return kind == http::Error::Kind::Connect || kind == http::Error::Kind::Timeout ||
                   kind == http::Error::Kind::Request;
        }
        case ApiError::Kind::ResponseNotOk: {
            constexpr std::uint16_t kRequestTimeout = 408;
            constexpr std::uint16_t kTooManyRequests = 429;
            constexpr std::uint16_t kFirstServerError = 500;
            const std::uint16_t status = error.status();
            // 503, 408 and 429 count as transient; 400 and 404 do not.
            return status >= kFirstServerError || status == kRequestTimeout ||
                   status == kTooManyRequests;
        }
        default:
            return false;
    }
}

}  // namespace mevra_api
