/*
 * Holds the state that one sender and one receiver share, and settles under a mutex which side
 * ended first. At most one waiter is parked, and whoever moves it out completes or drops it, so it
 * cannot be completed twice.
 */
#include "dvk_runtime/oneshot.hpp"

#include <mutex>

namespace dvk_runtime::oneshot::detail {

bool Core::deliver() {
    Waiter waiter;
    {
        std::lock_guard lock(mutex_);
        if (receiver_gone_ || sender_done_) {
            return false;
        }
        // Marks the sender finished too, so a close_sender that follows returns early.
        sender_done_ = true;
        given_ = true;
        waiter = std::move(waiter_);
    }
    if (waiter) {
        waiter.complete({});
    }
    return true;
}

void Core::close_sender() {
    Waiter waiter;
    {
        std::lock_guard lock(mutex_);
        if (sender_done_) {
            return;
        }
        sender_done_ = true;
        waiter = std::move(waiter_);
    }
    if (waiter) {
        waiter.complete({});
    }
}

void Core::close_receiver() {
    // Declared before the lock, so that the waiter is destroyed after the mutex is released.
    Waiter dropped;
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    dropped = std::move(waiter_);
}

bool Core::receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
}

void Core::wait(Waiter waiter, asio::cancellation_slot slot) {
    std::unique_lock lock(mutex_);
    // Nothing would wake a waiter parked after the sender has finished.
    if (sender_done_) {
        lock.unlock();
        waiter.complete({});
        return;
    }
    // A parked waiter is dropped when its runtime shuts down: its sender
    // may sit in a chain of asks that a shut-down worker never resumes.
    membership_.ensure(waiter.context(), shared_from_this());
    waiter_ = std::move(waiter);
    if (slot.is_connected()) {
        slot.assign([weak = weak_from_this()](asio::cancellation_type) {
            if (auto self = weak.lock()) {
                self->cancel_wait();
            }
        });
    }
}

void Core::drop_waiters() noexcept {
    Waiter dropped;
    std::lock_guard lock(mutex_);
    dropped = std::move(waiter_);
}

bool Core::take_given() {
    std::lock_guard lock(mutex_);
    // Delivery and close both complete the waiter without an error; this flag, true once, tells
    // them apart.
    return std::exchange(given_, false);
}

void Core::cancel_wait() {
    Waiter waiter;
    {
        std::lock_guard lock(mutex_);
        waiter = std::move(waiter_);
    }
    if (waiter) {
        waiter.complete(asio::error::operation_aborted);
    }
}

}  // namespace dvk_runtime::oneshot::detail
