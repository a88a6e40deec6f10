#pragma once

// The job ids of the application. An object's job has the object's id on the
// Mevra server, a signed 32-bit number, so that the operator finds it in the
// logs. The other jobs take ids that no such number can reach: an
// acknowledgement job is its sensor's job id plus ten billion, the sensor
// status summary twenty billion, the tag status summaries thirty billion
// upwards. No object can therefore replace a special job, nor one special job
// another.

#include <cstdint>
#include <limits>

#include "vantic_core_job/ids.hpp"

namespace mevra_opcua_server {

inline constexpr std::int64_t ACKNOWLEDGE_JOB_ID_OFFSET = 10'000'000'000;
inline constexpr vantic_core_job::JobId SENSOR_SUMMARY_JOB_ID{20'000'000'000};
inline constexpr std::int64_t TAG_SUMMARY_FIRST_JOB_ID = 30'000'000'000;

// The job of an object, the acknowledgement job of a sensor.
[[nodiscard]] constexpr vantic_core_job::JobId object_job_id(std::int32_t mevra_id) noexcept {
    return vantic_core_job::JobId(mevra_id);
}
[[nodiscard]] constexpr vantic_core_job::JobId acknowledge_job_id(
    vantic_core_job::JobId object_job) noexcept {
    return vantic_core_job::JobId(object_job.value() + ACKNOWLEDGE_JOB_ID_OFFSET);
}
// The tag at `position` (from 0) of the configured list.
[[nodiscard]] constexpr vantic_core_job::JobId tag_summary_job_id(std::size_t position) noexcept {
    return vantic_core_job::JobId(TAG_SUMMARY_FIRST_JOB_ID + static_cast<std::int64_t>(position));
}

[[nodiscard]] constexpr bool is_object_job_id(vantic_core_job::JobId id) noexcept {
    return id.value() >= std::numeric_limits<std::int32_t>::min() &&
           id.value() <= std::numeric_limits<std::int32_t>::max();
}
[[nodiscard]] constexpr bool is_acknowledge_job_id(vantic_core_job::JobId id) noexcept {
    return is_object_job_id(vantic_core_job::JobId(id.value() - ACKNOWLEDGE_JOB_ID_OFFSET));
}
// The summary jobs, which the tag check never deletes.
[[nodiscard]] constexpr bool is_summary_job_id(vantic_core_job::JobId id) noexcept {
    return id == SENSOR_SUMMARY_JOB_ID || id.value() >= TAG_SUMMARY_FIRST_JOB_ID;
}

}  // namespace mevra_opcua_server
