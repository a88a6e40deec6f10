#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dvk_actors {

// The life-cycle state an actor publishes. The order matters: allowed changes
// run from lower to higher values, except ShutdownPrevented back to Running.
enum class ActorState : std::uint8_t {
    Created = 0,
    Running = 1,
    ShutdownPrevented = 2,
    PendingShutdown = 3,
    Stopping = 4,
    Stopped = 5,
};

// Display and debug text: the state's name.
std::string_view to_string(ActorState state) noexcept;
std::ostream& operator<<(std::ostream& out, ActorState state);

// Whether an actor may change its published state from `current` to `requested`.
[[nodiscard]] bool is_transition_allowed(ActorState current, ActorState requested) noexcept;

// A broken invariant inside an actor. Thrown, it ends the task of the actor in
// which it happens; the rest of the program goes on.
class FatalError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Throws FatalError "State transition from {} to {} is not allowed" for a
// change that is not allowed.
void check_transition(ActorState current, ActorState requested);

// The error of talking to an actor. A small copyable value without a cause.
class ActorError {
  public:
    enum class Kind : std::uint8_t {
        FailedToSend,
        FailedMessageHandling,
        ChannelFull,
        ActorNotRunning,
        UnreachableState,
    };

    static constexpr ActorError failed_to_send() noexcept { return ActorError(Kind::FailedToSend); }
    static constexpr ActorError failed_message_handling() noexcept {
        return ActorError(Kind::FailedMessageHandling);
    }
    static constexpr ActorError channel_full() noexcept { return ActorError(Kind::ChannelFull); }
    static constexpr ActorError actor_not_running() noexcept {
        return ActorError(Kind::ActorNotRunning);
    }
    static constexpr ActorError unreachable_state(ActorState current, ActorState wanted) noexcept {
        return ActorError(Kind::UnreachableState, current, wanted);
    }

    [[nodiscard]] constexpr Kind kind() const noexcept { return kind_; }
    // Only meaningful for UnreachableState.
    [[nodiscard]] constexpr ActorState current() const noexcept { return current_; }
    [[nodiscard]] constexpr ActorState wanted() const noexcept { return wanted_; }

    friend constexpr bool operator==(const ActorError&, const ActorError&) = default;

  private:
    constexpr explicit ActorError(Kind kind, ActorState current = ActorState::Created,
                                  ActorState wanted = ActorState::Created) noexcept
        : kind_(kind), current_(current), wanted_(wanted) {}

    Kind kind_;
    ActorState current_;
    ActorState wanted_;
};

std::string to_string(const ActorError& error);
// The variant name; for UnreachableState followed by its fields.
std::string to_debug_string(const ActorError& error);
std::ostream& operator<<(std::ostream& out, const ActorError& error);

}  // namespace dvk_actors
