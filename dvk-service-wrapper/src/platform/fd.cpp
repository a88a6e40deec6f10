#include "dvk_service_wrapper/platform/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace dvk_service_wrapper::platform {

void UniqueFd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) {
        // Linux releases the descriptor even when close reports an error, so
        // there is nothing to retry.
        ::close(old);
    }
}

dvk_common::Result<std::size_t, OsError> read_some(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count >= 0) {
            return static_cast<std::size_t>(count);
        }
        if (errno != EINTR) {
            return dvk_common::unexpected(last_os_error());
        }
    }
}

}  // namespace dvk_service_wrapper::platform
