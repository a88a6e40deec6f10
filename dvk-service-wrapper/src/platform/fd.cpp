#include "dvk_service_wrapper/platform/fd.hpp"

#include <unistd.h>

namespace dvk_service_wrapper::platform {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
        // Linux releases the descriptor even when close reports an error, so
        // there is nothing to retry.
        ::close(old);
    }
}

}  // namespace dvk_service_wrapper::platform
