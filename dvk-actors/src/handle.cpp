/*
 * Suspends until an actor's state reads Stopped; the wait's result is dropped, so a caller that
 * must know the final state reads it afterwards.
 */
#include "dvk_actors/handle.hpp"

namespace dvk_actors {

dvk_runtime::Task<void> wait_until_stopped(StateReceiver state) {
    co_await state.async_wait_for([](ActorState s) { return s == ActorState::Stopped; });
}

}  // namespace dvk_actors
