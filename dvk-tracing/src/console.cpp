/*
 * Renders events as single text lines and hands them to an spdlog logger on standard error.
 * on_event passes the finished line to the logger, whose pattern only puts a time stamp in front;
 * level, spans, target and fields are already part of the line. Levels and targets are judged by
 * the TargetFilter in `enabled`, not by spdlog.
 */
#include "dvk_tracing/console.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "dvk_common/text.hpp"

namespace dvk_tracing {
namespace {

void append_fields(std::string& out, std::span<const Field> fields) {
    bool first = true;
    for (const auto& field : fields) {
        if (!first) {
            out += ' ';
        }
        first = false;
        out += field.name;
        out += '=';
        // Only texts are quoted, which keeps the text "3" distinct from the number 3.
        if (const auto* text = std::get_if<std::string>(&field.value)) {
            dvk_common::append_debug_quoted(out, *text);
        } else {
            out += to_string(field.value);
        }
    }
}

class StderrSubscriber final : public Subscriber {
  public:
    explicit StderrSubscriber(TargetFilter filter)
        : filter_(std::move(filter)),
          logger_("dvk", std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
        // The literal Z in the pattern is true only because the time is taken as UTC.
        logger_.set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
        logger_.set_level(spdlog::level::trace);
    }

    [[nodiscard]] LevelFilter max_level() const noexcept override { return filter_.max_level(); }
    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept override {
        return filter_.enabled(level, target);
    }
    void on_event(const Event& event) override {
        // Every event goes out at info: the pattern prints no level, and the logger lets info
        // through.
        logger_.log(spdlog::level::info, format_event_line(event));
    }

  private:
    TargetFilter filter_;
    spdlog::logger logger_;
};

}  // namespace

std::string format_event_line(const Event& event) {
    std::string line = fmt::format("{:>5} ", to_string(event.level));
    for (const auto& span : event.spans) {
        line += span->name;
        if (!span->fields.empty()) {
            line += '{';
            append_fields(line, span->fields);
            line += '}';
        }
        // Spans are joined by colons without blanks, as in outer{job_id=3}:on_trigger: before the
        // target.
        line += ':';
    }
    if (!event.spans.empty()) {
        line += ' ';
    }
    line += event.target;
    line += ": ";
    line += event.message;
    if (!event.fields.empty()) {
        line += ' ';
        append_fields(line, event.fields);
    }
    return line;
}

std::shared_ptr<Subscriber> make_stderr_subscriber(TargetFilter filter) {
    return std::make_shared<StderrSubscriber>(std::move(filter));
}

}  // namespace dvk_tracing
