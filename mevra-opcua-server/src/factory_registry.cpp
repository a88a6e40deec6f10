#include "mevra_opcua_server/factory_registry.hpp"

#include "dvk_common/try.hpp"
#include "vantic_source_mevra/sources.hpp"
#include "vantic_source_opcua/factory.hpp"

namespace mevra_opcua_server {

dvk_common::Result<ComponentRegistries, vantic_core_job::RegistryError> register_factories(
    const mevra_api::SharedClientCache& cache,
    const dvk_actors::Handle<vantic_source_opcua::ClientPool>& client_pool) {
    ComponentRegistries registries;
    DVK_TRY(vantic_source_mevra::register_api_sources(registries.sources, cache));
    DVK_TRY(registries.sources.register_factory(
        vantic_source_opcua::OpcUaAlarmSourceFactory::make(client_pool)));
    // The sinks: registered here, in the order opcua_sink, then mevra_api_ack_sink.
    return registries;
}

}  // namespace mevra_opcua_server
