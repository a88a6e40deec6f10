#pragma once

// OPC UA time stamps and the UTC date-times they denote.

#include <compare>
#include <cstdint>
#include <optional>

#include "opcua_binding/strings.hpp"

namespace opcua_binding {

// The library's and OPC UA's time stamp: 100-nanosecond intervals since
// 1601-01-01 00:00:00 UTC.
struct DateTime {
    std::int64_t ticks = 0;
    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted <=>
    friend auto operator<=>(const DateTime&, const DateTime&) = default;
};

// A UTC date-time as seconds since 1970-01-01 00:00:00 UTC and the nanoseconds
// within that second; covers every DateTime.
struct UtcDateTime {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0 to 999 999 999
    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads a defaulted <=>
    friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};

// The library's current time.
[[nodiscard]] DateTime date_time_now() noexcept;

[[nodiscard]] UtcDateTime date_time_to_utc(DateTime time) noexcept;

// The current time of the system clock.
[[nodiscard]] UtcDateTime utc_now() noexcept;

// One field of a received event: its browse name and its value.
template <class T>
struct EventField {
    QualifiedName name;
    T value;
};

// The date-time the field holds, or the current time when it holds none; the
// field, with its name, is released.
[[nodiscard]] UtcDateTime take_event_field_value(
    EventField<std::optional<UtcDateTime>> field) noexcept;

}  // namespace opcua_binding
