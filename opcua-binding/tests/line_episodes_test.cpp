#include "line_episodes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "dvk_tracing/capture.hpp"

namespace opcua_binding::detail {
namespace {

using namespace std::chrono_literals;
using Clock = LineEpisodes::Clock;

// What the episodes' ends told: the key and the number, in order.
struct Ends {
    std::vector<std::pair<std::string, std::uint64_t>> told;

    auto of(const std::string& key) {
        return [this, key] {
            return [this, key](std::uint64_t count) { told.emplace_back(key, count); };
        };
    }
};

// The first line of a key is told; the same again is counted, and extends
// the episode, until the quiet time has passed without one; the episode's
// end tells the number if there was more than the one told.
TEST(LineEpisodesTest, AnEpisodeIsToldAtOnceCountedAndEndedOnceQuiet) {
    LineEpisodes episodes(100ms, 16, "test");
    Ends ends;
    const Clock::time_point start{};
    EXPECT_TRUE(episodes.opens("a", start, ends.of("a")));
    EXPECT_FALSE(episodes.opens("a", start + 50ms, ends.of("a")));
    EXPECT_TRUE(episodes.opens("b", start + 60ms, ends.of("b")));
    episodes.end_quiet(start + 149ms);
    EXPECT_TRUE(ends.told.empty()) << "a's last line came 99 ms before";
    episodes.end_quiet(start + 150ms);
    episodes.end_quiet(start + 160ms);
    const std::vector<std::pair<std::string, std::uint64_t>> told = {{"a", 2}};
    EXPECT_EQ(ends.told, told) << "b had one line, which was told";
    EXPECT_TRUE(episodes.opens("a", start + 200ms, ends.of("a"))) << "a new episode";
    episodes.end_all();
    EXPECT_EQ(ends.told, told);
}

// Past the keys counted apart, the lines of any more are counted together,
// which is said once, at once, and ended with their number.
TEST(LineEpisodesTest, KeysPastTheMostAreCountedTogether) {
    const dvk_tracing::ScopedCapture capture;
    LineEpisodes episodes(1h, 2, "test");
    Ends ends;
    const Clock::time_point now{};
    const std::pair<const char*, bool> lines[] = {
        {"a", true}, {"b", true}, {"c", true}, {"d", false}, {"c", false}};
    for (const auto& [key, told] : lines) {
        SCOPED_TRACE(key);
        EXPECT_EQ(episodes.opens(key, now, ends.of(key)), told);
    }
    ASSERT_EQ(capture->events().size(), 1U);
    EXPECT_EQ(capture->events().front().level, dvk_tracing::Level::Warn);
    episodes.end_all();
    const auto events = capture->events();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events.back().message, "Episode of repeated lines counted together ended");
    EXPECT_EQ(events.back().fields.at("count"), "3");
    EXPECT_TRUE(ends.told.empty());
}

}  // namespace
}  // namespace opcua_binding::detail
