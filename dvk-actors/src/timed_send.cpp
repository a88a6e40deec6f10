/*
 * Puts the errors of a periodic send into words, reusing the actor error's own text when the actor
 * is not running.
 */
#include "dvk_actors/timed_send.hpp"

namespace dvk_actors {

std::string to_string(const SendIntervalError& error) {
    switch (error.kind()) {
        case SendIntervalError::Kind::ActorNotRunning:
            return to_string(SendIntervalError::actor_error());
        case SendIntervalError::Kind::ZeroPeriod:
            return "The period of a periodic send must be greater than zero";
    }
    return {};
}

}  // namespace dvk_actors
