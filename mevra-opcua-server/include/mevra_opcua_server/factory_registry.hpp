#pragma once

// The one place that decides which component types the program's jobs can
// name: every factory, bound to the shared resource it needs.

#include "dvk_actors.hpp"
#include "dvk_common/result.hpp"
#include "mevra_api/client.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/registry.hpp"
#include "vantic_sink_opcua/server_pool.hpp"
#include "vantic_source_opcua/client_pool.hpp"

namespace mevra_opcua_server {

struct ComponentRegistries {
    vantic_core_job::Registry<vantic_core_job::Producer> sources;
    vantic_core_job::Registry<vantic_core_job::Consumer> sinks;
};

// The sources "tag_status_summary", "sensor_overview", "device_overview" and
// "group_overview" and the sink "mevra_api_ack_sink", all on `cache`, the
// source "opcua_alarm_source" on `client_pool` and the sink "opcua_sink" on
// `server_pool`. The first name taken twice ends it with
// FactoryAlreadyRegistered and no registry.
[[nodiscard]] dvk_common::Result<ComponentRegistries, vantic_core_job::RegistryError>
register_factories(const vantic_sink_opcua::ServerPoolHandle& server_pool,
                   const mevra_api::SharedClientCache& cache,
                   const dvk_actors::Handle<vantic_source_opcua::ClientPool>& client_pool);

}  // namespace mevra_opcua_server
