#include "mevra_opcua_server/factory_registry.hpp"

#include "dvk_common/try.hpp"
#include "vantic_sink_opcua/sink.hpp"
#include "vantic_source_mevra/sources.hpp"

namespace mevra_opcua_server {

dvk_common::Result<ComponentRegistries, vantic_core_job::RegistryError> register_factories(
    const vantic_sink_opcua::ServerPoolHandle& server_pool,
    const mevra_api::SharedClientCache& cache) {
    ComponentRegistries registries;
    DVK_TRY(vantic_source_mevra::register_api_sources(registries.sources, cache));
    // The alarm source joins here (sources), in the order opcua_alarm_source,
    // then the sinks opcua_sink and mevra_api_ack_sink.
    DVK_TRY(registries.sinks.register_factory(
        std::make_unique<vantic_sink_opcua::OpcUaSinkFactory>(server_pool)));
    return registries;
}

}  // namespace mevra_opcua_server
