#pragma once

// The one place that decides which component types the program's jobs can
// name: every factory, bound to the shared resource it needs.

#include "dvk_common/result.hpp"
#include "mevra_api/client.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/registry.hpp"
#include "vantic_sink_opcua/server_pool.hpp"

namespace mevra_opcua_server {

struct ComponentRegistries {
    vantic_core_job::Registry<vantic_core_job::Producer> sources;
    vantic_core_job::Registry<vantic_core_job::Consumer> sinks;
};

// The sources "tag_status_summary", "sensor_overview", "device_overview" and
// "group_overview", all on `cache`, and the sink "opcua_sink" on
// `server_pool`. The alarm source (with the client pool) and the
// acknowledgement sink (with `cache`) join here when their libraries land.
// The first name taken twice ends it with FactoryAlreadyRegistered and no
// registry.
[[nodiscard]] dvk_common::Result<ComponentRegistries, vantic_core_job::RegistryError>
register_factories(const vantic_sink_opcua::ServerPoolHandle& server_pool,
                   const mevra_api::SharedClientCache& cache);

}  // namespace mevra_opcua_server
