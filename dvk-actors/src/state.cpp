/*
 * Keeps the rules of an actor's life cycle and puts states and errors into words. A change made
 * through the context runs from set_state through publish_state to check_transition, so watchers
 * see only steps the table allows, and a forbidden step throws FatalError. The shutdown functions
 * combine the state with the shutdown_allowed flag: a stop is due only when PendingShutdown and
 * the flag come together.
 */
#include "dvk_actors/state.hpp"

#include <fmt/format.h>

#include "dvk_actors/context.hpp"

namespace dvk_actors {

std::string_view to_string(ActorState state) noexcept {
    switch (state) {
        case ActorState::Created:
            return "Created";
        case ActorState::Running:
            return "Running";
        case ActorState::ShutdownPrevented:
            return "ShutdownPrevented";
        case ActorState::PendingShutdown:
            return "PendingShutdown";
        case ActorState::Stopping:
            return "Stopping";
        case ActorState::Stopped:
            return "Stopped";
    }
    // Reached only by a value outside the enumerators.
    return "Stopped";
}

std::ostream& operator<<(std::ostream& out, ActorState state) {
    return out << to_string(state);
}

// States move towards Stopped, which is final; the one way back is from ShutdownPrevented to
// Running. A state is not its own successor here, so callers filter out repeats first.
bool is_transition_allowed(ActorState current, ActorState requested) noexcept {
    using S = ActorState;
    switch (current) {
        case S::Created:
            return requested == S::Running || requested == S::Stopped;
        case S::Running:
            return requested == S::ShutdownPrevented || requested == S::PendingShutdown ||
                   requested == S::Stopping || requested == S::Stopped;
        case S::ShutdownPrevented:
            return requested == S::Running || requested == S::PendingShutdown ||
                   requested == S::Stopping || requested == S::Stopped;
        case S::PendingShutdown:
            return requested == S::Stopping || requested == S::Stopped;
        case S::Stopping:
            return requested == S::Stopped;
        case S::Stopped:
            return false;
    }
    return false;
}

void check_transition(ActorState current, ActorState requested) {
    if (!is_transition_allowed(current, requested)) {
        throw FatalError(fmt::format("State transition from {} to {} is not allowed",
                                     to_string(current), to_string(requested)));
    }
}

void publish_state(dvk_runtime::watch::Sender<ActorState>& sender, ActorState state) {
    publish_state(sender, sender.borrow(), state);
}

void publish_state(dvk_runtime::watch::Sender<ActorState>& sender, ActorState current,
                   ActorState state) {
    // A repeated state is neither checked nor sent. Without this, a second shutdown request would
    // throw, as PendingShutdown to PendingShutdown is not in the table.
    if (current == state) {
        return;
    }
    check_transition(current, state);
    sender.send(state);
}

void set_state(ContextBase& ctx, ActorState state) {
    // Publishing comes first because it may throw; the context then still holds the old state, in
    // step with what watchers see.
    publish_state(ctx.state_sender, ctx.state, state);
    ctx.state = state;
}

void request_shutdown(ContextBase& ctx) {
    const auto state = current_state(ctx);
    // Once the stop is under way, going back to PendingShutdown would throw, so a late request is
    // ignored.
    if (state != ActorState::Stopping && state != ActorState::Stopped) {
        // Also replaces ShutdownPrevented, but leaves shutdown_allowed alone, so a prevented stop
        // stays pending until allow_shutdown.
        set_state(ctx, ActorState::PendingShutdown);
    }
}

void prevent_shutdown(ContextBase& ctx) {
    // Throws if a stop is already pending, and the flag then stays unchanged: prevention has to
    // come before the request.
    set_state(ctx, ActorState::ShutdownPrevented);
    ctx.shutdown_allowed = false;
}

void allow_shutdown(ContextBase& ctx) {
    // PendingShutdown is left as it is, so a stop requested while prevented becomes due as soon as
    // the flag is set.
    if (current_state(ctx) == ActorState::ShutdownPrevented) {
        set_state(ctx, ActorState::Running);
    }
    ctx.shutdown_allowed = true;
}

std::string to_string(const ActorError& error) {
    switch (error.kind()) {
        case ActorError::Kind::FailedToSend:
            return "Failed to send message. Actor is no longer running.";
        case ActorError::Kind::FailedMessageHandling:
            return "Failed handling the message.";
        case ActorError::Kind::ChannelFull:
            return "Channel to actor is full. Maybe try later again.";
        case ActorError::Kind::ActorNotRunning:
            return "Can not send messages to actor in interval when the actor is not running";
        case ActorError::Kind::UnreachableState:
            return fmt::format("Can not reach the {} state when already in {} state",
                               to_string(error.wanted()), to_string(error.current()));
    }
    return {};
}

std::string to_debug_string(const ActorError& error) {
    switch (error.kind()) {
        case ActorError::Kind::FailedToSend:
            return "FailedToSend";
        case ActorError::Kind::FailedMessageHandling:
            return "FailedMessageHandling";
        case ActorError::Kind::ChannelFull:
            return "ChannelFull";
        case ActorError::Kind::ActorNotRunning:
            return "ActorNotRunning";
        case ActorError::Kind::UnreachableState:
            // Doubled braces print as single ones, as in "UnreachableState { current: Stopped,
            // wanted: Running }".
            return fmt::format("UnreachableState {{ current: {}, wanted: {} }}",
                               to_string(error.current()), to_string(error.wanted()));
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const ActorError& error) {
    return out << to_string(error);
}

}  // namespace dvk_actors
