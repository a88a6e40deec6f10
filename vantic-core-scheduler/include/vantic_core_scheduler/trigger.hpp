#pragma once

// The trigger settings travel inside job requests, so the job core carries
// the type; the scheduler is what reads it.

#include "vantic_core_job/trigger.hpp"

namespace vantic_core_scheduler {

using vantic_core_job::IntervalSettings;
using vantic_core_job::period;
using vantic_core_job::TriggerType;

}  // namespace vantic_core_scheduler
