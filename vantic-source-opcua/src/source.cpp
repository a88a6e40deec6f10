/*
 * Turns the alarm events of an OPC UA server into data points for registered consumers. Creation
 * leads from configuration text to a client out of a shared pool, then to the wait for its
 * connection and a subscription; the source object comes into being only when all of these have
 * succeeded. After that a registration offers the consumer the channel description before adding
 * it to the list, and an event is converted once and shared among the consumers on that list.
 * Stopping hands the client back to the pool, under the same configuration it was asked for with.
 */
#include "vantic_source_opcua/source.hpp"

#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_tracing.hpp"
#include "vantic_source_opcua/client_pool.hpp"
#include "vantic_source_opcua/event_result.hpp"
#include "vantic_source_opcua/safe_client.hpp"

namespace vantic_source_opcua {
namespace {

constexpr std::string_view source_target = OpcUaAlarmSource::module_path;

using vantic_core_job::ConsumerHandleObject;

// Gives a handed-out client back; a pool that is gone is not reported.
dvk_runtime::Task<void> give_back(dvk_actors::Handle<ClientPool> pool, ClientConfig config,
                                  dvk_actors::ActorId client) {
    (void)co_await pool.send(SourceQuitMsg{{}, std::move(config), std::move(client)});
}

// From the moment connect_client succeeds, the pool counts this source as a user of the client.
// Each later failure therefore sends a quit before returning its error, or the client would stay
// in use with nobody using it. A failure of connect_client itself leaves nothing to give back.
dvk_runtime::Task<dvk_common::Result<OpcUaAlarmSource, OpcUaAlarmSourceError>> build_source(
    vantic_core_job::FqComponentId id, OpcUaAlarmSourceConfig config,
    dvk_actors::Handle<ClientPool> client_pool, dvk_actors::Handle<OpcUaAlarmSource> self,
    dvk_runtime::Duration connection_wait) {
    auto client = co_await connect_client(client_pool, config.client);
    if (!client) {
        co_return dvk_common::unexpected(std::move(client).error());
    }
    // Only the id outlives this function: the finished source names its client to the pool by it
    // and keeps no handle to the client.
    const dvk_actors::ActorId client_id = client->id();
    // Waiting before subscribing lets a server that does not answer within connection_wait end the
    // creation with the connection's own error.
    auto connected = co_await client->ask(AwaitConnectionMsg{{}, connection_wait});
    if (!connected) {
        co_await give_back(client_pool, config.client, client_id);
        co_return dvk_common::unexpected(std::move(connected).error());
    }
    // self is the address for the events, handed over while the source object behind it is still
    // to be built. condition_source is copied, since config is needed whole further down.
    auto subscribed =
        co_await client->ask(RegisterSubscriptionMsg{{}, config.condition_source, std::move(self)});
    if (!subscribed) {
        co_await give_back(client_pool, config.client, client_id);
        co_return dvk_common::unexpected(std::move(subscribed).error());
    }
    // config may be moved only here, because both failure paths above still read config.client.
    co_return OpcUaAlarmSource(std::move(id), std::move(config), std::move(client_pool), client_id);
}

}  // namespace

OpcUaAlarmSource::OpcUaAlarmSource(vantic_core_job::FqComponentId id, OpcUaAlarmSourceConfig config,
                                   dvk_actors::Handle<ClientPool> client_pool,
                                   dvk_actors::ActorId client)
    : id_(std::move(id)),
      config_(std::move(config)),
      client_pool_(std::move(client_pool)),
      client_(std::move(client)) {}

// A failed description is logged and does not fail the registration: the answer is a success in
// either case. What the failure decides is whether the consumer joins the list.
dvk_runtime::Task<RegisterMsg::Result> OpcUaAlarmSource::handle(RegisterMsg msg, Context& /*ctx*/) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, source_target, "on_register",
                                      {{"id", id_}});
    auto description = std::make_shared<const vantic_core_job::DataPointDescription>(
        initial_data_description(id_));
    const auto sent =
        co_await vantic_core_job::forward_data_description(msg.consumer, std::move(description));
    if (!sent) {
        DVK_WARN(source_target, "Could not send initial data description",
                 {"error", to_string(sent.error())},
                 {"target_consumer", to_string(msg.consumer.id)});
    }
    // A consumer joins if the description arrived, or if it failed for a reason other than the
    // consumer being gone; such a consumer may still take later events. One that is gone is left
    // out, as each event would only fail on it again.
    if (sent || !vantic_core_job::consumer_is_gone(sent.error())) {
        consumers_.push_back(std::move(msg.consumer));
    }
    co_return RegisterMsg::Result();
}

// An item that could not be read still produces a data point, with an error in place of the
// measurement, so consumers learn of the problem instead of seeing silence.
dvk_runtime::Task<AcquiredDataMsg::Result> OpcUaAlarmSource::handle(AcquiredDataMsg msg,
                                                                    Context& /*ctx*/) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, source_target, "on_acquired_data",
                                      {{"id", id_}});
    // acknowledged_ carries the acknowledged state from one event to the next, and the conversion
    // both reads and updates it. Each item has to pass through here once and in order of arrival,
    // or an acknowledgement would be reported twice or not at all.
    auto measurement =
        event_result_to_data_point(config_.sensor_id, std::move(msg.item), acknowledged_);
    // Filled where it is shared, not moved there: a data point moved is its map moved.
    auto data_point = std::make_shared<vantic_core_job::DataPoint>();
    if (measurement) {
        data_point->insert_measurement(id_, std::move(*measurement));
    } else {
        data_point->insert_error(
            id_, vantic_core_job::MeasurementError::other(std::move(measurement).error()));
    }
    // Filling ends here: all consumers receive this same object, so it is passed on as const.
    const std::shared_ptr<const vantic_core_job::DataPoint> shared = std::move(data_point);
    // The consumers to keep are moved over in their old order. Until the assignment after the
    // loop, consumers_ contains moved-from entries, so nothing may read it while the loop is
    // suspended in a send.
    std::vector<ConsumerHandleObject> kept;
    kept.reserve(consumers_.size());
    for (auto& consumer : consumers_) {
        const auto sent = co_await vantic_core_job::forward_data_point(consumer, shared);
        if (!sent && vantic_core_job::consumer_is_gone(sent.error())) {
            // It would fail the same way for every later event.
            DVK_ERROR(source_target, "sending data failed", {"error", to_string(sent.error())},
                      {"target_consumer", to_string(consumer.id)}, {"consumer_removed", true});
            continue;
        }
        // Any other failure costs the consumer this one data point but not its place in the list.
        if (!sent) {
            DVK_ERROR(source_target, "sending data failed", {"error", to_string(sent.error())},
                      {"target_consumer", to_string(consumer.id)});
        }
        kept.push_back(std::move(consumer));
    }
    consumers_ = std::move(kept);
    co_return AcquiredDataMsg::Result();
}

// Emptying client_pool_ first makes the return happen at most once. A second quit for the same use
// could count down the share of another source that uses the same client.
dvk_runtime::Task<void> OpcUaAlarmSource::on_stop(Context& /*ctx*/) {
    if (auto pool = std::exchange(client_pool_, std::nullopt)) {
        co_await give_back(std::move(*pool), config_.client, client_);
    }
    consumers_.clear();
}

// The pool prints as "None" once on_stop has taken it out.
std::string to_debug_string(const OpcUaAlarmSource& source) {
    return dvk_common::DebugStruct("OpcUaAlarmSource")
        .field("id", vantic_core_job::to_debug_string(source.id()))
        .field("consumers",
               dvk_common::debug_list(source.consumers(),
                                      [](const ConsumerHandleObject& consumer) {
                                          return vantic_core_job::to_debug_string(consumer);
                                      }))
        .field("config", to_debug_string(source.config()))
        .field("client_pool",
               source.client_pool() ? to_debug_string(*source.client_pool()) : std::string("None"))
        .finish();
}

dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
OpcUaAlarmSourceHandle::register_consumer(vantic_core_job::ConsumerHandleObject consumer) const {
    return handle().send(RegisterMsg{{}, std::move(consumer)});
}

std::string OpcUaAlarmSourceHandle::debug_string() const {
    return dvk_common::debug_tuple("OpcUaAlarmSourceHandle", to_debug_string(handle()));
}

dvk_runtime::Task<dvk_common::Result<OpcUaAlarmSource, OpcUaAlarmSourceError>> new_alarm_source(
    vantic_core_job::FqComponentId id, OpcUaAlarmSourceConfig config,
    dvk_actors::Handle<ClientPool> client_pool, dvk_actors::Handle<OpcUaAlarmSource> self,
    dvk_runtime::Duration connection_wait) {
    // The span has to be opened before the call below, which moves id away.
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, source_target, "new",
                                      {{"source", id}});
    auto built = co_await build_source(std::move(id), std::move(config), std::move(client_pool),
                                       std::move(self), connection_wait);
    DVK_DEBUG(source_target, "",
              {"return", built ? dvk_common::debug_tuple("Ok", to_debug_string(*built))
                               : dvk_common::debug_tuple("Err", to_debug_string(built.error()))});
    co_return built;
}

// Unreadable text is answered before an actor is spawned. A failure while the actor is being
// created, such as a connection that timed out, also reaches the caller as an invalid
// configuration, with the underlying error inside.
dvk_runtime::Task<
    dvk_common::Result<std::shared_ptr<vantic_core_job::Producer>, vantic_core_job::ComponentError>>
create_alarm_source(std::string config, vantic_core_job::FqComponentId id,
                    dvk_actors::Handle<ClientPool> client_pool,
                    dvk_runtime::Duration connection_wait) {
    using vantic_core_job::ComponentError;
    auto settings = read_opcua_alarm_source_config(config);
    if (!settings) {
        co_return dvk_common::unexpected(ComponentError::configuration_invalid(settings.error()));
    }
    const dvk_runtime::Executor executor = client_pool.executor();
    // The options take the actor's number: a creation that fails from here on uses it up.
    auto handle = co_await dvk_actors::ActorBuilder<OpcUaAlarmSource>::spawn_async(
        executor, dvk_actors::ActorOptions<OpcUaAlarmSource>::defaults(),
        [&](dvk_actors::Handle<OpcUaAlarmSource> self) {
            return new_alarm_source(id, std::move(*settings), client_pool, std::move(self),
                                    connection_wait);
        });
    if (!handle) {
        co_return dvk_common::unexpected(ComponentError::configuration_invalid(handle.error()));
    }
    co_return std::make_shared<OpcUaAlarmSourceHandle>(std::move(*handle));
}

}  // namespace vantic_source_opcua
