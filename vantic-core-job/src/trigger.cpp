/*
 * Translates a trigger into a duration and a debug text by switching on its kind; the settings are
 * read only for Interval.
 */
#include "vantic_core_job/trigger.hpp"

#include <fmt/format.h>

namespace vantic_core_job {

std::string to_debug_string(const IntervalSettings& settings) {
    // Doubled braces print as single ones: 500 gives "IntervalSettings { milliseconds: 500 }".
    return fmt::format("IntervalSettings {{ milliseconds: {} }}", settings.milliseconds);
}

// An interval of 0 gives the same zero as a single shot, so the period alone does not identify the
// kind.
dvk_runtime::Duration period(const TriggerType& trigger) {
    switch (trigger.kind()) {
        case TriggerType::Kind::Interval:
            return dvk_runtime::Duration::from_millis(trigger.settings().milliseconds);
        case TriggerType::Kind::SingleShot:
            return dvk_runtime::Duration::zero();
        case TriggerType::Kind::Async:
            return dvk_runtime::Duration::max();
    }
    return dvk_runtime::Duration::zero();
}

std::string to_debug_string(const TriggerType& trigger) {
    switch (trigger.kind()) {
        case TriggerType::Kind::Interval:
            return "Interval(" + to_debug_string(trigger.settings()) + ")";
        case TriggerType::Kind::SingleShot:
            return "SingleShot";
        case TriggerType::Kind::Async:
            return "Async";
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const TriggerType& trigger) {
    return out << to_debug_string(trigger);
}

}  // namespace vantic_core_job
