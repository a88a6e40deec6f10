#pragma once

// The four source component types and their factories.
//
//   mevra_api::SharedClientCache cache;  // the program's one cache
//   vantic_core_job::Registry<vantic_core_job::Producer> sources;
//   auto registered = vantic_source_mevra::register_api_sources(sources, cache);

#include "dvk_common/result.hpp"
#include "mevra_api/client.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/registry.hpp"
#include "vantic_source_mevra/config.hpp"
#include "vantic_source_mevra/generic_source.hpp"
#include "vantic_source_mevra/object_overview.hpp"
#include "vantic_source_mevra/sensor_overview.hpp"
#include "vantic_source_mevra/tag_status_summary.hpp"

namespace vantic_source_mevra {

using DeviceOverviewSource = GenericSource<DeviceOverviewSourceType>;
using GroupOverviewSource = GenericSource<GroupOverviewSourceType>;
using SensorOverviewSource = GenericSource<SensorOverviewSourceType>;
using TagStatusSummarySource = GenericSource<TagStatusSummarySourceType>;

// Registers the factories of "device_overview", "group_overview",
// "sensor_overview" and "tag_status_summary", all with `cache`; the first
// name already taken ends it with FactoryAlreadyRegistered.
dvk_common::Result<void, vantic_core_job::RegistryError> register_api_sources(
    vantic_core_job::Registry<vantic_core_job::Producer>& registry,
    const mevra_api::SharedClientCache& cache);

#define VANTIC_SOURCE_MEVRA_KINDS(X) \
    X(DeviceOverviewSourceType)      \
    X(GroupOverviewSourceType) X(SensorOverviewSourceType) X(TagStatusSummarySourceType)
#define VANTIC_SOURCE_MEVRA_DECLARE(Kind)        \
    extern template class GenericSource<Kind>;   \
    extern template class ApiSourceHandle<Kind>; \
    extern template class ApiSourceFactory<Kind>;
VANTIC_SOURCE_MEVRA_KINDS(VANTIC_SOURCE_MEVRA_DECLARE)
#undef VANTIC_SOURCE_MEVRA_DECLARE

}  // namespace vantic_source_mevra
