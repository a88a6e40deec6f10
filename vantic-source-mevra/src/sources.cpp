/*
 * Instantiates the source templates for each kind in the kinds macro and registers one factory per
 * kind, all of them given the same client cache.
 */
#include "vantic_source_mevra/sources.hpp"

#include "generic_source_members.hpp"

namespace vantic_source_mevra {

#define VANTIC_SOURCE_MEVRA_DEFINE(Kind)  \
    template class GenericSource<Kind>;   \
    template class ApiSourceHandle<Kind>; \
    template class ApiSourceFactory<Kind>;
// The macro covers the instantiations only; a further kind also needs its own call in
// register_api_sources.
VANTIC_SOURCE_MEVRA_KINDS(VANTIC_SOURCE_MEVRA_DEFINE)
#undef VANTIC_SOURCE_MEVRA_DEFINE

namespace {

template <class Kind>
dvk_common::Result<void, vantic_core_job::RegistryError> register_kind(
    vantic_core_job::Registry<vantic_core_job::Producer>& registry,
    const mevra_api::SharedClientCache& cache) {
    return registry.register_factory(std::make_unique<ApiSourceFactory<Kind>>(cache));
}

}  // namespace

dvk_common::Result<void, vantic_core_job::RegistryError> register_api_sources(
    vantic_core_job::Registry<vantic_core_job::Producer>& registry,
    const mevra_api::SharedClientCache& cache) {
    // and_then runs the next step only after a success, so the first error is returned and later
    // kinds stay unregistered. Kinds registered before it are not taken back here.
    return register_kind<DeviceOverviewSourceType>(registry, cache)
        .and_then([&] { return register_kind<GroupOverviewSourceType>(registry, cache); })
        .and_then([&] { return register_kind<SensorOverviewSourceType>(registry, cache); })
        .and_then([&] { return register_kind<TagStatusSummarySourceType>(registry, cache); });
}

}  // namespace vantic_source_mevra
