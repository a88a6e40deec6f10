#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

namespace dvk_runtime::detail {

// The queue of a bounded channel: first in, first out, never more than its
// bound. Its places grow with use, doubling from one up to the bound, and are
// kept: a mailbox that holds one message at a time costs one place, not the
// fixed block a std::deque takes for every channel.
//
// Every actor has one in its mailbox, so it is kept to three words: the
// places are bare storage (a value lives only in the places between the
// front and the back) and the counts are 32 bits wide; a bound beyond that
// is taken as the widest, which no queue can fill.
template <class T>
class Ring {
  public:
    explicit Ring(std::size_t bound) noexcept
        : bound_(static_cast<std::uint32_t>(
              std::min<std::size_t>(bound, std::numeric_limits<std::uint32_t>::max()))) {}
    Ring(Ring&& other) noexcept : bound_(other.bound_) { swap(other); }
    Ring& operator=(Ring&& other) noexcept {
        Ring taken(std::move(other));
        swap(taken);  // what this held ends with `taken`
        return *this;
    }
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() { clear(); }

    [[nodiscard]] bool empty() const noexcept { return count_ == 0; }
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    // The most values it holds: the channel's capacity.
    [[nodiscard]] std::size_t bound() const noexcept { return bound_; }
    // The places it has taken so far; for tests.
    [[nodiscard]] std::size_t places() const noexcept { return places_; }

    void push_back(T&& value) {
        assert(count_ < bound_);
        if (count_ == places_) {
            grow();
        }
        std::construct_at(slots_ + index(count_), std::move(value));
        ++count_;
    }

    [[nodiscard]] T& front() noexcept {
        assert(count_ > 0);
        return slots_[head_];
    }

    void pop_front() noexcept {
        assert(count_ > 0);
        std::destroy_at(slots_ + head_);
        head_ = index(1);
        --count_;
    }

    // Drops every value and gives the places back.
    void clear() noexcept {
        while (count_ > 0) {
            pop_front();
        }
        if (slots_ != nullptr) {
            std::allocator<T>().deallocate(std::exchange(slots_, nullptr), places_);
        }
        places_ = 0;
        head_ = 0;
    }

  private:
    void swap(Ring& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(places_, other.places_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
        std::swap(bound_, other.bound_);
    }

    // The place `offset` places behind the front.
    [[nodiscard]] std::uint32_t index(std::uint32_t offset) const noexcept {
        return static_cast<std::uint32_t>((std::size_t{head_} + offset) % places_);
    }

    void grow() {
        const auto places = static_cast<std::uint32_t>(
            std::min<std::size_t>(bound_, std::max<std::size_t>(1, std::size_t{places_} * 2)));
        assert(places > places_);
        T* grown = std::allocator<T>().allocate(places);
        // The old places end only once every value has moved: a move that
        // throws leaves each value in a place the queue still owns.
        std::uint32_t moved = 0;
        try {
            for (; moved < count_; ++moved) {
                std::construct_at(grown + moved, std::move(slots_[index(moved)]));
            }
        } catch (...) {
            std::destroy_n(grown, moved);
            std::allocator<T>().deallocate(grown, places);
            throw;
        }
        for (std::uint32_t i = 0; i < count_; ++i) {
            std::destroy_at(slots_ + index(i));
        }
        if (slots_ != nullptr) {
            std::allocator<T>().deallocate(slots_, places_);
        }
        slots_ = grown;
        places_ = places;
        head_ = 0;
    }

    T* slots_ = nullptr;
    std::uint32_t places_ = 0;
    std::uint32_t head_ = 0;
    std::uint32_t count_ = 0;
    std::uint32_t bound_;
};

}  // namespace dvk_runtime::detail
