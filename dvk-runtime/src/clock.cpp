/*
 * Keeps the time that timers follow: the steady clock until the service is switched to manual
 * time, then a stored time that moves only when advanced. Timers parked in manual time sit in a
 * map ordered by deadline, guarded by one mutex. Waiters are moved out under that mutex and
 * completed after it is released.
 */
#include "dvk_runtime/clock.hpp"

#include <vector>

namespace dvk_runtime {
namespace detail {

TimePoint ClockService::now() const {
    if (!manual()) {
        return std::chrono::steady_clock::now();
    }
    std::lock_guard lock(mutex_);
    return now_;
}

void ClockService::make_manual() {
    std::lock_guard lock(mutex_);
    // A repeated call must not reset the time, or it would undo earlier advances.
    if (!manual_.load(std::memory_order_relaxed)) {
        now_ = std::chrono::steady_clock::now();
        manual_.store(true, std::memory_order_release);
    }
}

void ClockService::advance(Duration by) {
    std::vector<Waiter> due;
    {
        std::lock_guard lock(mutex_);
        now_ = saturating_add(now_, by);
        // A deadline equal to the new time is due: on reaching 5 s, timers for 3 s and 5 s leave
        // and one for 6 s stays.
        const auto end = parked_.upper_bound(now_);
        for (auto it = parked_.begin(); it != end; ++it) {
            due.push_back(std::move(it->second.waiter));
        }
        parked_.erase(parked_.begin(), end);
    }
    // Completed without the mutex, so that a completion may park or cancel a timer.
    for (auto& waiter : due) {
        waiter.complete({});
    }
}

std::size_t ClockService::waiting() const {
    std::lock_guard lock(mutex_);
    return parked_.size();
}

std::optional<TimePoint> ClockService::next_deadline() const {
    std::lock_guard lock(mutex_);
    if (parked_.empty()) {
        return std::nullopt;
    }
    return parked_.begin()->first;
}

std::uint64_t ClockService::park(TimePoint at, Waiter waiter) {
    std::unique_lock lock(mutex_);
    const auto id = ++next_id_;
    // A deadline already reached never enters the map, so cancelling its id later returns false.
    if (at <= now_) {
        lock.unlock();
        waiter.complete({});
        return id;
    }
    parked_.emplace(at, Parked{id, std::move(waiter)});
    return id;
}

bool ClockService::cancel(std::uint64_t waiter_id) {
    Waiter cancelled;
    {
        std::lock_guard lock(mutex_);
        for (auto it = parked_.begin(); it != parked_.end(); ++it) {
            if (it->second.id == waiter_id) {
                cancelled = std::move(it->second.waiter);
                parked_.erase(it);
                break;
            }
        }
    }
    if (!cancelled) {
        return false;
    }
    cancelled.complete(asio::error::operation_aborted);
    return true;
}

void ClockService::shutdown() {
    // The handlers of timers still waiting are dropped, not resumed, as
    // asio's own timers drop theirs: that releases the frames they hold.
    std::multimap<TimePoint, Parked> dropped;
    // Taken after `dropped` is declared, so it is released before the handlers are destroyed.
    std::lock_guard lock(mutex_);
    dropped.swap(parked_);
}

ClockService& clock_service(const Executor& executor) {
    return runtime_service<ClockService>(executor);
}

}  // namespace detail

TimePoint now(const Executor& executor) {
    return detail::clock_service(executor).now();
}

Timer::Timer(const Executor& executor)
    : clock_(&detail::clock_service(executor)), steady_(worker_of(executor).get_executor()) {}

Timer::~Timer() {
    cancel_parked();
}

void Timer::expires_at(TimePoint at) {
    expiry_ = at;
    steady_.expires_at(at);
    // A wait parked for the old deadline ends as cancelled.
    cancel_parked();
}

void Timer::cancel_parked() {
    if (parked_) {
        clock_->cancel(*parked_);
        parked_.reset();
    }
}

}  // namespace dvk_runtime
