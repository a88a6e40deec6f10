#pragma once

// The alarm source: the actor behind one "opcua_alarm_source" component. Its
// safe client forwards every event of the condition source node into its
// mailbox; it turns each one into a data point and hands that to every
// registered consumer, one after the other. It fetches nothing itself.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/duration.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_source_opcua/config.hpp"
#include "vantic_source_opcua/error.hpp"
#include "vantic_source_opcua/messages.hpp"

namespace vantic_source_opcua {

class OpcUaAlarmSource {
  public:
    static constexpr std::string_view actor_name = "OpcUaAlarmSource";
    static constexpr std::string_view module_path = "vantic_source_opcua";
    using Messages = dvk_actors::Messages<RegisterMsg, AcquiredDataMsg>;
    using Context = dvk_actors::ActorContext<OpcUaAlarmSource>;

    // `client`: the safe client the pool handed out, named when it is given back.
    OpcUaAlarmSource(vantic_core_job::FqComponentId id, OpcUaAlarmSourceConfig config,
                     dvk_actors::Handle<ClientPool> client_pool, dvk_actors::ActorId client);

    // Sends the initial description, then keeps the consumer.
    dvk_runtime::Task<RegisterMsg::Result> handle(RegisterMsg msg, Context& ctx);
    // One data point per item, shared by all consumers. A consumer that cannot
    // take it is dropped from the list with one ERROR.
    dvk_runtime::Task<AcquiredDataMsg::Result> handle(AcquiredDataMsg msg, Context& ctx);
    // Gives the client back to the pool.
    dvk_runtime::Task<void> on_stop(Context& ctx);

    [[nodiscard]] const vantic_core_job::FqComponentId& id() const noexcept { return id_; }
    [[nodiscard]] const std::vector<vantic_core_job::ConsumerHandleObject>& consumers()
        const noexcept {
        return consumers_;
    }
    [[nodiscard]] const OpcUaAlarmSourceConfig& config() const noexcept { return config_; }
    [[nodiscard]] const std::optional<dvk_actors::Handle<ClientPool>>& client_pool()
        const noexcept {
        return client_pool_;
    }

  private:
    vantic_core_job::FqComponentId id_;
    std::vector<vantic_core_job::ConsumerHandleObject> consumers_;
    OpcUaAlarmSourceConfig config_;
    std::optional<dvk_actors::Handle<ClientPool>> client_pool_;  // taken by the stop
    dvk_actors::ActorId client_;
    // The condition's acknowledged state as its last event showed it, so
    // that only the event that acknowledges it is delivered as an
    // acknowledgement.
    bool acknowledged_ = false;
};

// OpcUaAlarmSource { id: .., consumers: [..], config: .., client_pool: Handle { .. } }.
[[nodiscard]] std::string to_debug_string(const OpcUaAlarmSource& source);

// The source as the job core holds it: trigger keeps the default
// (TriggerNotSupported), since the source delivers when events arrive.
class OpcUaAlarmSourceHandle final
    : public vantic_core_job::HandleComponent<OpcUaAlarmSource, vantic_core_job::Producer> {
  public:
    using HandleComponent::HandleComponent;

    // Succeeds once queued; whether the consumer is kept is not reported.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    register_consumer(vantic_core_job::ConsumerHandleObject consumer) const override;
    // OpcUaAlarmSourceHandle(Handle { id: ActorId("OpcUaAlarmSource0"), state: Running }).
    [[nodiscard]] std::string debug_string() const override;
};

// How long a new source waits for its client's connection.
inline constexpr dvk_runtime::Duration default_connection_wait =
    dvk_runtime::Duration::from_secs(1);

// Builds the state of a source whose actor `self` is prepared but not
// running: the pool's client for the configuration, the wait for its
// connection and the subscription that delivers into `self`. After the pool
// handed a client out, a failure gives it back.
[[nodiscard]] dvk_runtime::Task<dvk_common::Result<OpcUaAlarmSource, OpcUaAlarmSourceError>>
new_alarm_source(vantic_core_job::FqComponentId id, OpcUaAlarmSourceConfig config,
                 dvk_actors::Handle<ClientPool> client_pool,
                 dvk_actors::Handle<OpcUaAlarmSource> self,
                 dvk_runtime::Duration connection_wait = default_connection_wait);

// The whole creation of one source from its configuration text; every
// failure is ConfigurationInvalidErr with its cause: the YAML reader's error
// (then no actor number is used), or the OpcUaAlarmSourceError of building it.
[[nodiscard]] dvk_runtime::Task<
    dvk_common::Result<std::shared_ptr<vantic_core_job::Producer>, vantic_core_job::ComponentError>>
create_alarm_source(std::string config, vantic_core_job::FqComponentId id,
                    dvk_actors::Handle<ClientPool> client_pool,
                    dvk_runtime::Duration connection_wait = default_connection_wait);

}  // namespace vantic_source_opcua

// The three actors' messages carry each other's handles, so whoever names
// one of them gets the other two complete as well.
#include "vantic_source_opcua/client_pool.hpp"  // IWYU pragma: export
#include "vantic_source_opcua/safe_client.hpp"  // IWYU pragma: export
