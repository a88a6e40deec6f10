/*
 * Fills the registries from which the job manager's factory builds components: API sources and the
 * alarm source on one side, the OPC UA sink and the acknowledgement sink on the other. The first
 * registration that fails ends the function with its error, so a caller gets both registries
 * complete or none at all.
 */
#include "mevra_opcua_server/factory_registry.hpp"

#include <memory>

#include "dvk_common/try.hpp"
#include "vantic_sink_mevra/sink.hpp"
#include "vantic_sink_opcua/sink.hpp"
#include "vantic_source_mevra/sources.hpp"
#include "vantic_source_opcua/factory.hpp"

namespace mevra_opcua_server {

dvk_common::Result<ComponentRegistries, vantic_core_job::RegistryError> register_factories(
    const vantic_sink_opcua::ServerPoolHandle& server_pool,
    const mevra_api::SharedClientCache& cache,
    const dvk_actors::Handle<vantic_source_opcua::ClientPool>& client_pool) {
    ComponentRegistries registries;
    DVK_TRY(vantic_source_mevra::register_api_sources(registries.sources, cache));
    DVK_TRY(registries.sources.register_factory(
        vantic_source_opcua::OpcUaAlarmSourceFactory::make(client_pool)));
    DVK_TRY(registries.sinks.register_factory(
        std::make_unique<vantic_sink_opcua::OpcUaSinkFactory>(server_pool)));
    DVK_TRY(registries.sinks.register_factory(
        std::make_unique<vantic_sink_mevra::MevraApiAckSinkFactory>(cache)));
    return registries;
}

}  // namespace mevra_opcua_server
