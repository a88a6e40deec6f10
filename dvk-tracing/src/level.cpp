/*
 * Maps levels and filters to their names, and filter names back to values. Parsing compares
 * against the text that to_string gives, so both directions share one spelling.
 */
#include "dvk_tracing/level.hpp"

namespace dvk_tracing {

std::string_view to_string(Level level) noexcept {
    switch (level) {
        case Level::Error:
            return "ERROR";
        case Level::Warn:
            return "WARN";
        case Level::Info:
            return "INFO";
        case Level::Debug:
            return "DEBUG";
        case Level::Trace:
            return "TRACE";
    }
    // Reached only for a number cast to Level that is no enumerator, such as 0.
    return "TRACE";
}

std::string_view to_string(LevelFilter filter) noexcept {
    switch (filter) {
        case LevelFilter::Off:
            return "off";
        case LevelFilter::Error:
            return "error";
        case LevelFilter::Warn:
            return "warn";
        case LevelFilter::Info:
            return "info";
        case LevelFilter::Debug:
            return "debug";
        case LevelFilter::Trace:
            return "trace";
    }
    // A value outside the enumerators reads as "off".
    return "off";
}

std::optional<LevelFilter> level_filter_from_name(std::string_view name) noexcept {
    for (auto filter : {LevelFilter::Off, LevelFilter::Error, LevelFilter::Warn, LevelFilter::Info,
                        LevelFilter::Debug, LevelFilter::Trace}) {
        // The match is exact and case-sensitive: "info" is found, "INFO" is not.
        if (to_string(filter) == name) {
            return filter;
        }
    }
    return std::nullopt;
}

}  // namespace dvk_tracing
