#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dvk_tracing/level.hpp"

namespace dvk_tracing {

// Per-target levels: the directive with the longest target that is a module
// path prefix of the event's target decides; without one, `default_level`.
struct TargetFilter {
    struct Directive {
        std::string target;
        LevelFilter level;
    };

    LevelFilter default_level = LevelFilter::Trace;
    std::vector<Directive> directives;

    [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept;
    [[nodiscard]] LevelFilter max_level() const noexcept;
};

// Whether `prefix` names `target` or one of its parent modules.
[[nodiscard]] bool is_module_prefix(std::string_view prefix, std::string_view target) noexcept;

}  // namespace dvk_tracing
