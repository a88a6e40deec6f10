#pragma once

// The pauses between the tries of something that failed for now: short at
// first, so that a fault of a moment costs little, and longer with every
// failure in a row, so that a peer that stays away is asked less and less.

#include <cstdint>

#include "dvk_runtime/duration.hpp"

namespace dvk_runtime {

enum class Growth : std::uint8_t {
    Doubling,  // each pause twice the one before
    Linear,    // each pause the first one longer than the one before
};

struct Backoff {
    Duration first;  // after the first failed try
    Duration longest = Duration::max();
    Growth growth = Growth::Doubling;
};

// The pause after `failed` tries in a row that failed (zero for none), never
// longer than `longest`. Saturates instead of wrapping, for any count and any
// configured pause.
[[nodiscard]] Duration pause_after(const Backoff& backoff, std::uint64_t failed);

}  // namespace dvk_runtime
