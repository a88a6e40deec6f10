#pragma once

// The member functions of the frame's templates, compiled once per kind in
// sources.cpp.

#include <asio/this_coro.hpp>

#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"
#include "frame.hpp"
#include "vantic_source_mevra/generic_source.hpp"

namespace vantic_source_mevra {

// Ends the busy period of the acquisition in hand; a stop requested meanwhile
// then goes ahead.
template <class Source>
void end_acquisition(dvk_actors::ActorContext<Source>& ctx) {
    DVK_DEBUG(frame::target, "Set busy false");
    dvk_actors::allow_shutdown(ctx);
}

template <SourceType Kind>
GenericSource<Kind>::GenericSource(
    vantic_core_job::FqComponentId id, mevra_api::V2Client client, Kind kind,
    std::shared_ptr<const vantic_core_job::DataPointDescription> description)
    : id_(std::move(id)),
      client_(std::move(client)),
      kind_(std::move(kind)),
      description_(kept(std::move(description))) {}

template <SourceType Kind>
typename GenericSource<Kind>::KeptDescription GenericSource<Kind>::kept(
    SharedDescription&& description) {
    if constexpr (DescribesItself<Kind>) {
        return {};
    } else {
        return std::move(description);
    }
}

template <SourceType Kind>
typename GenericSource<Kind>::SharedDescription GenericSource<Kind>::description() const {
    if constexpr (DescribesItself<Kind>) {
        return frame::make_description(id_, SourceKind<Kind>::current_description(kind_));
    } else {
        return description_;
    }
}

template <SourceType Kind>
dvk_runtime::Task<RegisterMessage::Result> GenericSource<Kind>::handle(RegisterMessage msg,
                                                                       Context& /*ctx*/) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, frame::target,
                                      "handle_register_message", {{"id", id_}});
    co_await frame::register_consumer(consumers_, description(), std::move(msg.consumer));
    co_return RegisterMessage::Result();
}

template <SourceType Kind>
SourceTriggerMessage::Result GenericSource<Kind>::handle(SourceTriggerMessage /*msg*/,
                                                         Context& ctx) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, frame::target,
                                      "handle_trigger_message", {{"id", id_}});
    if (auto refusal = frame::trigger_refusal(ctx.shutdown_allowed, current_state(ctx))) {
        return dvk_common::unexpected(std::move(*refusal));
    }
    auto self = ctx.handle.upgrade();
    if (!self) {
        return dvk_common::unexpected(vantic_core_job::ProducerError::handle_failure(
            dvk_actors::ActorError::failed_to_send()));
    }
    DVK_DEBUG(frame::target, "Set busy true");
    dvk_actors::prevent_shutdown(ctx);
    AcquisitionHold hold(ctx.handle.executor(),
                         [source = ctx.handle] { return frame::report_acquisition_end(source); });
    // The acquisition's events belong to this handler's span.
    dvk_runtime::spawn_detached_in_current_spans(
        ctx.handle.executor(),
        forward_acquired_data(kind_, id_, client_, std::move(*self), std::move(hold)));
    return {};
}

template <SourceType Kind>
dvk_runtime::Task<AcquiredDataMessage::Result> GenericSource<Kind>::handle(AcquiredDataMessage msg,
                                                                           Context& ctx) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, frame::target,
                                      "handle_acquired_data_message", {{"id", id_}});
    if (take_description_changed(kind_)) {
        auto refreshed = frame::refreshed_description(
            id_, co_await measurement_description(kind_, client_), description());
        if constexpr (!DescribesItself<Kind>) {
            description_ = refreshed;
        }
        co_await frame::deliver_description(consumers_, std::move(refreshed));
    }
    co_await frame::deliver_data_point(
        consumers_, std::make_shared<const vantic_core_job::DataPoint>(std::move(msg.data_point)));
    msg.hold.disarm();
    end_acquisition(ctx);
    co_return AcquiredDataMessage::Result();
}

template <SourceType Kind>
AcquisitionEndedMessage::Result GenericSource<Kind>::handle(AcquisitionEndedMessage /*msg*/,
                                                            Context& ctx) {
    DVK_WARN(frame::target, "Acquisition ended without data", {"id", to_string(id_)});
    end_acquisition(ctx);
    return {};
}

// The calls that the acquisition awaits, made outside its frame: the
// arguments of a coroutine call are temporaries of the caller, and in a caller
// that is a coroutine too they take room in its frame for the whole await.
// Each moves what it is given into its call.
template <SourceType Kind>
dvk_runtime::Task<vantic_core_job::MeasurementResult> start_acquisition(
    Kind& kind, mevra_api::V2Client& client) {
    return acquire_data(std::move(kind), std::move(client));
}

template <class Source>
auto send_acquired(dvk_actors::Handle<Source>& self, const vantic_core_job::FqComponentId& id,
                   vantic_core_job::Timestamp started,
                   vantic_core_job::MeasurementResult& measurement, AcquisitionHold& hold) {
    return self.send(AcquiredDataMessage{
        {}, frame::acquired_data_point(started, id, std::move(measurement)), std::move(hold)});
}

template <SourceType Kind>
dvk_runtime::Task<void> GenericSource<Kind>::forward_acquired_data(
    Kind kind, vantic_core_job::FqComponentId id, mevra_api::V2Client client,
    dvk_actors::Handle<GenericSource> self, AcquisitionHold hold) {
    // Asio's per-thread cache keeps frames of up to about 1 KB only: each
    // larger one is a new allocation, every acquisition. So the data point
    // is made after the reading, with the time taken before it.
    const vantic_core_job::Timestamp started = vantic_core_job::utc_now();
    auto measurement = co_await start_acquisition(kind, client);
    auto sent = co_await send_acquired(self, id, started, measurement, hold);
    if (!sent) {
        frame::log_forward_failure(sent.error());
    }
}

template <SourceType Kind>
std::string ApiSourceFactory<Kind>::debug_string() const {
    return "ApiSourceFactory { cache: " + to_debug_string(cache_) +
           ", _marker_type: PhantomData<vantic_source_mevra::" +
           std::string(SourceKind<Kind>::names.type_name) + "> }";
}

template <SourceType Kind>
dvk_runtime::Task<
    dvk_common::Result<std::shared_ptr<vantic_core_job::Producer>, vantic_core_job::ComponentError>>
ApiSourceFactory<Kind>::create(std::string config, vantic_core_job::FqComponentId id) const {
    using vantic_core_job::ComponentError;
    auto settings = SourceKind<Kind>::read_config(config);
    if (!settings) {
        co_return dvk_common::unexpected(ComponentError::configuration_invalid(settings.error()));
    }
    auto client = mevra_api::get_client(cache_, settings->api);
    if (!client) {
        co_return dvk_common::unexpected(ComponentError::configuration_invalid(client.error()));
    }
    Kind kind = SourceKind<Kind>::make(std::move(*settings));
    auto initial = co_await measurement_description(kind, *client);
    if (!initial) {
        co_return dvk_common::unexpected(ComponentError::creation_failed(initial.error()));
    }
    auto description = frame::make_description(id, std::move(*initial));
    // The builder names the actor, so that a failed creation uses up no actor number.
    auto handle = dvk_actors::ActorBuilder<GenericSource<Kind>>(
                      GenericSource<Kind>(std::move(id), std::move(*client), std::move(kind),
                                          std::move(description)))
                      .spawn(co_await asio::this_coro::executor);
    co_return std::make_shared<ApiSourceHandle<Kind>>(std::move(handle));
}

}  // namespace vantic_source_mevra
