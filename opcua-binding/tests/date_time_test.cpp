/*
 * Checks the conversion of 100-nanosecond ticks counted from 1601 into seconds since 1970 plus
 * nanoseconds, then the two sources of current time, then the fallback for an event field without
 * a time. Clock readings are bracketed between two others, since no exact value can be expected.
 */
#include "opcua_binding/date_time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace opcua_binding {
namespace {

using namespace std::chrono;

// `nanoseconds` counts forward from the whole second, so a moment before a day's start needs a
// negative `time_of_day`.
UtcDateTime utc(sys_days day, seconds time_of_day = {}, std::uint32_t nanoseconds = 0) {
    return UtcDateTime{(day.time_since_epoch() + time_of_day).count(), nanoseconds};
}

TEST(DateTimeTest, DateTimesDenoteUtcDateTimes) {
    constexpr std::int64_t per_second = 10'000'000;
    const auto since_1601 =
        sys_days{2024y / January / 17} + 21h + 20min - sys_days{1601y / January / 1};
    const std::int64_t to_2024 = duration_cast<seconds>(since_1601).count() * per_second;
    struct Row {
        std::int64_t ticks;
        UtcDateTime expected;
    };
    // The smallest tick count is -922337203685.4775808 s: rounding down takes one more second and
    // leaves 0.5224192 s, or 522'419'200 ns.
    const Row rows[] = {
        {0, utc(sys_days{1601y / January / 1})},
        {116444736000000000, utc(sys_days{1970y / January / 1})},
        {to_2024, utc(sys_days{2024y / January / 17}, 21h + 20min)},
        {116444736000000001, utc(sys_days{1970y / January / 1}, {}, 100)},
        // Before 1601 the rest of the second stays non-negative.
        {-1, utc(sys_days{1601y / January / 1}, -1s, 999'999'900)},
        {std::numeric_limits<std::int64_t>::min(),
         UtcDateTime{-922337203685 - 11644473600 - 1, 522'419'200}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ticks);
        EXPECT_EQ(date_time_to_utc(DateTime{row.ticks}), row.expected);
    }
}

TEST(DateTimeTest, NowIsTheSameMomentForTheLibraryAndTheSystemClock) {
    const UtcDateTime before = utc_now();
    const UtcDateTime library = date_time_to_utc(date_time_now());
    const UtcDateTime after = utc_now();
    // Only seconds are compared: ticks drop anything below 100 ns, so the library's time could
    // fall just under `before`.
    EXPECT_LE(before.seconds, library.seconds);
    EXPECT_LE(library.seconds, after.seconds);
}

TEST(DateTimeTest, EventFieldGivesItsTimeOrNow) {
    const UtcDateTime given{1705526400, 5};
    // 5 ns is finer than a tick, so a detour through `DateTime` would lose it.
    EXPECT_EQ(take_event_field_value({qualified_name_ns0("Time").value(), given}), given);

    const UtcDateTime before = utc_now();
    const UtcDateTime taken =
        take_event_field_value({qualified_name_ns0("Time").value(), std::nullopt});
    EXPECT_LE(before, taken);
    EXPECT_LE(taken, utc_now());
}

}  // namespace
}  // namespace opcua_binding
