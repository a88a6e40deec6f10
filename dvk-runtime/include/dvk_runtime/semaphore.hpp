#pragma once

// A count of places given out first come, first served: an acquire takes a
// place at once when one is free and nobody waits before it, else it waits
// its turn behind those who began to wait earlier. A place is given back
// when its permit goes, and passes straight to the longest waiter. A wait
// that is cancelled takes no place, and one that ends with the runtime
// neither. Meant for a bound on work in flight whose order matters, such as
// the requests to a peer that takes only so many at once.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "dvk_runtime/clock.hpp"
#include "dvk_runtime/detail/completion.hpp"
#include "dvk_runtime/executor.hpp"

namespace dvk_runtime {

namespace detail {
class SemaphoreState;
}  // namespace detail

// Copies share their places.
class Semaphore {
  public:
    // One place, held until the permit is dropped; an empty permit holds none.
    class Permit {
      public:
        Permit() = default;
        Permit(Permit&&) noexcept = default;
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit();

        [[nodiscard]] bool holds_place() const noexcept { return state_ != nullptr; }

      private:
        friend class detail::SemaphoreState;
        explicit Permit(std::shared_ptr<detail::SemaphoreState> state) noexcept
            : state_(std::move(state)) {}
        void release() noexcept;

        std::shared_ptr<detail::SemaphoreState> state_;
    };

    // `places` is at least one.
    explicit Semaphore(std::size_t places);

    // Completes with a place once it is this waiter's turn; a cancelled wait
    // completes as aborted with an empty permit.
    template <class Token = asio::use_awaitable_t<>>
    auto async_acquire(Token&& token = {}) const;

    // A place at once, or none while every place is taken or others wait.
    [[nodiscard]] std::optional<Permit> try_acquire() const;

    [[nodiscard]] std::size_t places() const noexcept { return places_; }
    [[nodiscard]] std::size_t available() const;
    [[nodiscard]] std::size_t waiting() const;

  private:
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t places_;
};

namespace detail {

class SemaphoreState final : public WaiterOwner,
                             public std::enable_shared_from_this<SemaphoreState> {
  public:
    using Waiter = Completion<std::error_code, Semaphore::Permit>;

    explicit SemaphoreState(std::size_t places) : free_(places) {}

    std::optional<Semaphore::Permit> try_acquire();
    void acquire(Waiter waiter, asio::cancellation_slot slot);
    // The place of a permit that went: to the longest waiter, else free.
    void release();
    void drop_waiters() noexcept override;

    [[nodiscard]] std::size_t available() const;
    [[nodiscard]] std::size_t waiting() const;

  private:
    struct Parked {
        std::uint64_t id;
        Waiter waiter;
    };

    void cancel(std::uint64_t id);

    mutable std::mutex mutex_;
    std::size_t free_;
    std::list<Parked> parked_;
    std::uint64_t next_id_ = 0;
    RegistryMembership membership_;
};

}  // namespace detail

template <class Token>
auto Semaphore::async_acquire(Token&& token) const {
    return asio::async_initiate<Token, void(std::error_code, Permit)>(
        [state = state_](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            state->acquire(detail::SemaphoreState::Waiter(std::move(handler)), slot);
        },
        token);
}

// A place, or none when `deadline` of the runtime's time comes first.
Task<std::optional<Semaphore::Permit>> acquire_until(Semaphore semaphore, TimePoint deadline);

}  // namespace dvk_runtime
