#pragma once

// A channel for exactly one value: the sender gives it (or goes away without),
// the receiver waits for it.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "dvk_runtime/detail/block_cache.hpp"
#include "dvk_runtime/detail/channel_end.hpp"
#include "dvk_runtime/detail/completion.hpp"
#include "dvk_runtime/detail/word_mutex.hpp"

namespace dvk_runtime::oneshot {

namespace detail {
template <class T>
class State final : public dvk_runtime::detail::WaiterOwner,
                    public std::enable_shared_from_this<State<T>> {
  public:
    using Waiter = dvk_runtime::detail::Completion<std::error_code, std::optional<T>>;

    State() = default;

    // false: the receiver is gone and the value is dropped.
    bool send(T value) {
        Waiter waiter;
        {
            std::lock_guard lock(mutex_);
            if (receiver_gone_ || sender_done_) {
                return false;
            }
            sender_done_ = true;
            if (!waiter_) {
                value_.emplace(std::move(value));
                return true;
            }
            waiter = std::move(waiter_);
        }
        waiter.complete({}, std::optional<T>(std::move(value)));
        return true;
    }

    void close_sender() {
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
            waiter.complete({}, std::nullopt);
        }
    }

    void close_receiver() {
        Waiter dropped;
        std::optional<T> value;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            dropped = std::move(waiter_);
            value = std::move(value_);
            value_.reset();
        }
    }

    [[nodiscard]] bool receiver_gone() const {
        std::lock_guard lock(mutex_);
        return receiver_gone_;
    }

    template <class Handler>
    void wait(Handler&& handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        Waiter waiter(std::forward<Handler>(handler));
        std::unique_lock lock(mutex_);
        if (value_ || sender_done_) {
            auto value = std::move(value_);
            value_.reset();
            lock.unlock();
            waiter.complete({}, std::move(value));
            return;
        }
        // A parked waiter is dropped when its runtime shuts down: its sender
        // may sit in a chain of asks that a shut-down worker never resumes.
        membership_.ensure(waiter.context(), this->shared_from_this());
        waiter_ = std::move(waiter);
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock()) {
                    self->cancel_wait();
                }
            });
        }
    }

    void drop_waiters() noexcept override {
        Waiter dropped;
        std::lock_guard lock(mutex_);
        dropped = std::move(waiter_);
    }

  private:
    void cancel_wait() {
        Waiter waiter;
        {
            std::lock_guard lock(mutex_);
            waiter = std::move(waiter_);
        }
        if (waiter) {
            waiter.complete(asio::error::operation_aborted, std::nullopt);
        }
    }

    // One word, with the flags beside it: an ask makes one of these.
    mutable dvk_runtime::detail::WordMutex mutex_;
    bool sender_done_ = false;
    bool receiver_gone_ = false;
    std::optional<T> value_;
    Waiter waiter_;
    dvk_runtime::detail::RegistryMembership membership_;
};
}  // namespace detail

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::State<T>> state) : end_(std::move(state)) {}

    // Gives the value; false when the receiver is gone (the value is dropped).
    bool send(T value) && {
        auto state = end_.take();
        return state ? state->send(std::move(value)) : false;
    }

    [[nodiscard]] bool is_closed() const { return !end_ || end_->receiver_gone(); }

  private:
    dvk_runtime::detail::ChannelEnd<detail::State<T>, &detail::State<T>::close_sender> end_;
};

template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : end_(std::move(state)) {}

    // Completes with the value, or with nothing when the sender went away
    // without giving one.
    template <class Token = asio::use_awaitable_t<>>
    auto async_receive(Token&& token = {}) {
        return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
            [state = end_.state()](auto handler) { state->wait(std::move(handler)); }, token);
    }

  private:
    dvk_runtime::detail::ChannelEnd<detail::State<T>, &detail::State<T>::close_receiver> end_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    // Every ask makes one and frees it once answered: the block is reused.
    auto state = std::allocate_shared<detail::State<T>>(
        dvk_runtime::detail::CachedAllocator<detail::State<T>>());
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace dvk_runtime::oneshot
