#pragma once

// The logging configuration: console output, an optional file output, the
// OpenTelemetry export and an optional global filter. The settings tree holds
// it under the key `logging`; the service wrapper fills it in code. Reading,
// writing and the debug text live beside the settings readers.

#include <cstdint>
#include <optional>
#include <string>

#include "dvk_tracing/level.hpp"

namespace dvk_logger {

namespace console {
struct Config {
    dvk_tracing::LevelFilter level = dvk_tracing::LevelFilter::Off;
    bool without_time = false;

    friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace console

namespace file {
struct Config {
    dvk_tracing::LevelFilter level = dvk_tracing::LevelFilter::Info;
    std::string directory;
    std::uint64_t max_size = 10'000'000;
    std::uint64_t max_files_kept = 5;  // at least 1

    friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace file

namespace otel {
struct Config {
    bool enabled = false;

    friend bool operator==(const Config&, const Config&) = default;
};
}  // namespace otel

// Field order is the order of the written keys and of the debug text.
struct Config {
    console::Config console;
    std::optional<std::string> global_filter;
    std::optional<file::Config> file;
    otel::Config otel;

    friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace dvk_logger
