/*
 * Makes alarm sources that share one client pool: the factory keeps the pool's handle and gives it
 * to each source it creates.
 */
#include "vantic_source_opcua/factory.hpp"

#include "dvk_common/debug.hpp"

namespace vantic_source_opcua {

std::unique_ptr<vantic_core_job::ComponentFactory<vantic_core_job::Producer>>
OpcUaAlarmSourceFactory::make(dvk_actors::Handle<ClientPool> pool) {
    return std::make_unique<OpcUaAlarmSourceFactory>(std::move(pool));
}

std::string OpcUaAlarmSourceFactory::debug_string() const {
    return dvk_common::DebugStruct("OpcUaAlarmSourceFactory")
        .field("pool", to_debug_string(pool_))
        .finish();
}

// The configuration goes on as unparsed text, so any complaint about it comes from
// create_alarm_source through the returned result.
dvk_runtime::Task<
    dvk_common::Result<std::shared_ptr<vantic_core_job::Producer>, vantic_core_job::ComponentError>>
OpcUaAlarmSourceFactory::create(std::string config, vantic_core_job::FqComponentId id) const {
    return create_alarm_source(std::move(config), std::move(id), pool_, connection_wait_);
}

}  // namespace vantic_source_opcua
