#pragma once

// The device and group overview kinds: one monitored object read by its id,
// delivered as its name, its status index and its status name. The two kinds
// number these three fields differently:
//
//   device: 0 "name" String, 1 "status" UnsignedInteger, 2 "status_display" String
//   group:  0 "status" UnsignedInteger, 1 "status_display" String, 2 "name" String

#include <concepts>
#include <string_view>

#include "dvk_runtime/executor.hpp"
#include "mevra_api/client.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_source_mevra/config.hpp"
#include "vantic_source_mevra/source_type.hpp"

namespace vantic_source_mevra {

template <class Kind>
concept ObjectOverviewKind =
    std::same_as<Kind, DeviceOverviewSourceType> || std::same_as<Kind, GroupOverviewSourceType>;

// One request for the object; a failed one gives its MeasurementError.
template <ObjectOverviewKind Kind>
dvk_runtime::Task<vantic_core_job::MeasurementResult> acquire_data(Kind kind,
                                                                   mevra_api::V2Client client);

// The fixed description, once the object could be read (one request).
template <ObjectOverviewKind Kind>
dvk_runtime::Task<DescriptionResult> measurement_description(Kind kind, mevra_api::V2Client client);

// Always false: the description never changes after creation.
template <ObjectOverviewKind Kind>
bool take_description_changed(const Kind& /*kind*/) {
    return false;
}

template <>
struct SourceKind<DeviceOverviewSourceType>
    : PlainSourceKind<DeviceOverviewSourceType, &read_device_overview_config> {
    static constexpr SourceNames names{"device_overview", "DeviceOverviewSource",
                                       "vantic_source_mevra::device_overview",
                                       "DeviceOverviewSourceType"};
};

template <>
struct SourceKind<GroupOverviewSourceType>
    : PlainSourceKind<GroupOverviewSourceType, &read_group_overview_config> {
    static constexpr SourceNames names{"group_overview", "GroupOverviewSource",
                                       "vantic_source_mevra::group_overview",
                                       "GroupOverviewSourceType"};
};

}  // namespace vantic_source_mevra
