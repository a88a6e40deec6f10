/*
 * Passes stop requests from a sender to a receiver through one shared, mutex-guarded state. A send
 * raises a counter and wakes the waiter; a receive waits for a non-zero counter and takes one off.
 * Once the receiver has released the state, sends return false.
 */
#include "dvk_service_wrapper/stop_channel.hpp"

#include <condition_variable>
#include <mutex>

namespace dvk_service_wrapper {

namespace detail {
struct StopChannelState {
    std::mutex mutex;
    std::condition_variable changed;
    // Stops sent but not yet received: two sends before a receive satisfy two receives.
    std::uint64_t queued = 0;
    bool receiver_alive = true;
};
}  // namespace detail

StopSender::StopSender(std::shared_ptr<detail::StopChannelState> state) noexcept
    : state_(std::move(state)) {}

bool StopSender::send() {
    if (!state_) {
        return false;
    }
    {
        const std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) {
            return false;
        }
        ++state_->queued;
    }
    state_->changed.notify_all();
    return true;
}

StopReceiver::StopReceiver(std::shared_ptr<detail::StopChannelState> state) noexcept
    : state_(std::move(state)) {}

StopReceiver& StopReceiver::operator=(StopReceiver&& other) noexcept {
    if (this != &other) {
        // The old channel must be marked dead before its pointer is overwritten, or its senders
        // would go on queuing for nobody.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

StopReceiver::~StopReceiver() {
    release();
}

void StopReceiver::release() noexcept {
    // The state may be freed with the last owner, so its lock is left first.
    const auto state = std::move(state_);
    if (state) {
        const std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
    }
}

bool StopReceiver::receive_for(std::chrono::milliseconds timeout) {
    if (!state_) {
        return false;
    }
    std::unique_lock lock(state_->mutex);
    // The predicate is checked before waiting, so a stop queued earlier returns at once; false
    // means the time ran out with none queued.
    if (!state_->changed.wait_for(lock, timeout, [&] { return state_->queued > 0; })) {
        return false;
    }
    --state_->queued;
    return true;
}

std::pair<StopSender, StopReceiver> make_stop_channel() {
    auto state = std::make_shared<detail::StopChannelState>();
    return {StopSender(state), StopReceiver(state)};
}

}  // namespace dvk_service_wrapper
