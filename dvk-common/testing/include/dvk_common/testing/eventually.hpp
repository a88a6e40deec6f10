#pragma once

// The wait of a test thread for a state that changes without an event to
// wait on.

#include <chrono>
#include <functional>

namespace dvk_common::testing {

// How long a test waits for a state before it fails. Generous, because it
// only bounds a failing test, and on a loaded machine the work a test waits
// on can take many seconds.
inline constexpr std::chrono::seconds kEventuallyLimit{60};

// Asks again until `condition` holds, with a short pause between the asks:
// for a state another process or thread reaches without telling (a request
// a test double has seen, a file written, a server's counter). False after
// `limit`. Blocks the calling thread; code on a runtime waits with the
// runtime's own `eventually`.
[[nodiscard]] bool eventually(const std::function<bool()>& condition,
                              std::chrono::milliseconds limit = kEventuallyLimit);

}  // namespace dvk_common::testing
