#pragma once

// A flag that one thread raises and the blocking waits of another thread
// see: an eventfd that stays readable once raised, which a wait polls beside
// the descriptor it waits for.

#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/platform/os_error.hpp"

namespace dvk_service_wrapper::platform {

class StopEvent {
  public:
    [[nodiscard]] static dvk_common::Result<StopEvent, OsError> create();

    // Wakes every wait on the event, now and later.
    void raise() const noexcept;
    // Whether it has been raised; never blocks.
    [[nodiscard]] bool raised() const noexcept;
    // Readable once raised.
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  private:
    explicit StopEvent(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace dvk_service_wrapper::platform
