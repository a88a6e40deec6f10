/*
 * Turns calls on shared producers and consumers into tasks that own their target, and builds the
 * errors such calls and component start-up report. The handle methods and forward functions are
 * plain functions that pass a copied shared_ptr to a small coroutine, so the returned task does
 * not depend on the handle object it came from. Errors join a kind, a table row and, where there
 * is one, a carried cause. A sink's error is finally narrowed to an actor error, which is what the
 * sender gets back.
 */
#include "vantic_core_job/component.hpp"

#include "dvk_common/debug.hpp"

namespace vantic_core_job {

namespace {

// An operating-system error as a cause.
struct IoErrorCause {
    std::error_code code;
};

std::string to_string(const IoErrorCause& error) {
    return error.code.message();
}

// The parameters live in the coroutine frame, so the consumer stays alive until its send has
// finished, even if the handle that started it is gone by then.
dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> send_point(
    std::shared_ptr<Consumer> consumer, std::shared_ptr<const DataPoint> data_point) {
    co_return co_await consumer->send_data_point(std::move(data_point));
}

dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> send_description(
    std::shared_ptr<Consumer> consumer, std::shared_ptr<const DataPointDescription> description) {
    co_return co_await consumer->send_data_description(std::move(description));
}

dvk_runtime::Task<dvk_common::Result<void, ProducerError>> trigger_producer(
    std::shared_ptr<Producer> producer) {
    co_return co_await producer->trigger();
}

dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> register_with(
    std::shared_ptr<Producer> producer, ConsumerHandleObject consumer) {
    co_return co_await producer->register_consumer(std::move(consumer));
}

dvk_runtime::Task<dvk_actors::StateReceiver> shut_down(std::shared_ptr<Producer> producer) {
    co_return co_await producer->shutdown();
}

using dvk_common::CauseRule;

// Carried marks the kinds that are built with a cause, None those built from the kind alone. A new
// factory below has to agree with its row.
constexpr dvk_common::ErrorRows<ProducerError::Kind> producer_error_rows({
    {"HandleFailure", "Could not send message to producer.", CauseRule::Carried},
    {"TriggerNotSupported", "Manual trigger of producer is not supported.", CauseRule::None},
    {"DataAcquisitionInProgress", "Can not trigger producer, data acquisition already in progress",
     CauseRule::None},
    {"DataAcquisitionFailed", "Acquiring new data failed", CauseRule::Carried},
});

constexpr dvk_common::ErrorRows<ComponentError::Kind> component_error_rows({
    {"ConfigurationInvalidErr", "The given configuration was invalid", CauseRule::Carried},
    {"CreationFailedErr", "Creation of component failed", CauseRule::Carried},
    {"IoError", "Invalid IO operation on start", CauseRule::Carried},
});

// An error of unknown type as the cause, shown in debug texts by its display text.
dvk_common::Carried shown_by_text(dvk_common::Cause error) {
    // The text is read before the cause is moved into the result; the other way round it would
    // come from a moved-from object.
    std::string debug = error.text();
    return {{}, std::move(error), std::move(debug)};
}

}  // namespace

ProducerError::ProducerError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(producer_error_rows[kind], std::move(carried)), kind_(kind) {}

ProducerError::ProducerError(dvk_actors::ActorError error)
    : ProducerError(Kind::HandleFailure, dvk_common::carried_error(error)) {
    // Assigned in the body because a delegating constructor cannot initialise members itself. It
    // keeps the typed error beside the carried cause.
    actor_error_ = error;
}

ProducerError ProducerError::handle_failure(dvk_actors::ActorError error) {
    return ProducerError(error);
}
ProducerError ProducerError::trigger_not_supported() {
    return ProducerError(Kind::TriggerNotSupported);
}
ProducerError ProducerError::data_acquisition_in_progress() {
    return ProducerError(Kind::DataAcquisitionInProgress);
}
ProducerError ProducerError::data_acquisition_failed(dvk_common::Cause error) {
    return {Kind::DataAcquisitionFailed, shown_by_text(std::move(error))};
}

ComponentError::ComponentError(Kind kind, dvk_common::Cause cause)
    : ErrorBase(component_error_rows[kind], shown_by_text(std::move(cause))), kind_(kind) {}

ComponentError ComponentError::configuration_invalid(dvk_common::Cause error) {
    return {Kind::ConfigurationInvalidErr, std::move(error)};
}
ComponentError ComponentError::creation_failed(dvk_common::Cause error) {
    return {Kind::CreationFailedErr, std::move(error)};
}
// The code is wrapped so that its cause text is the message of the error code, through the
// to_string above.
ComponentError ComponentError::io_error(std::error_code error) {
    return {Kind::IoError, IoErrorCause{error}};
}

std::string to_debug_string(const ConsumerHandleObject& consumer) {
    return dvk_common::DebugStruct("ConsumerHandleObject")
        .field("id", to_debug_string(consumer.id))
        .field("handle", consumer.handle->debug_string())
        .finish();
}

// The fallback for a producer without a manual trigger. Job treats this kind like other trigger
// failures and requests its own shutdown; only DataAcquisitionInProgress lets it carry on.
dvk_runtime::Task<dvk_common::Result<void, ProducerError>> Producer::trigger() const {
    co_return dvk_common::unexpected(ProducerError::trigger_not_supported());
}

dvk_runtime::Task<dvk_common::Result<void, ProducerError>> ProducerHandleObject::trigger() const {
    return trigger_producer(handle);
}

dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
ProducerHandleObject::register_consumer(ConsumerHandleObject consumer) const {
    return register_with(handle, std::move(consumer));
}

// The task yields a state receiver, not the end of the producer: a caller that needs it stopped
// must still wait on that receiver, as Job::on_stop does.
dvk_runtime::Task<dvk_actors::StateReceiver> ProducerHandleObject::shutdown() const {
    return shut_down(handle);
}

// The handle is copied before this returns. Were this a coroutine itself, the consumer reference
// would have to stay valid until the task had run.
dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> forward_data_point(
    const ConsumerHandleObject& consumer, std::shared_ptr<const DataPoint> data_point) {
    return send_point(consumer.handle, std::move(data_point));
}

dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> forward_data_description(
    const ConsumerHandleObject& consumer, std::shared_ptr<const DataPointDescription> description) {
    return send_description(consumer.handle, std::move(description));
}

// Fills both members, so failure() has a text for delivery errors too, while delivery_ marks where
// the error came from.
SinkHandlerError::SinkHandlerError(dvk_actors::ActorError delivery)
    : delivery_(delivery), failure_(delivery) {}

// Leaves delivery_ unset, which is how consumer_reply recognises a failure of the sink itself.
SinkHandlerError::SinkHandlerError(dvk_common::Cause failure) : failure_(std::move(failure)) {}

std::string to_string(const SinkHandlerError& error) {
    return error.failure().text();
}

dvk_common::Result<void, dvk_actors::ActorError> consumer_reply(
    dvk_common::Result<void, SinkHandlerError> reply) {
    if (reply) {
        return {};
    }
    // A delivery error passes through unchanged, so the sender can still judge its kind.
    if (const auto& delivery = reply.error().delivery()) {
        return dvk_common::unexpected(*delivery);
    }
    // The sink's own failure stays with the sink.
    return dvk_common::unexpected(dvk_actors::ActorError::actor_not_running());
}

// Only these two kinds count as gone; with another kind the consumer is taken to be still there.
bool consumer_is_gone(const dvk_actors::ActorError& error) noexcept {
    using Kind = dvk_actors::ActorError::Kind;
    return error.kind() == Kind::FailedToSend || error.kind() == Kind::FailedMessageHandling;
}

}  // namespace vantic_core_job
