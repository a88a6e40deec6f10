#pragma once

// What every source kind makes of a failed read of the Mevra API.

#include "mevra_api/error.hpp"
#include "vantic_core_job/records.hpp"

namespace vantic_source_mevra {

// Timeout when the request timed out or was answered with HTTP 408, else
// Other with the error's display text. Call it qualified: mevra_api has a
// function of the same name that ADL also finds.
vantic_core_job::MeasurementError error_message_unless_timeout(const mevra_api::ApiError& error);

}  // namespace vantic_source_mevra
