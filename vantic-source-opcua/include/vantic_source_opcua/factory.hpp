#pragma once

// The factory of the source component type "opcua_alarm_source".

#include <memory>
#include <string>
#include <string_view>

#include "dvk_actors.hpp"
#include "dvk_runtime/duration.hpp"
#include "vantic_core_job/registry.hpp"
#include "vantic_source_opcua/client_pool.hpp"
#include "vantic_source_opcua/source.hpp"

namespace vantic_source_opcua {

inline constexpr std::string_view opcua_alarm_source_type = "opcua_alarm_source";

class OpcUaAlarmSourceFactory final
    : public vantic_core_job::ComponentFactory<vantic_core_job::Producer> {
  public:
    // `connection_wait`: how long a new source waits for its connection.
    explicit OpcUaAlarmSourceFactory(
        dvk_actors::Handle<ClientPool> pool,
        dvk_runtime::Duration connection_wait = default_connection_wait)
        : pool_(std::move(pool)), connection_wait_(connection_wait) {}

    // The factory as the registry takes it.
    [[nodiscard]] static std::unique_ptr<
        vantic_core_job::ComponentFactory<vantic_core_job::Producer>>
    make(dvk_actors::Handle<ClientPool> pool);

    // OpcUaAlarmSourceFactory { pool: Handle { id: ActorId("ClientPool0"), state: Running } }.
    [[nodiscard]] std::string debug_string() const override;
    [[nodiscard]] std::string_view component_type() const override {
        return opcua_alarm_source_type;
    }
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<std::shared_ptr<vantic_core_job::Producer>,
                                                       vantic_core_job::ComponentError>>
    create(std::string config, vantic_core_job::FqComponentId id) const override;

  private:
    dvk_actors::Handle<ClientPool> pool_;
    dvk_runtime::Duration connection_wait_;
};

}  // namespace vantic_source_opcua
