/*
 * Turns an API error into a measurement's error: no message text means a timeout, any other error
 * keeps its text.
 */
#include "vantic_source_mevra/acquisition.hpp"

#include "mevra_api/client.hpp"

namespace vantic_source_mevra {

vantic_core_job::MeasurementError error_message_unless_timeout(const mevra_api::ApiError& error) {
    auto text = mevra_api::error_message_unless_timeout(error);
    if (!text) {
        return vantic_core_job::MeasurementError::timeout();
    }
    return vantic_core_job::MeasurementError::other(std::move(*text));
}

}  // namespace vantic_source_mevra
