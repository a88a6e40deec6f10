/*
 * Converts library ticks of 100 ns, counted from 1601, to UTC seconds since 1970 plus nanoseconds.
 * The system clock and the fallback for an event without a time yield the same form.
 */
#include "opcua_binding/date_time.hpp"

#include <open62541/types.h>

#include <chrono>

namespace opcua_binding {

namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr std::int64_t nanoseconds_per_tick = 100;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t unix_epoch_seconds = 11'644'473'600;

}  // namespace

DateTime date_time_now() noexcept {
    return DateTime{UA_DateTime_now()};
}

UtcDateTime date_time_to_utc(DateTime time) noexcept {
    std::int64_t seconds = time.ticks / ticks_per_second;
    std::int64_t rest = time.ticks % ticks_per_second;
    // Division truncates toward zero, so a negative remainder borrows one second: -1 tick gives
    // seconds -1 and rest 9,999,999, hence 999,999,900 nanoseconds.
    if (rest < 0) {
        rest += ticks_per_second;
        --seconds;
    }
    return UtcDateTime{seconds - unix_epoch_seconds,
                       static_cast<std::uint32_t>(rest * nanoseconds_per_tick)};
}

UtcDateTime utc_now() noexcept {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
    // Rounding down keeps the nanoseconds non-negative even before 1970.
    const auto whole = floor<seconds>(since_epoch);
    return UtcDateTime{whole.count(), static_cast<std::uint32_t>((since_epoch - whole).count())};
}

UtcDateTime take_event_field_value(EventField<std::optional<UtcDateTime>> field) noexcept {
    return field.value ? *field.value : utc_now();
}

}  // namespace opcua_binding
