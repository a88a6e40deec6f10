/*
 * Computes the pause after a run of failures, grown from the first pause in proportion to the
 * count or by doubling, and capped at the longest.
 */
#include "dvk_runtime/backoff.hpp"

#include <algorithm>
#include <limits>

namespace dvk_runtime {
namespace {

using u128 = unsigned __int128;

Duration times(Duration duration, std::uint64_t factor) {
    const u128 nanos = static_cast<u128>(duration.seconds()) * Duration::nanos_per_second +
                       duration.subsec_nanos();
    // Nanoseconds can take about 94 bits, so a 64-bit factor may overflow even 128; dividing the
    // limit detects this before multiplying.
    if (factor != 0 && nanos > std::numeric_limits<u128>::max() / factor) {
        return Duration::max();
    }
    const u128 product = nanos * factor;
    const u128 seconds = product / Duration::nanos_per_second;
    if (seconds > std::numeric_limits<std::uint64_t>::max()) {
        return Duration::max();
    }
    return {static_cast<std::uint64_t>(seconds),
            static_cast<std::uint32_t>(product % Duration::nanos_per_second)};
}

}  // namespace

Duration pause_after(const Backoff& backoff, std::uint64_t failed) {
    if (failed == 0) {
        return Duration::zero();
    }
    Duration pause = backoff.first;
    if (backoff.growth == Growth::Linear) {
        pause = times(backoff.first, failed);
    } else {
        // Saturating doubling of a pause that is not zero reaches any bound
        // within 96 steps.
        for (std::uint64_t doubled = 1; doubled < failed && !pause.is_zero() &&
                                        pause < backoff.longest && pause != Duration::max();
             ++doubled) {
            // Runs at most failed - 1 times: from 100 ms with failed = 3, it gives 200, then 400
            // ms.
            pause = pause + pause;
        }
    }
    // The last doubling can overshoot the bound, as can the first pause itself.
    return std::min(pause, backoff.longest);
}

}  // namespace dvk_runtime
