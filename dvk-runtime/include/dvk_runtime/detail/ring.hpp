#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace dvk_runtime::detail {

// The queue of a bounded channel: first in, first out, never more than its
// bound. Its places grow with use, doubling from one up to the bound, and are
// kept: a mailbox that holds one message at a time costs one place, not the
// fixed block a std::deque takes for every channel.
template <class T>
class Ring {
  public:
    explicit Ring(std::size_t bound) : bound_(bound) {}

    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    // The most values it holds: the channel's capacity.
    [[nodiscard]] std::size_t bound() const noexcept { return bound_; }

    void push_back(T&& value) {
        if (count_ == slots_.size()) {
            grow();
        }
        slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
        ++count_;
    }

    [[nodiscard]] T& front() noexcept {
        assert(count_ > 0);
        return *slots_[head_];
    }

    void pop_front() noexcept {
        assert(count_ > 0);
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }

    // Drops every value and gives the places back.
    void clear() noexcept {
        std::vector<std::optional<T>> dropped;
        dropped.swap(slots_);
        head_ = 0;
        count_ = 0;
    }

  private:
    void grow() {
        const auto places = std::min(bound_, std::max<std::size_t>(1, slots_.size() * 2));
        assert(places > slots_.size());
        std::vector<std::optional<T>> grown(places);
        for (std::size_t i = 0; i < count_; ++i) {
            grown[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
        }
        slots_.swap(grown);
        head_ = 0;
    }

    std::size_t bound_;
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace dvk_runtime::detail
