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

}  // namespace

ProducerError::ProducerError(dvk_actors::ActorError error)
    : kind_(Kind::HandleFailure), actor_error_(error), cause_(error) {}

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
    ProducerError e(Kind::DataAcquisitionFailed);
    e.cause_ = std::move(error);
    return e;
}

std::string to_string(const ProducerError& error) {
    switch (error.kind()) {
        case ProducerError::Kind::HandleFailure:
            return "Could not send message to producer.";
        case ProducerError::Kind::TriggerNotSupported:
            return "Manual trigger of producer is not supported.";
        case ProducerError::Kind::DataAcquisitionInProgress:
            return "Can not trigger producer, data acquisition already in progress";
        case ProducerError::Kind::DataAcquisitionFailed:
            return "Acquiring new data failed";
    }
    return {};
}

std::string to_debug_string(const ProducerError& error) {
    switch (error.kind()) {
        case ProducerError::Kind::HandleFailure:
            return dvk_common::debug_tuple("HandleFailure",
                                           dvk_actors::to_debug_string(*error.actor_error()));
        case ProducerError::Kind::TriggerNotSupported:
            return "TriggerNotSupported";
        case ProducerError::Kind::DataAcquisitionInProgress:
            return "DataAcquisitionInProgress";
        case ProducerError::Kind::DataAcquisitionFailed:
            return dvk_common::debug_tuple("DataAcquisitionFailed", error.cause().text());
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const ProducerError& error) {
    return out << to_string(error);
}

ComponentError ComponentError::configuration_invalid(dvk_common::Cause error) {
    return {Kind::ConfigurationInvalidErr, std::move(error)};
}
ComponentError ComponentError::creation_failed(dvk_common::Cause error) {
    return {Kind::CreationFailedErr, std::move(error)};
}
ComponentError ComponentError::io_error(std::error_code error) {
    return {Kind::IoError, IoErrorCause{error}};
}

std::string to_string(const ComponentError& error) {
    switch (error.kind()) {
        case ComponentError::Kind::ConfigurationInvalidErr:
            return "The given configuration was invalid";
        case ComponentError::Kind::CreationFailedErr:
            return "Creation of component failed";
        case ComponentError::Kind::IoError:
            return "Invalid IO operation on start";
    }
    return {};
}

std::string to_debug_string(const ComponentError& error) {
    switch (error.kind()) {
        case ComponentError::Kind::ConfigurationInvalidErr:
            return dvk_common::debug_tuple("ConfigurationInvalidErr", error.cause().text());
        case ComponentError::Kind::CreationFailedErr:
            return dvk_common::debug_tuple("CreationFailedErr", error.cause().text());
        case ComponentError::Kind::IoError:
            return dvk_common::debug_tuple("IoError", error.cause().text());
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const ComponentError& error) {
    return out << to_string(error);
}

std::string to_debug_string(const ConsumerHandleObject& consumer) {
    return dvk_common::DebugStruct("ConsumerHandleObject")
        .field("id", to_debug_string(consumer.id))
        .field("handle", consumer.handle->debug_string())
        .finish();
}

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

dvk_runtime::Task<dvk_actors::StateReceiver> ProducerHandleObject::shutdown() const {
    return shut_down(handle);
}

dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> forward_data_point(
    const ConsumerHandleObject& consumer, std::shared_ptr<const DataPoint> data_point) {
    return send_point(consumer.handle, std::move(data_point));
}

dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> forward_data_description(
    const ConsumerHandleObject& consumer, std::shared_ptr<const DataPointDescription> description) {
    return send_description(consumer.handle, std::move(description));
}

SinkHandlerError::SinkHandlerError(dvk_actors::ActorError delivery)
    : delivery_(delivery), failure_(delivery) {}

SinkHandlerError::SinkHandlerError(dvk_common::Cause failure) : failure_(std::move(failure)) {}

std::string to_string(const SinkHandlerError& error) {
    return error.failure().text();
}

dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> consumer_result(
    dvk_runtime::Task<dvk_common::Result<void, SinkHandlerError>> reply) {
    auto result = co_await std::move(reply);
    if (result) {
        co_return dvk_common::Result<void, dvk_actors::ActorError>();
    }
    if (const auto& delivery = result.error().delivery()) {
        co_return dvk_common::unexpected(*delivery);
    }
    // The sink's own failure stays with the sink.
    co_return dvk_common::unexpected(dvk_actors::ActorError::actor_not_running());
}

}  // namespace vantic_core_job
