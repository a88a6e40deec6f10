#pragma once

// The time the runtime's timers follow. A runtime follows the steady clock,
// unless a test has switched it to manual time (dvk_runtime::testing::ManualClock)
// before its first timer waits: from then on time moves only when the test
// advances it, and a timer completes once the time it waits for is reached.

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/error.hpp>
#include <asio/execution_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "dvk_runtime/detail/block_cache.hpp"
#include "dvk_runtime/detail/completion.hpp"
#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/executor.hpp"

namespace dvk_runtime {

using TimePoint = std::chrono::steady_clock::time_point;

namespace detail {

// The time of one runtime: steady or manual. The manual part holds the
// timers that wait, ordered by the time they wait for.
class ClockService final : public asio::execution_context::service {
  public:
    using key_type = ClockService;
    static inline asio::execution_context::id id;  // NOLINT(cert-err58-cpp): cannot throw
    using Waiter = Completion<std::error_code>;

    explicit ClockService(asio::execution_context& context) : service(context) {}

    [[nodiscard]] bool manual() const noexcept { return manual_.load(std::memory_order_acquire); }
    [[nodiscard]] TimePoint now() const;

    // Switches to manual time, starting at the steady clock's present.
    void make_manual();
    // Moves manual time on and completes, earliest first, every timer due.
    void advance(Duration by);
    // Timers waiting on manual time, and the earliest time one waits for.
    [[nodiscard]] std::size_t waiting() const;
    [[nodiscard]] std::optional<TimePoint> next_deadline() const;

    // Parks `waiter` until manual time reaches `at` (at once when it has);
    // returns the id that `cancel` takes.
    std::uint64_t park(TimePoint at, Waiter waiter);
    // Completes a parked waiter as aborted; false when it is no longer parked.
    bool cancel(std::uint64_t waiter_id);

  private:
    struct Parked {
        std::uint64_t id;
        Waiter waiter;
    };

    void shutdown() override;

    std::atomic<bool> manual_{false};
    mutable std::mutex mutex_;
    TimePoint now_{};
    std::multimap<TimePoint, Parked> parked_;
    std::uint64_t next_id_ = 0;
};

ClockService& clock_service(const Executor& executor);

}  // namespace detail

// The present time of the runtime behind `executor`.
TimePoint now(const Executor& executor);

// A timer of the runtime: waits until a point of the runtime's time. Like
// asio's timers, setting the expiry or destroying the timer ends a pending
// wait as aborted, and a wait's cancellation slot is honoured.
class Timer {
  public:
    explicit Timer(const Executor& executor);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    Timer(Timer&&) = delete;
    Timer& operator=(Timer&&) = delete;
    ~Timer();

    void expires_at(TimePoint at);
    [[nodiscard]] TimePoint expiry() const noexcept { return expiry_; }

    template <class Token = asio::use_awaitable_t<>>
    auto async_wait(Token&& token = {}) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this](auto handler) { this->start_wait(std::move(handler)); }, token);
    }

  private:
    template <class Handler>
    void start_wait(Handler handler) {
        if (!clock_->manual()) {
            if constexpr (std::is_same_v<asio::associated_allocator_t<Handler>,
                                         std::allocator<void>>) {
                // A wait is parked for a whole period (a periodic send's,
                // between two ticks): its record comes from the block cache
                // of its own size, not from asio's recycling cache, which
                // would hand it any larger block just freed by the tick.
                steady_.async_wait(
                    asio::bind_allocator(detail::CachedAllocator<std::byte>(), std::move(handler)));
            } else {
                steady_.async_wait(std::move(handler));
            }
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto parked = clock_->park(expiry_, detail::ClockService::Waiter(std::move(handler)));
        parked_ = parked;
        if (slot.is_connected()) {
            slot.assign(
                [clock = clock_, parked](asio::cancellation_type) { clock->cancel(parked); });
        }
    }

    void cancel_parked();

    // On the bare executor of the context it waits in: a timer lives as long
    // as its owner (a periodic send, for the whole life of a job), and the
    // type-erased executor would take seven words more.
    using SteadyTimer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                                   asio::wait_traits<std::chrono::steady_clock>,
                                                   asio::io_context::executor_type>;

    detail::ClockService* clock_;
    SteadyTimer steady_;
    TimePoint expiry_{};
    std::optional<std::uint64_t> parked_;
};

}  // namespace dvk_runtime
