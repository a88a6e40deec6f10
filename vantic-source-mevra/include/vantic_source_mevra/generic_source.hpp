#pragma once

// The frame every source kind runs in: the factory that reads a source's
// configuration and starts its actor, the actor that registers consumers and
// takes triggers, the acquisition task beside it, and the handle through
// which the job core sees the source as a Producer.
//
// A trigger starts one acquisition as a task of its own; while it runs the
// source refuses further triggers and holds a requested stop back. The
// acquisition's data point comes back to the actor as a message, so only the
// actor ever talks to the consumers, one after another. One AcquisitionHold
// per acquisition ends that period, also when the task ends by an exception.
//
// The member functions are compiled once per kind in the library (see
// sources.hpp); include that header rather than this one.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "dvk_tracing.hpp"
#include "mevra_api/client.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_core_job/registry.hpp"
#include "vantic_source_mevra/acquisition_hold.hpp"
#include "vantic_source_mevra/source_type.hpp"

namespace vantic_source_mevra {

// Starts an acquisition, or says why none was started.
struct SourceTriggerMessage
    : dvk_actors::Ask<dvk_common::Result<void, vantic_core_job::ProducerError>> {};

// Adds a consumer once it has taken the current data description.
struct RegisterMessage : dvk_actors::Tell<dvk_common::Result<void, dvk_actors::ActorError>> {
    vantic_core_job::ConsumerHandleObject consumer;
};

// The result of the running acquisition, from its task, with the hold that
// keeps the source busy until the data point is delivered.
struct AcquiredDataMessage : dvk_actors::Tell<dvk_common::Result<void, dvk_actors::ActorError>> {
    vantic_core_job::DataPoint data_point;
    AcquisitionHold hold;
};

// An acquisition ended without bringing its data point back: its hold was
// destroyed armed.
struct AcquisitionEndedMessage
    : dvk_actors::Tell<dvk_common::Result<void, dvk_actors::ActorError>> {};

// The actor of one source. Its context's shutdown_allowed flag is the busy
// flag: false from the trigger that starts an acquisition until its hold ends.
template <SourceType Kind>
class GenericSource {
  public:
    static constexpr std::string_view actor_name = SourceKind<Kind>::names.actor_name;
    static constexpr std::string_view module_path = SourceKind<Kind>::names.module_path;
    using Messages = dvk_actors::Messages<SourceTriggerMessage, RegisterMessage,
                                          AcquiredDataMessage, AcquisitionEndedMessage>;
    using Context = dvk_actors::ActorContext<GenericSource>;

    // A kind that describes itself keeps no `description`.
    GenericSource(vantic_core_job::FqComponentId id, mevra_api::V2Client client, Kind kind,
                  std::shared_ptr<const vantic_core_job::DataPointDescription> description);

    dvk_runtime::Task<RegisterMessage::Result> handle(RegisterMessage msg, Context& ctx);
    // Starting an acquisition and ending its busy period never wait: they are
    // handled in place.
    SourceTriggerMessage::Result handle(SourceTriggerMessage msg, Context& ctx);
    dvk_runtime::Task<AcquiredDataMessage::Result> handle(AcquiredDataMessage msg, Context& ctx);
    AcquisitionEndedMessage::Result handle(AcquisitionEndedMessage msg, Context& ctx);

  private:
    static dvk_runtime::Task<void> forward_acquired_data(Kind kind,
                                                         vantic_core_job::FqComponentId id,
                                                         mevra_api::V2Client client,
                                                         dvk_actors::Handle<GenericSource> self,
                                                         AcquisitionHold hold);

    using SharedDescription = std::shared_ptr<const vantic_core_job::DataPointDescription>;
    struct NoDescription {};
    using KeptDescription =
        std::conditional_t<DescribesItself<Kind>, NoDescription, SharedDescription>;

    // What the source keeps of a description: nothing for a kind that describes itself.
    static KeptDescription kept(SharedDescription&& description);
    // The description the consumers were sent last.
    [[nodiscard]] SharedDescription description() const;

    vantic_core_job::FqComponentId id_;
    mevra_api::V2Client client_;
    Kind kind_;
    // In the order of registration; one consumer may stand in it twice.
    std::vector<vantic_core_job::ConsumerHandleObject> consumers_;
    // Replaced, never changed: consumers keep what they were sent. A kind
    // that describes itself gives it again instead: every sensor has a
    // source, and the description took more room than the rest of it.
    [[no_unique_address]] KeptDescription description_;
};

// The source as the job core holds it.
template <SourceType Kind>
class ApiSourceHandle final
    : public vantic_core_job::HandleComponent<GenericSource<Kind>, vantic_core_job::Producer> {
  public:
    using vantic_core_job::HandleComponent<GenericSource<Kind>,
                                           vantic_core_job::Producer>::HandleComponent;

    // Succeeds once queued; whether the consumer is kept is not reported.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    register_consumer(vantic_core_job::ConsumerHandleObject consumer) const override {
        return this->handle().send(RegisterMessage{{}, std::move(consumer)});
    }
    // Success when an acquisition was started; its outcome reaches the consumers.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, vantic_core_job::ProducerError>>
    trigger() const override {
        return this->handle().ask(SourceTriggerMessage{});
    }
    // ApiSourceHandle(Handle { id: ActorId("DeviceOverviewSource0"), state: Running }).
    [[nodiscard]] std::string debug_string() const override {
        return "ApiSourceHandle(" + to_debug_string(this->handle()) + ")";
    }
};

// Builds the sources of one kind; all factories share one client cache.
template <SourceType Kind>
class ApiSourceFactory final : public vantic_core_job::ComponentFactory<vantic_core_job::Producer> {
  public:
    explicit ApiSourceFactory(mevra_api::SharedClientCache cache) : cache_(std::move(cache)) {}

    // ApiSourceFactory { cache: ClientCache, _marker_type: PhantomData<...> }.
    [[nodiscard]] std::string debug_string() const override;
    [[nodiscard]] std::string_view component_type() const override {
        return SourceKind<Kind>::names.component_type;
    }
    // ConfigurationInvalidErr for a configuration that cannot be read or a
    // connection without a client; CreationFailedErr when the initial
    // description cannot be had, in which case no actor is started.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<std::shared_ptr<vantic_core_job::Producer>,
                                                       vantic_core_job::ComponentError>>
    create(std::string config, vantic_core_job::FqComponentId id) const override;

  private:
    mevra_api::SharedClientCache cache_;
};

}  // namespace vantic_source_mevra
