#pragma once

// The roles of the actors inside a job as the job core sees them: every
// component offers run state, name and stop; a source (Producer) also takes
// consumers and can be triggered; a sink (Consumer) takes data descriptions
// and data points. The job core never sees the concrete types.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/records.hpp"

namespace vantic_core_job {

class ProducerError : public dvk_common::ErrorBase {
  public:
    enum class Kind {
        HandleFailure,
        TriggerNotSupported,
        DataAcquisitionInProgress,
        DataAcquisitionFailed,
        kind_count
    };

    // HandleFailure: what a failed exchange with a source's actor gives.
    explicit ProducerError(dvk_actors::ActorError error);

    static ProducerError handle_failure(dvk_actors::ActorError error);
    static ProducerError trigger_not_supported();
    static ProducerError data_acquisition_in_progress();
    // The error is the cause.
    static ProducerError data_acquisition_failed(dvk_common::Cause error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The ActorError of HandleFailure, which is also its cause.
    [[nodiscard]] const std::optional<dvk_actors::ActorError>& actor_error() const noexcept {
        return actor_error_;
    }

  private:
    ProducerError(Kind kind, dvk_common::Carried carried = {});

    Kind kind_;
    std::optional<dvk_actors::ActorError> actor_error_;
};

// What a component factory reports; the carried error is the cause.
class ComponentError : public dvk_common::ErrorBase {
  public:
    enum class Kind { ConfigurationInvalidErr, CreationFailedErr, IoError, kind_count };

    static ComponentError configuration_invalid(dvk_common::Cause error);
    static ComponentError creation_failed(dvk_common::Cause error);
    static ComponentError io_error(std::error_code error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    ComponentError(Kind kind, dvk_common::Cause cause);

    Kind kind_;
};

class Component {
  public:
    Component() = default;
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;
    Component(Component&&) = delete;
    Component& operator=(Component&&) = delete;
    virtual ~Component() = default;

    // True while the component actor's mailbox is open.
    [[nodiscard]] virtual bool is_running() const = 0;
    [[nodiscard]] virtual dvk_actors::ActorId id() const = 0;
    // Asks the actor to stop; yields a receiver of its state to wait on. Never fails.
    [[nodiscard]] virtual dvk_runtime::Task<dvk_actors::StateReceiver> shutdown() const = 0;
    [[nodiscard]] virtual dvk_actors::StateReceiver state_receiver() const = 0;
    [[nodiscard]] virtual std::string debug_string() const = 0;
};

inline std::string to_debug_string(const Component& component) {
    return component.debug_string();
}

class Consumer : public Component {
  public:
    // Both answer once the sink has handled the record: FailedToSend when it
    // could not be queued, FailedMessageHandling when the sink ended before
    // answering, ActorNotRunning when the sink's handler failed.
    [[nodiscard]] virtual dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    send_data_point(std::shared_ptr<const DataPoint> data_point) const = 0;
    [[nodiscard]] virtual dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    send_data_description(std::shared_ptr<const DataPointDescription> description) const = 0;
};

// A sink as its source keeps it.
struct ConsumerHandleObject {
    FqComponentId id;
    std::shared_ptr<Consumer> handle;
};

// ConsumerHandleObject { id: FqComponentId { .. }, handle: <the consumer's debug text> }.
std::string to_debug_string(const ConsumerHandleObject& consumer);

class Producer : public Component {
  public:
    // Adds a consumer to those the source delivers to.
    [[nodiscard]] virtual dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    register_consumer(ConsumerHandleObject consumer) const = 0;

    // Asks the source to acquire data now; success once it has accepted. A
    // source that delivers on its own keeps this default: TriggerNotSupported.
    [[nodiscard]] virtual dvk_runtime::Task<dvk_common::Result<void, ProducerError>> trigger()
        const;
};

// A source as a job keeps it. The operations keep the source alive until they complete.
struct ProducerHandleObject {
    FqComponentId id;
    std::shared_ptr<Producer> handle;

    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, ProducerError>> trigger() const;
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    register_consumer(ConsumerHandleObject consumer) const;
    [[nodiscard]] dvk_runtime::Task<dvk_actors::StateReceiver> shutdown() const;
};

// Hand one shared record to one consumer, keeping the consumer alive until
// it has answered; a source starts one per consumer to deliver to all at once.
dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> forward_data_point(
    const ConsumerHandleObject& consumer, std::shared_ptr<const DataPoint> data_point);
dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> forward_data_description(
    const ConsumerHandleObject& consumer, std::shared_ptr<const DataPointDescription> description);

// What a sink's handler of DataPointMsg or DataDescriptionMsg answers on
// failure: the sink's own error, or the ActorError of a failed delivery.
class SinkHandlerError {
  public:
    explicit SinkHandlerError(dvk_actors::ActorError delivery);
    explicit SinkHandlerError(dvk_common::Cause failure);

    // Set when the message did not reach the handler or its answer got lost.
    [[nodiscard]] const std::optional<dvk_actors::ActorError>& delivery() const noexcept {
        return delivery_;
    }
    // The failure itself, as given.
    [[nodiscard]] const dvk_common::Cause& failure() const noexcept { return failure_; }
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return failure_.cause(); }

  private:
    std::optional<dvk_actors::ActorError> delivery_;
    dvk_common::Cause failure_;
};

// The text of the carried error.
std::string to_string(const SinkHandlerError& error);

// The two messages every sink actor accepts, each answered when handled.
struct DataPointMsg : dvk_actors::Ask<dvk_common::Result<void, SinkHandlerError>> {
    std::shared_ptr<const DataPoint> data_point;
};
struct DataDescriptionMsg : dvk_actors::Ask<dvk_common::Result<void, SinkHandlerError>> {
    std::shared_ptr<const DataPointDescription> description;
};

// Component operations over an actor's Handle, for the handle types of
// sources and sinks. A wrapper type overrides debug_string to show its own
// name with the handle in parentheses.
template <class A, class Role>
class HandleComponent : public Role {
  public:
    explicit HandleComponent(dvk_actors::Handle<A> handle) : handle_(std::move(handle)) {}

    [[nodiscard]] bool is_running() const override { return handle_.is_running(); }
    [[nodiscard]] dvk_actors::ActorId id() const override { return handle_.id(); }
    [[nodiscard]] dvk_runtime::Task<dvk_actors::StateReceiver> shutdown() const override {
        return handle_.shutdown();
    }
    [[nodiscard]] dvk_actors::StateReceiver state_receiver() const override {
        return handle_.state_receiver();
    }
    [[nodiscard]] std::string debug_string() const override { return to_debug_string(handle_); }

    [[nodiscard]] const dvk_actors::Handle<A>& handle() const noexcept { return handle_; }

  private:
    dvk_actors::Handle<A> handle_;
};

// The answer of a sink's handler as the Consumer operations report it.
dvk_common::Result<void, dvk_actors::ActorError> consumer_reply(
    dvk_common::Result<void, SinkHandlerError> reply);

// Whether a Consumer operation failed because the consumer can no longer be
// reached (its mailbox is closed, or it ended before it answered), as opposed
// to a failure of its handler this once, after which its next record may well
// succeed.
[[nodiscard]] bool consumer_is_gone(const dvk_actors::ActorError& error) noexcept;

template <class A>
concept SinkActor =
    dvk_actors::Accepts<A, DataPointMsg> && dvk_actors::Accepts<A, DataDescriptionMsg>;

// The Consumer of a sink actor: its plain Handle, asking DataPointMsg and
// DataDescriptionMsg. Its debug text is the handle's.
template <SinkActor A>
class HandleConsumer final : public HandleComponent<A, Consumer> {
  public:
    using HandleComponent<A, Consumer>::HandleComponent;

    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    send_data_point(std::shared_ptr<const DataPoint> data_point) const override {
        return this->handle().send_mapped(DataPointMsg{{}, std::move(data_point)}, consumer_reply);
    }
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    send_data_description(std::shared_ptr<const DataPointDescription> description) const override {
        return this->handle().send_mapped(DataDescriptionMsg{{}, std::move(description)},
                                          consumer_reply);
    }
};

template <SinkActor A>
std::shared_ptr<Consumer> make_consumer(dvk_actors::Handle<A> handle) {
    return std::make_shared<HandleConsumer<A>>(std::move(handle));
}

}  // namespace vantic_core_job
