/*
 * Counts free places and hands them out as permits, which give their place back when destroyed or
 * overwritten. A released place goes straight to the waiter parked longest, and newcomers queue
 * behind it. acquire_until adds a deadline by waiting for a place and a timer together.
 */
#include "dvk_runtime/semaphore.hpp"

#include <asio/bind_executor.hpp>
#include <asio/error.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <cassert>
#include <utility>

#include "dvk_runtime/race.hpp"

namespace dvk_runtime {

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
    // Assigning a permit to itself would otherwise release its place and leave it empty.
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

Semaphore::Permit::~Permit() {
    release();
}

void Semaphore::Permit::release() noexcept {
    if (state_) {
        // Emptied before the call, so that one permit gives back one place at most.
        std::exchange(state_, nullptr)->release();
    }
}

Semaphore::Semaphore(std::size_t places)
    : state_(std::make_shared<detail::SemaphoreState>(places)), places_(places) {
    assert(places > 0);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
    return state_->try_acquire();
}

std::size_t Semaphore::available() const {
    return state_->available();
}

std::size_t Semaphore::waiting() const {
    return state_->waiting();
}

namespace detail {

std::optional<Semaphore::Permit> SemaphoreState::try_acquire() {
    const std::lock_guard lock(mutex_);
    // Refuses while anyone is parked, so that a newcomer cannot overtake the queue.
    if (free_ == 0 || !parked_.empty()) {
        return std::nullopt;
    }
    --free_;
    return Semaphore::Permit(shared_from_this());
}

void SemaphoreState::acquire(Waiter waiter, asio::cancellation_slot slot) {
    std::unique_lock lock(mutex_);
    if (free_ > 0 && parked_.empty()) {
        --free_;
        lock.unlock();
        waiter.complete({}, Semaphore::Permit(shared_from_this()));
        return;
    }
    membership_.ensure(waiter.context(), shared_from_this());
    const std::uint64_t id = ++next_id_;
    parked_.push_back(Parked{id, std::move(waiter)});
    if (slot.is_connected()) {
        // The handler may run after the waiter was served; its id then matches nothing and the
        // cancel has no effect. The weak pointer keeps the slot from holding the state alive.
        slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
            if (auto self = weak.lock()) {
                self->cancel(id);
            }
        });
    }
}

void SemaphoreState::release() {
    Waiter next;
    {
        const std::lock_guard lock(mutex_);
        if (parked_.empty()) {
            ++free_;
            return;
        }
        // The place changes hands without touching free_: with one place taken and two waiters, a
        // release leaves free_ at 0 and one waiter.
        next = std::move(parked_.front().waiter);
        parked_.pop_front();
    }
    next.complete({}, Semaphore::Permit(shared_from_this()));
}

void SemaphoreState::cancel(std::uint64_t id) {
    std::list<Parked> cancelled;
    {
        const std::lock_guard lock(mutex_);
        for (auto it = parked_.begin(); it != parked_.end(); ++it) {
            if (it->id == id) {
                // Moves the list node itself, so nothing is allocated and no waiter is copied.
                cancelled.splice(cancelled.end(), parked_, it);
                break;
            }
        }
    }
    for (auto& parked : cancelled) {
        parked.waiter.complete(asio::error::operation_aborted, Semaphore::Permit());
    }
}

void SemaphoreState::drop_waiters() noexcept {
    // Destroyed after the lock is given back: a waiter's frame may hold a
    // permit of this semaphore.
    std::list<Parked> dropped;
    const std::lock_guard lock(mutex_);
    dropped.swap(parked_);
}

std::size_t SemaphoreState::available() const {
    const std::lock_guard lock(mutex_);
    return free_;
}

std::size_t SemaphoreState::waiting() const {
    const std::lock_guard lock(mutex_);
    return parked_.size();
}

}  // namespace detail

Task<std::optional<Semaphore::Permit>> acquire_until(Semaphore semaphore, TimePoint deadline) {
    // Tried before the deadline is looked at, so a free place is granted even when the deadline
    // has passed.
    if (auto permit = semaphore.try_acquire()) {
        co_return permit;
    }
    const auto executor = co_await asio::this_coro::executor;
    if (now(executor) >= deadline) {
        co_return std::nullopt;
    }
    Timer timer(executor);
    timer.expires_at(deadline);
    // Both waits complete, the loser as cancelled: a place given just as the
    // deadline came is in the results all the same, and is taken.
    auto [order, acquired, permit, waited] =
        co_await asio::experimental::make_parallel_group(
            asio::bind_executor(executor, semaphore.async_acquire(deferred)),
            asio::bind_executor(executor, timer.async_wait(deferred)))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The permit alone decides: if it holds a place, the acquisition succeeded, whichever wait
    // ended first.
    static_cast<void>(order);
    static_cast<void>(acquired);
    static_cast<void>(waited);
    if (!permit.holds_place()) {
        co_return std::nullopt;
    }
    // A structured binding is not moved implicitly by co_return.
    co_return std::move(permit);
}

}  // namespace dvk_runtime
