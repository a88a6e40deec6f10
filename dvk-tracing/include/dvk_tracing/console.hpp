#pragma once

#include <memory>

#include "dvk_tracing/filter.hpp"
#include "dvk_tracing/subscriber.hpp"

namespace dvk_tracing {

// Writes every enabled event as one line to standard error through spdlog:
// time, level, spans, target, message and fields.
std::shared_ptr<Subscriber> make_stderr_subscriber(TargetFilter filter);

// Formats an event as one line without time stamp or line end.
std::string format_event_line(const Event& event);

}  // namespace dvk_tracing
