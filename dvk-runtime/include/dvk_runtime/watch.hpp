#pragma once

// A single-value broadcast channel: one sender publishes the latest value,
// any number of receivers read it and wait for it to change or to satisfy a
// condition. Each receiver remembers the change it has seen last.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "dvk_runtime/detail/channel_end.hpp"
#include "dvk_runtime/detail/completion.hpp"
#include "dvk_runtime/detail/word_mutex.hpp"

namespace dvk_runtime::watch {

namespace detail {
template <class T>
class State final : public dvk_runtime::detail::WaiterOwner,
                    public std::enable_shared_from_this<State<T>> {
  public:
    // Completes with the value that satisfied the condition, or with nothing
    // when the sender went away first.
    using Waiter = dvk_runtime::detail::Completion<std::error_code, std::optional<T>>;

    explicit State(T initial) : value_(std::move(initial)) {}

    std::pair<T, std::uint64_t> read() const {
        std::lock_guard lock(mutex_);
        return {value_, version_};
    }

    void publish(T value) {
        std::list<Entry> ready;
        {
            std::unique_lock lock(mutex_);
            value_ = std::move(value);
            ++version_;
            collect_ready(ready);
        }
        for (auto& entry : ready) {
            entry.waiter.complete({}, std::optional<T>(entry.value));
        }
    }

    void close() {
        std::list<Entry> waiting;
        {
            std::unique_lock lock(mutex_);
            closed_ = true;
            waiting.swap(waiters_);
        }
        for (auto& entry : waiting) {
            entry.waiter.complete({}, std::nullopt);
        }
    }

    [[nodiscard]] bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // `condition` sees each value from the receiver's last seen change on; a
    // value already current is checked first.
    template <class Handler>
    void wait(std::function<bool(const T&, std::uint64_t)> condition,
              std::shared_ptr<std::uint64_t> seen, Handler&& handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        Waiter waiter(std::forward<Handler>(handler));
        std::unique_lock lock(mutex_);
        if (condition(value_, version_)) {
            *seen = version_;
            auto value = value_;
            lock.unlock();
            waiter.complete({}, std::optional<T>(std::move(value)));
            return;
        }
        if (closed_) {
            lock.unlock();
            waiter.complete({}, std::nullopt);
            return;
        }
        membership_.ensure(waiter.context(), this->shared_from_this());
        waiters_.push_back(Entry{std::move(condition), std::move(seen), std::move(waiter), {}});
        auto id = ++next_id_;
        waiters_.back().id = id;
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this(), id](asio::cancellation_type) {
                if (auto self = weak.lock()) {
                    self->cancel_wait(id);
                }
            });
        }
    }

    void drop_waiters() noexcept override {
        std::list<Entry> dropped;
        std::unique_lock lock(mutex_);
        dropped.swap(waiters_);
    }

  private:
    struct Entry {
        std::function<bool(const T&, std::uint64_t)> condition;
        std::shared_ptr<std::uint64_t> seen;
        Waiter waiter;
        std::uint64_t id = 0;
        std::optional<T> value;
    };

    void collect_ready(std::list<Entry>& ready) {
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (it->condition(value_, version_)) {
                *it->seen = version_;
                it->value.emplace(value_);
                auto next = std::next(it);
                ready.splice(ready.end(), waiters_, it);
                it = next;
            } else {
                ++it;
            }
        }
    }

    void cancel_wait(std::uint64_t id) {
        std::list<Entry> cancelled;
        {
            std::unique_lock lock(mutex_);
            for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
                if (it->id == id) {
                    cancelled.splice(cancelled.end(), waiters_, it);
                    break;
                }
            }
        }
        for (auto& entry : cancelled) {
            entry.waiter.complete(asio::error::operation_aborted, std::nullopt);
        }
    }

    // A one-word exclusive lock: reads are short and seldom contended, and
    // every actor has a state channel. A small value sits beside it.
    mutable dvk_runtime::detail::WordMutex mutex_;
    bool closed_ = false;
    T value_;
    std::uint64_t version_ = 0;
    std::list<Entry> waiters_;
    std::uint64_t next_id_ = 0;
    dvk_runtime::detail::RegistryMembership membership_;
};
}  // namespace detail

template <class T>
class Receiver {
  public:
    Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(counter_at(seen)) {}

    // Copies share the channel and start at the change this one has seen.
    Receiver(const Receiver& other) : state_(other.state_), seen_(counter_at(other.seen())) {}
    Receiver& operator=(const Receiver& other) {
        if (this != &other) {
            state_ = other.state_;
            seen_ = counter_at(other.seen());
        }
        return *this;
    }
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver() = default;

    // The current value; does not mark it as seen.
    [[nodiscard]] T borrow() const { return state_->read().first; }

    // Whether a change was published since this receiver last looked.
    [[nodiscard]] bool has_changed() const { return state_->read().second != seen(); }

    // Marks the current value as seen and returns it.
    T borrow_and_update() {
        auto [value, version] = state_->read();
        if (seen_ || version != 0) {
            *shared_seen() = version;
        }
        return value;
    }

    // Whether the sender has gone away.
    [[nodiscard]] bool is_closed() const { return state_->closed(); }

    // Completes with the first value, the current one included, that satisfies
    // `condition`; with nothing when the sender goes away before.
    // The condition is kept as given, not in a std::function of its own, so
    // that a small one fits in place beside the parked waiter.
    template <std::predicate<const T&> Condition, class Token = asio::use_awaitable_t<>>
    auto async_wait_for(Condition condition, Token&& token = {}) {
        return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
            [state = state_, seen = shared_seen(),
             condition = std::move(condition)](auto handler) mutable {
                state->wait([c = std::move(condition)](const T& v, std::uint64_t) { return c(v); },
                            seen, std::move(handler));
            },
            token);
    }

    // Completes with the value of the next change after the one last seen;
    // with nothing when the sender goes away first.
    template <class Token = asio::use_awaitable_t<>>
    auto async_changed(Token&& token = {}) {
        return asio::async_initiate<Token, void(std::error_code, std::optional<T>)>(
            [state = state_, seen = shared_seen()](auto handler) {
                auto last = *seen;
                state->wait([last](const T&, std::uint64_t version) { return version != last; },
                            seen, std::move(handler));
            },
            token);
    }

  private:
    // The change last seen is shared with the waits under way, which mark
    // what they complete with as seen. A receiver at the first value that
    // has not waited yet (as every actor's record keeps one) has no counter:
    // it is made when first needed.
    static std::shared_ptr<std::uint64_t> counter_at(std::uint64_t seen) {
        return seen == 0 ? nullptr : std::make_shared<std::uint64_t>(seen);
    }
    [[nodiscard]] std::uint64_t seen() const noexcept { return seen_ ? *seen_ : 0; }
    const std::shared_ptr<std::uint64_t>& shared_seen() {
        if (!seen_) {
            seen_ = std::make_shared<std::uint64_t>(0);
        }
        return seen_;
    }

    std::shared_ptr<detail::State<T>> state_;
    std::shared_ptr<std::uint64_t> seen_;
};

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::State<T>> state) : end_(std::move(state)) {}

    // Replaces the value and wakes the receivers it concerns; never fails,
    // also without any receiver.
    void send(T value) { end_->publish(std::move(value)); }

    [[nodiscard]] T borrow() const { return end_->read().first; }

    [[nodiscard]] Receiver<T> subscribe() const {
        auto version = end_->read().second;
        return Receiver<T>(end_.state(), version);
    }

  private:
    dvk_runtime::detail::ChannelEnd<detail::State<T>, &detail::State<T>::close> end_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto state = std::make_shared<detail::State<T>>(std::move(initial));
    return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace dvk_runtime::watch
