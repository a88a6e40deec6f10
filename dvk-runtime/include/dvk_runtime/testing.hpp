#pragma once

// Helpers for tests of code that runs on the runtime.

#include <chrono>

#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/time.hpp"

namespace dvk_runtime::testing {

// Yields to the runtime until `condition` holds; for states that other tasks
// reach without a completion of their own to wait on.
template <class Condition>
Task<bool> eventually(Condition condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            co_return false;
        }
        co_await sleep(Duration::from_millis(1));
    }
    co_return true;
}

}  // namespace dvk_runtime::testing
