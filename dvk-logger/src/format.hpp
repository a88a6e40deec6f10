#pragma once

// The line layout of the console and file outputs:
//
//     2024-05-01T10:20:30.123456Z  INFO ThreadId(01) on_create_job{job=7}: vantic_core_job: created
//     id=7
//
// time stamp (optional), level in five columns, thread id (optional), the
// spans from the outermost in, the target, then the message and the fields.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dvk_logger/filter.hpp"
#include "dvk_tracing/subscriber.hpp"

namespace dvk_logger::detail {

struct LineOptions {
    bool time = true;
    bool thread_id = false;
    bool colour = false;
};

// What the line shows of one event; `thread` is the small number of the
// thread it came from (see current_thread_number).
struct LineEvent {
    dvk_tracing::Level level;
    std::string_view target;
    std::string_view message;
    std::span<const dvk_tracing::Field> fields;
    SpanScope spans;
    std::chrono::system_clock::time_point time;
    std::uint64_t thread = 0;
};

// Appends the line of `event`, line end included, to `out`. A span of the
// scope appears when `span_level` admits it and, with a `span_filter` given,
// that filter lets it through.
void format_line(std::string& out, const LineOptions& options, const LineEvent& event,
                 dvk_tracing::LevelFilter span_level = dvk_tracing::LevelFilter::Trace,
                 const Filter* span_filter = nullptr);

// The time stamp of a line: 2024-05-01T10:20:30.123456Z.
void append_time(std::string& out, std::chrono::system_clock::time_point time);

// Numbers the threads in the order they first log, from 1, as the lines show them.
[[nodiscard]] std::uint64_t current_thread_number() noexcept;

// Colour support of an output, from the terminal state and the usual
// variables.
enum class ColourDepth : std::uint8_t { None, Basic, Ansi256, TrueColour };

using Environment = std::function<std::optional<std::string>(const char* name)>;
[[nodiscard]] Environment process_environment();

[[nodiscard]] ColourDepth colour_depth(bool is_terminal, const Environment& environment);

}  // namespace dvk_logger::detail
