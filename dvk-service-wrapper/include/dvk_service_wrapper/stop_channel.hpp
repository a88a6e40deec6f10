#pragma once

// The stop requests from a service's control handler to the thread that runs
// the service: an unbounded channel of empty messages. The sender learns when
// the receiving end is gone.

#include <chrono>
#include <memory>
#include <utility>

namespace dvk_service_wrapper {

namespace detail {
struct StopChannelState;
}

class StopSender {
  public:
    explicit StopSender(std::shared_ptr<detail::StopChannelState> state) noexcept;
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    StopSender(StopSender&& other) noexcept = default;
    StopSender& operator=(StopSender&& other) noexcept = default;
    ~StopSender() = default;

    // Queues one stop request; false when the receiving end is gone.
    bool send();

  private:
    std::shared_ptr<detail::StopChannelState> state_;
};

class StopReceiver {
  public:
    explicit StopReceiver(std::shared_ptr<detail::StopChannelState> state) noexcept;
    StopReceiver(const StopReceiver&) = delete;
    StopReceiver& operator=(const StopReceiver&) = delete;
    StopReceiver(StopReceiver&& other) noexcept = default;
    StopReceiver& operator=(StopReceiver&& other) noexcept;
    ~StopReceiver();

    // Takes one stop request, waiting at most `timeout` for it; false when
    // none arrived. A gone sender makes no difference: the wait still lasts
    // the whole time-out, so that a polling caller never spins.
    bool receive_for(std::chrono::milliseconds timeout);

  private:
    void release() noexcept;
    std::shared_ptr<detail::StopChannelState> state_;
};

std::pair<StopSender, StopReceiver> make_stop_channel();

}  // namespace dvk_service_wrapper
