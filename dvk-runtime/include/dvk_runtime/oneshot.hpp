#pragma once

// A channel for exactly one value: the sender gives it (or goes away without),
// the receiver waits for it.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "dvk_runtime/detail/block_cache.hpp"
#include "dvk_runtime/detail/channel_end.hpp"
#include "dvk_runtime/detail/completion.hpp"
#include "dvk_runtime/detail/word_mutex.hpp"

namespace dvk_runtime::oneshot {

namespace detail {

// What a one-value channel does whatever its value: the flags, the parked
// waiter and its registration with the runtime. Every ask of every actor
// makes one of these, each with another value type; with this part compiled
// once, waiting for an answer and answering are the same machine code for
// all of them. The value itself lives in State<T>.
class Core : public dvk_runtime::detail::WaiterOwner, public std::enable_shared_from_this<Core> {
  public:
    // Waits for the value or the sender's end; completes with no value of
    // its own, the receiver takes the value afterwards.
    using Waiter = dvk_runtime::detail::Completion<std::error_code>;

    Core() = default;

    // Marks the value stored by State::send as given and wakes the receiver;
    // false when the receiver is gone (the value is dropped with the
    // channel) or a value was given already.
    bool deliver();
    // The sender went away: the receiver wakes without a value.
    void close_sender();
    void close_receiver();
    [[nodiscard]] bool receiver_gone() const;
    // Completes `waiter` once a value was given or the sender has gone, at
    // once when either has happened; a cancellation on `slot` completes it
    // as aborted.
    void wait(Waiter waiter, asio::cancellation_slot slot);
    void drop_waiters() noexcept override;

  protected:
    // Whether the receiver may take the value now: given, and not taken yet.
    [[nodiscard]] bool take_given();

  private:
    void cancel_wait();

    // One word, with the flags beside it: an ask makes one of these.
    mutable dvk_runtime::detail::WordMutex mutex_;
    bool sender_done_ = false;
    bool receiver_gone_ = false;
    bool given_ = false;
    Waiter waiter_;
    dvk_runtime::detail::RegistryMembership membership_;
};

template <class T>
class State final : public Core {
  public:
    bool send(T value) {
        // Stored before it is marked as given: the receiver reads it only
        // after it has seen that mark, or has been woken by it.
        value_.emplace(std::move(value));
        return deliver();
    }

    // The value, once given; nothing before, after the sender went without,
    // or when it was taken already.
    std::optional<T> take() {
        if (!take_given()) {
            return std::nullopt;
        }
        std::optional<T> taken(std::move(value_));
        value_.reset();
        return taken;
    }

  private:
    std::optional<T> value_;
};

// The receiver's handler of async_receive: takes the value when the wait
// completes and hands it on.
template <class T, class Handler>
struct TakeThen {
    using executor_type = asio::associated_executor_t<Handler>;

    [[nodiscard]] executor_type get_executor() const noexcept {
        return asio::get_associated_executor(handler);
    }

    void operator()(std::error_code error) {
        auto value = error ? std::nullopt : state->take();
        // The channel ends before the receiver goes on, as when the value
        // came with the wake-up.
        state.reset();
        std::move(handler)(error, std::move(value));
    }

    std::shared_ptr<State<T>> state;
    Handler handler;
};

}  // namespace detail

template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::State<T>> state) : end_(std::move(state)) {}

    // Gives the value; false when the receiver is gone (the value is dropped).
    bool send(T value) && {
        auto state = end_.take();
        return state ? static_cast<detail::State<T>&>(*state).send(std::move(value)) : false;
    }

    [[nodiscard]] bool is_closed() const { return !end_ || end_->receiver_gone(); }

  private:
    dvk_runtime::detail::ChannelEnd<detail::Core, &detail::Core::close_sender> end_;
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
            [state = std::static_pointer_cast<detail::State<T>>(end_.state())](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto& core = *state;
                core.wait(detail::Core::Waiter(detail::TakeThen<T, decltype(handler)>{
                              std::move(state), std::move(handler)}),
                          slot);
            },
            token);
    }

    // Completes once the value was given or the sender went away, without
    // the value: take() then gives it. What waits for the answers of many
    // kinds of values (every ask) waits through the same code this way.
    template <class Token = asio::use_awaitable_t<>>
    auto async_wait(Token&& token = {}) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [state = end_.state()](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                state->wait(detail::Core::Waiter(std::move(handler)), slot);
            },
            token);
    }

    // The value, once given (after async_wait); nothing otherwise.
    std::optional<T> take() { return static_cast<detail::State<T>&>(*end_.state()).take(); }

  private:
    dvk_runtime::detail::ChannelEnd<detail::Core, &detail::Core::close_receiver> end_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    // Every ask makes one and frees it once answered: the block is reused.
    auto state = std::allocate_shared<detail::State<T>>(
        dvk_runtime::detail::CachedAllocator<detail::State<T>>());
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace dvk_runtime::oneshot
