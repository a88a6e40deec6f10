#pragma once

// The tag status summary kind: all sensors that carry at least one of the
// configured tags, counted by status, with the ids of the sensors in the four
// problem states joined into texts. The fields never change:
//
//   1 "sensors_down", 2 "sensors_down_acknowledged", 3 "sensors_down_partial",
//   4 "sensors_warning" (String); 5 "total" to 21 "warning" (UnsignedInteger),
//   the counters of mevra_api::SensorStatusSummary in its order.

#include <string>
#include <string_view>

#include "dvk_runtime/executor.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/records.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_source_mevra/config.hpp"
#include "vantic_source_mevra/source_type.hpp"

namespace vantic_source_mevra {

// One acquisition before conversion.
struct TagStatusSummary {
    std::string sensors_down;
    std::string sensors_down_acknowledged;
    std::string sensors_down_partial;
    std::string sensors_warning;
    mevra_api::SensorStatusSummary status_summary;

    friend bool operator==(const TagStatusSummary&, const TagStatusSummary&) = default;
};

// TagStatusSummary { sensors_down: "12|34", ..., status_summary: SensorStatusSummary { .. } }.
std::string to_debug_string(const TagStatusSummary& summary);

// Counts the sensors in list order. Sensors in a summed-info state count only
// in `total` (with a DEBUG event each); the ids of the problem states are
// joined with `separator` between neighbours.
TagStatusSummary summarise_sensors(const std::vector<mevra_api::SensorOverview>& sensors,
                                   std::string_view separator);

// The 17 counters under field ids 0 to 16, in the record's order.
vantic_core_job::Measurement status_summary_values(const mevra_api::SensorStatusSummary& summary);
vantic_core_job::MeasurementDescription status_summary_description();

vantic_core_job::Measurement tag_status_summary_values(const TagStatusSummary& summary);
// The same for every summary.
vantic_core_job::MeasurementDescription tag_status_summary_description(
    const TagStatusSummary& summary);

// Lists the tagged sensors page by page, reads each sensor's channel data,
// and counts them; any failed request fails the whole acquisition.
dvk_runtime::Task<vantic_core_job::MeasurementResult> acquire_data(TagStatusSummarySourceType kind,
                                                                   mevra_api::V2Client client);
// The fixed description; no request, never fails.
dvk_runtime::Task<DescriptionResult> measurement_description(TagStatusSummarySourceType kind,
                                                             mevra_api::V2Client client);
// Always false.
bool take_description_changed(const TagStatusSummarySourceType& kind);

template <>
struct SourceKind<TagStatusSummarySourceType>
    : PlainSourceKind<TagStatusSummarySourceType, &read_tag_status_summary_config> {
    static constexpr SourceNames names{"tag_status_summary", "TagStatusSummarySource",
                                       "vantic_source_mevra::tag_status_summary",
                                       "TagStatusSummarySourceType"};
};

}  // namespace vantic_source_mevra
