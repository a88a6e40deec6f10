#pragma once

#include "dvk_actors/handle.hpp"
#include "dvk_actors/state.hpp"
#include "dvk_runtime/watch.hpp"

namespace dvk_actors {

// What a running actor's context holds whatever the actor: its published
// state and whether a stop is held back. Used only by the actor's own task.
struct ContextBase {
    dvk_runtime::watch::Sender<ActorState> state_sender;
    // False while the actor holds a requested stop back.
    bool shutdown_allowed = true;
    // The state last published. Only the actor's own task changes it, so
    // the task reads it here, without taking the channel's lock after every
    // message.
    ActorState state = ActorState::Running;
};

// What a running actor's handlers get besides the actor's own value.
template <class A>
struct ActorContext : ContextBase {
    // The actor's own handle; weak, so that the actor does not keep its own
    // mailbox open. Upgrade it to reach the actor from a handler.
    WeakHandle<A> handle;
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
void set_state(ContextBase& ctx, ActorState state);

[[nodiscard]] inline ActorState current_state(const ContextBase& ctx) {
    return ctx.state;
}

// Asks the actor itself to stop after the message in hand.
void request_shutdown(ContextBase& ctx);

// Holds a stop back while work that must finish is under way. Only while
// Running or ShutdownPrevented; from later states the change is refused.
void prevent_shutdown(ContextBase& ctx);

// Ends such a period; a stop requested meanwhile then goes ahead.
void allow_shutdown(ContextBase& ctx);

}  // namespace dvk_actors

// The letters of an actor's messages need its context.
#include "dvk_actors/detail/letter.hpp"  // IWYU pragma: export
