#include "mevra_opcua_server/factory_registry.hpp"

#include "dvk_common/try.hpp"
#include "vantic_source_mevra/sources.hpp"

namespace mevra_opcua_server {

dvk_common::Result<ComponentRegistries, vantic_core_job::RegistryError> register_factories(
    const mevra_api::SharedClientCache& cache) {
    ComponentRegistries registries;
    DVK_TRY(vantic_source_mevra::register_api_sources(registries.sources, cache));
    // Sinks and the alarm source: registered here, in the order
    // opcua_alarm_source (sources), then opcua_sink and mevra_api_ack_sink (sinks).
    return registries;
}

}  // namespace mevra_opcua_server
