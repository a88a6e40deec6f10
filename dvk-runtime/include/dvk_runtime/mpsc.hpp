#pragma once

// A bounded first-in first-out channel with many senders and one receiver.
//  - A send waits while the channel is full; waiting senders get places in the
//    order in which they began to wait.
//  - Weak senders do not keep the channel open; they can be upgraded to a
//    sender only while a live sender remains, and a channel whose live
//    senders are all gone never opens again.
//  - The receiver can close the channel: later sends fail at once, waiting
//    sends fail, and what was queued before can still be received.
//  - Receiving reports the end once the channel is closed or has no live
//    sender, and is empty.
//  - `try_send` queues without waiting and tells a full channel from a
//    closed one, for senders that must never block (library callbacks).

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "dvk_common/result.hpp"
#include "dvk_runtime/detail/channel_end.hpp"
#include "dvk_runtime/detail/completion.hpp"
#include "dvk_runtime/detail/ring.hpp"
#include "dvk_runtime/detail/word_mutex.hpp"

namespace dvk_runtime::mpsc {

// Why `try_send` did not queue its value.
enum class TrySendError : std::uint8_t { Full, Closed };

[[nodiscard]] inline std::string to_string(TrySendError error) {
    return error == TrySendError::Full ? "the channel is full" : "the channel is closed";
}

namespace detail {
template <class T>
class State final : public dvk_runtime::detail::WaiterOwner,
                    public std::enable_shared_from_this<State<T>> {
  public:
    using SendWaiter = dvk_runtime::detail::Completion<std::error_code, bool>;
    using ReceiveWaiter = dvk_runtime::detail::Completion<std::error_code, std::optional<T>>;
    using ReadyWaiter = dvk_runtime::detail::Completion<std::error_code>;

    explicit State(std::size_t capacity) : queue_(capacity) { assert(capacity > 0); }

    // Live senders. Upgrading refuses to leave zero, so a finished channel
    // cannot be revived.
    void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }
    bool try_add_sender() noexcept {
        auto count = senders_.load(std::memory_order_relaxed);
        while (count != 0) {
            if (senders_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
                return true;
            }
        }
        return false;
    }
    void remove_sender() {
        if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            wake_receiver();
        }
    }

    [[nodiscard]] bool is_closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    template <class Handler>
    void send(T value, Handler&& handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        SendWaiter waiter(std::forward<Handler>(handler));
        ReceiveWaiter receiver;
        ReadyWaiter ready;
        std::unique_lock lock(mutex_);
        if (closed_) {
            lock.unlock();
            waiter.complete({}, false);
            return;
        }
        if (queue_.size() < queue_.bound()) {
            queue_.push_back(std::move(value));
            take_receiver_waiters(receiver, ready);
            lock.unlock();
            waiter.complete({}, true);
            deliver(receiver, ready);
            return;
        }
        membership_.ensure(waiter.context(), this->shared_from_this());
        auto id = ++next_id_;
        senders_waiting_.push_back(PendingSend{id, std::move(value), std::move(waiter)});
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this(), id](asio::cancellation_type) {
                if (auto self = weak.lock()) {
                    self->cancel_send(id);
                }
            });
        }
    }

    // Queues `value`, moving from it, when a place is free; else leaves it
    // untouched and says why.
    dvk_common::Result<void, TrySendError> offer(T& value) {
        ReceiveWaiter receiver;
        ReadyWaiter ready;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return dvk_common::unexpected(TrySendError::Closed);
            }
            // Parked senders wait only while the queue is full.
            if (queue_.size() >= queue_.bound()) {
                return dvk_common::unexpected(TrySendError::Full);
            }
            queue_.push_back(std::move(value));
            take_receiver_waiters(receiver, ready);
        }
        deliver(receiver, ready);
        return {};
    }

    std::optional<T> try_receive() {
        SendWaiter admitted;
        std::optional<T> value;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return std::nullopt;
            }
            value.emplace(std::move(queue_.front()));
            queue_.pop_front();
            admit_waiting_sender(admitted);
        }
        if (admitted) {
            admitted.complete({}, true);
        }
        return value;
    }

    [[nodiscard]] bool finished() const {
        std::lock_guard lock(mutex_);
        return finished_locked();
    }

    template <class Handler>
    void receive(Handler&& handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        ReceiveWaiter waiter(std::forward<Handler>(handler));
        SendWaiter admitted;
        std::unique_lock lock(mutex_);
        if (!queue_.empty()) {
            std::optional<T> value(std::move(queue_.front()));
            queue_.pop_front();
            admit_waiting_sender(admitted);
            lock.unlock();
            if (admitted) {
                admitted.complete({}, true);
            }
            waiter.complete({}, std::move(value));
            return;
        }
        if (finished_locked()) {
            lock.unlock();
            waiter.complete({}, std::nullopt);
            return;
        }
        membership_.ensure(waiter.context(), this->shared_from_this());
        receiver_ = std::move(waiter);
        auto id = ++next_id_;
        receiver_id_ = id;
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this(), id](asio::cancellation_type) {
                if (auto self = weak.lock()) {
                    self->cancel_receive(id);
                }
            });
        }
    }

    // Completes when a value can be taken or the channel has ended, without
    // taking anything, so that waiting on several channels loses nothing.
    template <class Handler>
    void wait_ready(Handler&& handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        ReadyWaiter waiter(std::forward<Handler>(handler));
        std::unique_lock lock(mutex_);
        if (!queue_.empty() || finished_locked()) {
            lock.unlock();
            waiter.complete({});
            return;
        }
        membership_.ensure(waiter.context(), this->shared_from_this());
        ready_ = std::move(waiter);
        auto id = ++next_id_;
        ready_id_ = id;
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this(), id](asio::cancellation_type) {
                if (auto self = weak.lock()) {
                    self->cancel_ready(id);
                }
            });
        }
    }

    void close() {
        std::list<PendingSend> rejected;
        ReceiveWaiter receiver;
        ReadyWaiter ready;
        {
            std::lock_guard lock(mutex_);
            if (closed_) {
                return;
            }
            closed_ = true;
            rejected.swap(senders_waiting_);
            take_receiver_waiters(receiver, ready);
        }
        for (auto& pending : rejected) {
            pending.waiter.complete({}, false);
        }
        deliver(receiver, ready);
    }

    // The receiver went away: nothing queued will ever be taken.
    void close_and_drain() {
        close();
        // The values are dropped outside the lock: what they own may reach
        // this channel again when it is destroyed.
        dvk_runtime::detail::Ring<T> dropped(queue_.bound());
        {
            std::lock_guard lock(mutex_);
            std::swap(dropped, queue_);
        }
    }

    void drop_waiters() noexcept override {
        std::list<PendingSend> senders;
        ReceiveWaiter receiver;
        ReadyWaiter ready;
        std::lock_guard lock(mutex_);
        senders.swap(senders_waiting_);
        receiver = std::move(receiver_);
        ready = std::move(ready_);
    }

    [[nodiscard]] std::size_t size() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }

    [[nodiscard]] std::size_t waiting_senders() const {
        std::lock_guard lock(mutex_);
        return senders_waiting_.size();
    }

  private:
    struct PendingSend {
        std::uint64_t id;
        T value;
        SendWaiter waiter;
    };

    [[nodiscard]] bool finished_locked() const {
        return queue_.empty() && (closed_ || senders_.load(std::memory_order_acquire) == 0);
    }

    // Called with the lock held after a place became free.
    void admit_waiting_sender(SendWaiter& admitted) {
        if (senders_waiting_.empty()) {
            return;
        }
        auto& first = senders_waiting_.front();
        queue_.push_back(std::move(first.value));
        admitted = std::move(first.waiter);
        senders_waiting_.pop_front();
    }

    void take_receiver_waiters(ReceiveWaiter& receiver, ReadyWaiter& ready) {
        if (receiver_) {
            receiver = std::move(receiver_);
        }
        if (ready_) {
            ready = std::move(ready_);
        }
    }

    // Hands the front value (or the end) to the parked receiver, if any.
    void deliver(ReceiveWaiter& receiver, ReadyWaiter& ready) {
        if (ready) {
            ready.complete({});
        }
        if (!receiver) {
            return;
        }
        SendWaiter admitted;
        std::optional<T> value;
        {
            std::lock_guard lock(mutex_);
            if (!queue_.empty()) {
                value.emplace(std::move(queue_.front()));
                queue_.pop_front();
                admit_waiting_sender(admitted);
            } else if (!finished_locked()) {
                // Someone else took it meanwhile: park again.
                receiver_ = std::move(receiver);
                return;
            }
        }
        if (admitted) {
            admitted.complete({}, true);
        }
        receiver.complete({}, std::move(value));
    }

    void wake_receiver() {
        ReceiveWaiter receiver;
        ReadyWaiter ready;
        {
            std::lock_guard lock(mutex_);
            take_receiver_waiters(receiver, ready);
        }
        deliver(receiver, ready);
    }

    void cancel_send(std::uint64_t id) {
        std::list<PendingSend> cancelled;
        {
            std::lock_guard lock(mutex_);
            for (auto it = senders_waiting_.begin(); it != senders_waiting_.end(); ++it) {
                if (it->id == id) {
                    cancelled.splice(cancelled.end(), senders_waiting_, it);
                    break;
                }
            }
        }
        for (auto& pending : cancelled) {
            pending.waiter.complete(asio::error::operation_aborted, false);
        }
    }

    void cancel_receive(std::uint64_t id) {
        ReceiveWaiter cancelled;
        {
            std::lock_guard lock(mutex_);
            if (receiver_ && receiver_id_ == id) {
                cancelled = std::move(receiver_);
            }
        }
        if (cancelled) {
            cancelled.complete(asio::error::operation_aborted, std::nullopt);
        }
    }

    void cancel_ready(std::uint64_t id) {
        ReadyWaiter cancelled;
        {
            std::lock_guard lock(mutex_);
            if (ready_ && ready_id_ == id) {
                cancelled = std::move(ready_);
            }
        }
        if (cancelled) {
            cancelled.complete(asio::error::operation_aborted);
        }
    }

    // Laid out with as little padding as can be: every actor's mailbox is
    // one of these. No program holds four billion senders of one channel.
    std::atomic<std::uint32_t> senders_{0};
    mutable dvk_runtime::detail::WordMutex mutex_;
    bool closed_ = false;
    dvk_runtime::detail::Ring<T> queue_;
    std::list<PendingSend> senders_waiting_;
    ReceiveWaiter receiver_;
    ReadyWaiter ready_;
    std::uint64_t receiver_id_ = 0;
    std::uint64_t ready_id_ = 0;
    std::uint64_t next_id_ = 0;
    dvk_runtime::detail::RegistryMembership membership_;
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class WeakSender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Sender {
  public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            state_->add_sender();
        }
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Completes with true once the value is queued, with false (the value
    // dropped) when the channel is or gets closed. Abandoning the wait drops
    // the value and leaves the channel unchanged.
    template <class Token = asio::use_awaitable_t<>>
    auto async_send(T value, Token&& token = {}) {
        return asio::async_initiate<Token, void(std::error_code, bool)>(
            [state = state_](auto handler, T v) { state->send(std::move(v), std::move(handler)); },
            token, std::move(value));
    }

    // Queues the value at once, or fails without waiting: `Full` while every
    // place is taken, `Closed` once the receiver has closed the channel or is
    // gone. A value that is not queued is dropped.
    dvk_common::Result<void, TrySendError> try_send(T value) { return state_->offer(value); }

    // `try_send` that leaves a value it could not queue with the caller, so
    // that a sender can queue at once when there is a place and wait with
    // async_send only when there is none. The order of the channel stays the
    // same: a place is free only while no sender is parked.
    dvk_common::Result<void, TrySendError> offer(T& value) { return state_->offer(value); }

    [[nodiscard]] bool is_closed() const { return state_->is_closed(); }

    // Values queued and not yet received, and senders waiting for a place.
    [[nodiscard]] std::size_t queued() const { return state_->size(); }
    [[nodiscard]] std::size_t waiting_senders() const { return state_->waiting_senders(); }

    [[nodiscard]] WeakSender<T> downgrade() const { return WeakSender<T>(state_); }

    [[nodiscard]] bool same_channel(const Sender& other) const noexcept {
        return state_ == other.state_;
    }

  private:
    template <class>
    friend class WeakSender;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    void release() {
        if (state_) {
            std::exchange(state_, nullptr)->remove_sender();
        }
    }

    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class WeakSender {
  public:
    explicit WeakSender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

    // A live sender while at least one other remains, else nothing.
    [[nodiscard]] std::optional<Sender<T>> upgrade() const {
        if (state_ && state_->try_add_sender()) {
            return Sender<T>(state_);
        }
        return std::nullopt;
    }

    [[nodiscard]] bool is_closed() const { return state_->is_closed(); }

  private:
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
  public:
    // Completes with the next value, or with nothing once the channel has
    // ended (closed or without live senders) and is empty.
    template <class Token = asio::use_awaitable_t<>>
    auto async_receive(Token&& token = {}) {
        return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
            [state = end_.state()](auto handler) { state->receive(std::move(handler)); }, token);
    }

    // Completes when a value is waiting or the channel has ended.
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait_ready(Token&& token = {}) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [state = end_.state()](auto handler) { state->wait_ready(std::move(handler)); }, token);
    }

    std::optional<T> try_receive() { return end_->try_receive(); }
    [[nodiscard]] bool finished() const { return end_->finished(); }

    // Refuses all later sends; what is queued can still be received.
    void close() { end_->close(); }

    [[nodiscard]] std::size_t size() const { return end_->size(); }
    // Senders parked because the channel is full.
    [[nodiscard]] std::size_t waiting_senders() const { return end_->waiting_senders(); }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);

    explicit Receiver(std::shared_ptr<detail::State<T>> state) : end_(std::move(state)) {}

    dvk_runtime::detail::ChannelEnd<detail::State<T>, &detail::State<T>::close_and_drain> end_;
};

// A channel with `capacity` places (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::State<T>>(capacity);
    state->add_sender();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace dvk_runtime::mpsc
