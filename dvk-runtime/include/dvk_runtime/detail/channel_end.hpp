#pragma once

#include <memory>
#include <utility>

namespace dvk_runtime::detail {

// Owns one end of a channel: move-only, and tells the shared state that this
// end has gone (`Close`) when it is released.
template <class State, void (State::*Close)()>
class ChannelEnd {
  public:
    explicit ChannelEnd(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    ChannelEnd(ChannelEnd&&) noexcept = default;
    ChannelEnd& operator=(ChannelEnd&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ChannelEnd(const ChannelEnd&) = delete;
    ChannelEnd& operator=(const ChannelEnd&) = delete;
    ~ChannelEnd() { release(); }

    [[nodiscard]] const std::shared_ptr<State>& state() const noexcept { return state_; }
    State* operator->() const noexcept { return state_.get(); }
    explicit operator bool() const noexcept { return state_ != nullptr; }

    // Gives up the end without closing it; the caller finishes it itself.
    std::shared_ptr<State> take() noexcept { return std::move(state_); }

  private:
    void release() {
        if (state_) {
            (std::exchange(state_, nullptr).get()->*Close)();
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace dvk_runtime::detail
