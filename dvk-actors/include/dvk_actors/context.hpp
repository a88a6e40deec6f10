#pragma once

#include "dvk_actors/handle.hpp"
#include "dvk_actors/state.hpp"
#include "dvk_runtime/watch.hpp"

namespace dvk_actors {

// What a running actor's handlers get besides the actor's own value. Used only
// by the actor's own task.
template <class A>
struct ActorContext {
    // The actor's own handle; weak, so that the actor does not keep its own
    // mailbox open. Upgrade it to reach the actor from a handler.
    WeakHandle<A> handle;
    dvk_runtime::watch::Sender<ActorState> state_sender;
    // False while the actor holds a requested stop back.
    bool shutdown_allowed = true;
    // The state last published. Only the actor's own task changes it, so
    // the task reads it here, without taking the channel's lock after every
    // message.
    ActorState state = ActorState::Running;
};

// Publishes `state` unless it is the current one; a change that is not
// allowed throws FatalError and publishes nothing.
void publish_state(dvk_runtime::watch::Sender<ActorState>& sender, ActorState state);
// The same for a sender whose value now, `current`, the caller keeps itself.
void publish_state(dvk_runtime::watch::Sender<ActorState>& sender, ActorState current,
                   ActorState state);

// Changes the actor's published state. Setting the state it already has does
// nothing; a change that is not allowed throws FatalError, which ends the
// actor's task without publishing anything.
template <class A>
void set_state(ActorContext<A>& ctx, ActorState state) {
    publish_state(ctx.state_sender, ctx.state, state);
    ctx.state = state;
}

template <class A>
[[nodiscard]] ActorState current_state(const ActorContext<A>& ctx) {
    return ctx.state;
}

// Asks the actor itself to stop after the message in hand.
template <class A>
void request_shutdown(ActorContext<A>& ctx) {
    const auto state = current_state(ctx);
    if (state != ActorState::Stopping && state != ActorState::Stopped) {
        set_state(ctx, ActorState::PendingShutdown);
    }
}

// Holds a stop back while work that must finish is under way. Only while
// Running or ShutdownPrevented; from later states the change is refused.
template <class A>
void prevent_shutdown(ActorContext<A>& ctx) {
    set_state(ctx, ActorState::ShutdownPrevented);
    ctx.shutdown_allowed = false;
}

// Ends such a period; a stop requested meanwhile then goes ahead.
template <class A>
void allow_shutdown(ActorContext<A>& ctx) {
    if (current_state(ctx) == ActorState::ShutdownPrevented) {
        set_state(ctx, ActorState::Running);
    }
    ctx.shutdown_allowed = true;
}

}  // namespace dvk_actors
