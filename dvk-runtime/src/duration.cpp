/*
 * Prints durations without rounding, and adds them to steady-clock times, stopping at the latest
 * time there is.
 */
#include "dvk_runtime/duration.hpp"

#include <fmt/format.h>

namespace dvk_runtime {

std::string to_string(Duration duration) {
    if (duration.seconds() > 0) {
        if (duration.subsec_nanos() == 0) {
            return fmt::format("{}s", duration.seconds());
        }
        // Padding keeps the fraction's place value: 1 s and 5 ms prints as 1.005000000s.
        return fmt::format("{}.{:09}s", duration.seconds(), duration.subsec_nanos());
    }
    auto nanos = duration.subsec_nanos();
    // The largest unit that divides evenly wins: 1,500,000 ns prints as 1500µs, and zero as 0ms.
    if (nanos % 1'000'000 == 0) {
        return fmt::format("{}ms", nanos / 1'000'000);
    }
    if (nanos % 1000 == 0) {
        return fmt::format("{}µs", nanos / 1000);
    }
    return fmt::format("{}ns", nanos);
}

std::ostream& operator<<(std::ostream& out, Duration duration) {
    return out << to_string(duration);
}

std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                     Duration d) {
    using Clock = std::chrono::steady_clock;
    // Compares with the room left, because the sum itself could overflow before it was checked.
    auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - t);
    auto step = d.to_chrono();
    if (step >= room) {
        return Clock::time_point::max();
    }
    return t + std::chrono::duration_cast<Clock::duration>(step);
}

}  // namespace dvk_runtime
