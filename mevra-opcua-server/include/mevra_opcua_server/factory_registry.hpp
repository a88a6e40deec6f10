#pragma once

// The one place that decides which component types the program's jobs can
// name: every factory, bound to the shared resource it needs.

#include "dvk_actors.hpp"
#include "dvk_common/result.hpp"
#include "mevra_api/client.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/registry.hpp"
#include "vantic_source_opcua/client_pool.hpp"

namespace mevra_opcua_server {

struct ComponentRegistries {
    vantic_core_job::Registry<vantic_core_job::Producer> sources;
    vantic_core_job::Registry<vantic_core_job::Consumer> sinks;
};

// The sources "tag_status_summary", "sensor_overview", "device_overview" and
// "group_overview", all on `cache`, and "opcua_alarm_source" on `client_pool`.
// The OPC UA sink (with the server pool) and the acknowledgement sink (with
// `cache`) join here as parameters when their libraries land. The first name
// taken twice ends it with FactoryAlreadyRegistered and no registry.
[[nodiscard]] dvk_common::Result<ComponentRegistries, vantic_core_job::RegistryError>
register_factories(const mevra_api::SharedClientCache& cache,
                   const dvk_actors::Handle<vantic_source_opcua::ClientPool>& client_pool);

}  // namespace mevra_opcua_server
