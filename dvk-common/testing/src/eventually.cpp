#include "dvk_common/testing/eventually.hpp"

#include <thread>

namespace dvk_common::testing {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // The pause keeps a wait on a cheap condition (a file's lines) from
    // spinning a core of a machine that the waited-for work needs.
    constexpr std::chrono::milliseconds pause{10};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace dvk_common::testing
