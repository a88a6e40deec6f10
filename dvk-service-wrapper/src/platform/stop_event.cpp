#include "dvk_service_wrapper/platform/stop_event.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace dvk_service_wrapper::platform {

dvk_common::Result<StopEvent, OsError> StopEvent::create() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) {
        return dvk_common::unexpected(last_os_error());
    }
    return StopEvent(std::move(fd));
}

void StopEvent::raise() const noexcept {
    // Nobody reads the counter, so it stays readable; a full counter
    // (EAGAIN) is raised already.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd_.get(), &one, sizeof one);
}

bool StopEvent::raised() const noexcept {
    pollfd raised_event{fd_.get(), POLLIN, 0};
    return ::poll(&raised_event, 1, 0) == 1;
}

}  // namespace dvk_service_wrapper::platform
