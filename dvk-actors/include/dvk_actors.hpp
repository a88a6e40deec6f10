#pragma once

#include "dvk_actors/actor.hpp"
#include "dvk_actors/actor_id.hpp"
#include "dvk_actors/context.hpp"
#include "dvk_actors/handle.hpp"
#include "dvk_actors/message.hpp"
#include "dvk_actors/state.hpp"
#include "dvk_actors/timed_send.hpp"
