#pragma once

// The directive filter of the logging outputs:
//
//     info,mevra_api::client=debug,vantic_core_job[on_create_job{job_id=7}]=trace
//
// Directives are separated by commas. A directive is a level alone (the level
// of every target no other directive names), or a target (a module path
// prefix) with an optional span part in square brackets (a span name, field
// names with optional values in curly brackets), then an optional "=" and a
// level; without a level it lets everything through. Field values are plain
// texts compared with the recorded value's text.
//
// Directives without a span part decide by the event's own target: the one
// with the longest matching target wins, and of equal ones the later. A
// directive with a span part enables, at its level, every event inside a
// span it matches, whatever the event's target.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/result.hpp"
#include "dvk_tracing/level.hpp"
#include "dvk_tracing/subscriber.hpp"

namespace dvk_logger {

struct FilterError {
    std::string text;

    friend bool operator==(const FilterError&, const FilterError&) = default;
};
inline std::string to_string(const FilterError& error) {
    return error.text;
}

struct FieldMatch {
    std::string name;
    std::optional<std::string> value;  // none: the field only has to be there

    friend bool operator==(const FieldMatch&, const FieldMatch&) = default;
};

struct Directive {
    std::optional<std::string> target;
    std::optional<std::string> span;  // span name
    std::vector<FieldMatch> fields;
    dvk_tracing::LevelFilter level = dvk_tracing::LevelFilter::Trace;

    [[nodiscard]] bool is_dynamic() const noexcept { return span.has_value() || !fields.empty(); }
    friend bool operator==(const Directive&, const Directive&) = default;
};

using SpanScope = std::span<const std::shared_ptr<dvk_tracing::SpanData>>;

class Filter {
  public:
    Filter() = default;  // lets nothing through
    explicit Filter(std::vector<Directive> directives);

    // Whether an event of `level` and `target`, inside `scope`, passes.
    [[nodiscard]] bool enabled(dvk_tracing::Level level, std::string_view target,
                               SpanScope scope) const noexcept;
    // Whether a span passes: by its level and target, by a directive that
    // names it, or by a span around it.
    [[nodiscard]] bool span_enabled(const dvk_tracing::SpanData& span,
                                    SpanScope scope) const noexcept;
    // A quick check before the span names are known: never false for an
    // event or span that `enabled` or `span_enabled` would let through.
    [[nodiscard]] bool may_enable(dvk_tracing::Level level, std::string_view target) const noexcept;

    [[nodiscard]] dvk_tracing::LevelFilter max_level() const noexcept { return max_level_; }
    [[nodiscard]] bool has_span_directives() const noexcept { return !dynamic_.empty(); }
    // The directives that decide by target, most specific first.
    [[nodiscard]] const std::vector<Directive>& target_directives() const noexcept {
        return static_;
    }

  private:
    [[nodiscard]] std::optional<dvk_tracing::LevelFilter> span_level(
        const dvk_tracing::SpanData& span) const noexcept;

    std::vector<Directive> static_;   // most specific first
    std::vector<Directive> dynamic_;  // most specific first
    dvk_tracing::LevelFilter max_level_ = dvk_tracing::LevelFilter::Off;
};

// Reads a filter text; fails with the parser's message.
[[nodiscard]] dvk_common::Result<Filter, FilterError> parse_filter(std::string_view text);

// Reads a level as directives and level options spell it: a name in any
// letter case or a number 0-5 (0 is off).
[[nodiscard]] std::optional<dvk_tracing::LevelFilter> parse_level(std::string_view text) noexcept;

// The target of our HTTP client, which the program limits to errors so that
// request traces do not flood the log.
inline constexpr std::string_view kHttpClientTarget = "mevra_api::http";

// The filter text the program starts logging with: the configured filter, or
// "trace" without one, followed by the directive that limits the HTTP
// client's own events to errors.
[[nodiscard]] std::string with_http_client_directive(const std::optional<std::string>& configured);

// What the outputs use when no filter is given or the given one does not parse.
[[nodiscard]] Filter fallback_filter();

}  // namespace dvk_logger
