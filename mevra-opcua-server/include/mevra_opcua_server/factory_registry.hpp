#pragma once

// The one place that decides which component types the program's jobs can
// name: every factory, bound to the shared resource it needs.

#include "dvk_common/result.hpp"
#include "mevra_api/client.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/registry.hpp"

namespace mevra_opcua_server {

struct ComponentRegistries {
    vantic_core_job::Registry<vantic_core_job::Producer> sources;
    vantic_core_job::Registry<vantic_core_job::Consumer> sinks;
};

// The sources "tag_status_summary", "sensor_overview", "device_overview" and
// "group_overview" and the sink "mevra_api_ack_sink", all on `cache`. The
// OPC UA sink (with the server pool) and the alarm source (with the client
// pool) join here as parameters when their libraries land. The first name
// taken twice ends it with FactoryAlreadyRegistered and no registry.
[[nodiscard]] dvk_common::Result<ComponentRegistries, vantic_core_job::RegistryError>
register_factories(const mevra_api::SharedClientCache& cache);

}  // namespace mevra_opcua_server
