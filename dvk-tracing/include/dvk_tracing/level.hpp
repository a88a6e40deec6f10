#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dvk_tracing {

// Event and span levels, from least to most verbose.
enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// What an output lets through: its own level and every less verbose one.
enum class LevelFilter : std::uint8_t {
    Off = 0,
    Error = 1,
    Warn = 2,
    Info = 3,
    Debug = 4,
    Trace = 5
};

constexpr bool admits(LevelFilter filter, Level level) noexcept {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter);
}

constexpr LevelFilter to_filter(Level level) noexcept {
    return static_cast<LevelFilter>(static_cast<std::uint8_t>(level));
}

// Upper-case name as written in log lines: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view to_string(Level level) noexcept;

// Lower-case name: "off", "error", "warn", "info", "debug", "trace".
std::string_view to_string(LevelFilter filter) noexcept;

// Reads a lower-case level filter name; anything else gives nothing.
std::optional<LevelFilter> level_filter_from_name(std::string_view name) noexcept;

}  // namespace dvk_tracing
