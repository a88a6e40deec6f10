#include "dvk_runtime/detail/ring.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace {

using dvk_runtime::detail::Ring;

// A value that counts the live copies of itself, so that a value the ring
// leaks or ends twice shows in the count (and to the address sanitizer).
struct Counted {
    Counted(int v, int& live) : value(v), alive(&live) { ++*alive; }
    Counted(Counted&& other) noexcept : value(other.value), alive(other.alive) { ++*alive; }
    Counted& operator=(Counted&&) = delete;
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
    ~Counted() { --*alive; }

    int value;
    int* alive;
};

TEST(Ring, GrowsByDoublingUpToItsBoundAndKeepsOrderAcrossWraps) {
    int live = 0;
    Ring<Counted> ring(6);
    EXPECT_EQ(ring.places(), 0U);  // an unused queue takes no places
    int next = 0;
    int expected = 0;
    std::vector<std::size_t> seen_places;
    // Uneven fills and drains, so that it grows while its front is not at
    // its first place.
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 1 + round % 4 && ring.size() < ring.bound(); ++i) {
            ring.push_back(Counted(next++, live));
            if (seen_places.empty() || seen_places.back() != ring.places()) {
                seen_places.push_back(ring.places());
            }
        }
        for (int i = 0; i < 1 + round % 3 && !ring.empty(); ++i) {
            EXPECT_EQ(ring.front().value, expected++);
            ring.pop_front();
        }
        EXPECT_EQ(live, static_cast<int>(ring.size()));
    }
    EXPECT_EQ(seen_places, (std::vector<std::size_t>{1, 2, 4, 6}));
    // A queue that has grown stays grown.
    while (!ring.empty()) {
        EXPECT_EQ(ring.front().value, expected++);
        ring.pop_front();
    }
    EXPECT_EQ(ring.places(), 6U);
    EXPECT_EQ(expected, next);
}

TEST(Ring, MovedAndClearedRingsEndEveryValueOnce) {
    int live = 0;
    {
        Ring<Counted> ring(4);
        for (int i = 0; i < 3; ++i) {
            ring.push_back(Counted(i, live));
        }
        ring.pop_front();
        ring.push_back(Counted(3, live));
        Ring<Counted> moved(std::move(ring));
        EXPECT_EQ(live, 3);
        EXPECT_EQ(moved.front().value, 1);
        Ring<Counted> other(4);
        other.push_back(Counted(9, live));
        other = std::move(moved);  // the value it held ends
        EXPECT_EQ(live, 3);
        EXPECT_EQ(other.size(), 3U);
        other.clear();
        EXPECT_EQ(live, 0);
        EXPECT_EQ(other.places(), 0U);
        other.push_back(Counted(5, live));  // usable again after a clear
        EXPECT_EQ(other.front().value, 5);
    }
    EXPECT_EQ(live, 0);  // the destructor ends what is still queued
}

}  // namespace
