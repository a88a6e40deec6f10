/*
 * Decides by the longest matching module prefix whether a level passes for a target.
 */
#include "dvk_tracing/filter.hpp"

#include <algorithm>

namespace dvk_tracing {

bool is_module_prefix(std::string_view prefix, std::string_view target) noexcept {
    if (!target.starts_with(prefix)) {
        return false;
    }
    // With prefix "hyper", target "hyperlink" leaves "link", which is no module boundary, while
    // "hyper::http" leaves "::http" and matches.
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

bool TargetFilter::enabled(Level level, std::string_view target) const noexcept {
    const Directive* best = nullptr;
    for (const auto& directive : directives) {
        // Strictly longer, so of two directives with the same target the first one decides.
        if (is_module_prefix(directive.target, target) &&
            (best == nullptr || directive.target.size() > best->target.size())) {
            best = &directive;
        }
    }
    return admits(best != nullptr ? best->level : default_level, level);
}

LevelFilter TargetFilter::max_level() const noexcept {
    LevelFilter max = default_level;
    for (const auto& directive : directives) {
        // Directives can raise the result above the default but not lower it.
        max = std::max(max, directive.level);
    }
    return max;
}

}  // namespace dvk_tracing
