#include "vantic_sink_opcua/retry.hpp"

#include <limits>

namespace vantic_sink_opcua {

Clock steady_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

void RetryBackoff::failed_at_description(TimePoint now) noexcept {
    wait_ = 1;
    failed(now, 1);
}

void RetryBackoff::failed_at_data_point(TimePoint now) noexcept {
    // Past the cap the clock decides, so the count only has to stay in range.
    if (wait_ <= std::numeric_limits<std::uint32_t>::max() / 2) {
        wait_ *= 2;
    }
    // The point the try was made before is one of the wait.
    failed(now, wait_ - 1);
}

void RetryBackoff::failed(TimePoint now, std::uint32_t points_to_pass) noexcept {
    points_to_pass_ = points_to_pass;
    last_try_ = now;
}

bool RetryBackoff::due_at_data_point(const Clock& clock) {
    if (points_to_pass_ == 0 || clock() - last_try_ >= kMaxRetryWait) {
        return true;
    }
    --points_to_pass_;
    return false;
}

}  // namespace vantic_sink_opcua
