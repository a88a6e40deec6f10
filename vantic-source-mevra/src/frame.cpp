/*
 * Supplies a source's consumers with records and decides whether an acquisition may start. A
 * description is built under the source's id, handed to a consumer as it registers, and sent to
 * the whole list again after a change; acquired data points go out over the same loop. Records are
 * shared through pointers to const, so one instance serves the whole list. Failed sends are logged
 * here and not returned to the caller.
 */
#include "frame.hpp"

#include "dvk_tracing.hpp"

namespace vantic_source_mevra::frame {
namespace {

using vantic_core_job::ConsumerHandleObject;
using vantic_core_job::DataPoint;
using vantic_core_job::DataPointDescription;

dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> forward(
    const ConsumerHandleObject& consumer, std::shared_ptr<const DataPoint> data_point) {
    return vantic_core_job::forward_data_point(consumer, std::move(data_point));
}

// Overloaded on the record type, so that send_to_all can serve descriptions and data points with
// one loop.
dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>> forward(
    const ConsumerHandleObject& consumer, std::shared_ptr<const DataPointDescription> description) {
    return vantic_core_job::forward_data_description(consumer, std::move(description));
}

// `consumers` is held by reference across each co_await, so the list must stay alive and unchanged
// until the task ends; a push_back in between could invalidate the loop's iterators. If the second
// of three sends fails, the third consumer still gets the record.
template <class Record>
dvk_runtime::Task<void> send_to_all(const Consumers& consumers,
                                    std::shared_ptr<const Record> record,
                                    std::string_view failure) {
    for (const auto& consumer : consumers) {
        auto sent = co_await forward(consumer, record);
        if (!sent) {
            DVK_ERROR(target, failure, {"error", to_string(sent.error())});
        }
    }
}

}  // namespace

SharedDescription make_description(const vantic_core_job::FqComponentId& id,
                                   vantic_core_job::MeasurementDescription description) {
    auto shared = std::make_shared<DataPointDescription>();
    shared->insert(id, std::move(description));
    return shared;
}

dvk_runtime::Task<void> register_consumer(Consumers& consumers, SharedDescription description,
                                          ConsumerHandleObject consumer) {
    // The consumer joins the list only after this send has ended, and is moved only then, because
    // the warning still needs its id.
    auto sent =
        co_await vantic_core_job::forward_data_description(consumer, std::move(description));
    if (!sent) {
        DVK_WARN(target, "Could not send initial data description",
                 {"error", to_string(sent.error())}, {"target_consumer", to_string(consumer.id)});
        if (vantic_core_job::consumer_is_gone(sent.error())) {
            co_return;
        }
    }
    consumers.push_back(std::move(consumer));
}

std::optional<vantic_core_job::ProducerError> trigger_refusal(bool idle,
                                                              dvk_actors::ActorState state) {
    // Busy is tested first, so a source that is both busy and stopping answers with
    // data_acquisition_in_progress.
    if (!idle) {
        return vantic_core_job::ProducerError::data_acquisition_in_progress();
    }
    if (state != dvk_actors::ActorState::Running) {
        return vantic_core_job::ProducerError::handle_failure(
            dvk_actors::ActorError::failed_to_send());
    }
    return std::nullopt;
}

DataPoint acquired_data_point(vantic_core_job::Timestamp started,
                              const vantic_core_job::FqComponentId& id,
                              vantic_core_job::MeasurementResult&& result) {
    DataPoint data_point{.timestamp = started};
    if (result) {
        data_point.insert_measurement(id, std::move(*result));
    } else {
        // A failed acquisition gives a data point too, with the error under the source's id in
        // place of a measurement.
        data_point.insert_error(id, std::move(result).error());
    }
    return data_point;
}

void log_forward_failure(const dvk_actors::ActorError& error) {
    DVK_ERROR(target, "Failed to forward acquired data", {"error", to_string(error)});
}

SharedDescription refreshed_description(const vantic_core_job::FqComponentId& id,
                                        DescriptionResult fresh, SharedDescription current) {
    // After a failed refresh `current` goes back as it came in, so the caller has the earlier
    // description to go on with.
    if (!fresh) {
        DVK_ERROR(target, "Could not update measurement description",
                  {"error", to_string(fresh.error())});
    } else {
        current = make_description(id, std::move(*fresh));
    }
    DVK_DEBUG(target, "Description changed, sending it to consumers");
    return current;
}

dvk_runtime::Task<void> deliver_description(const Consumers& consumers,
                                            SharedDescription description) {
    // No coroutine of its own: the caller awaits the task of send_to_all directly, and that task
    // keeps the reference to `consumers`.
    return send_to_all(consumers, std::move(description), "sending data description failed");
}

dvk_runtime::Task<void> deliver_data_point(const Consumers& consumers,
                                           std::shared_ptr<const DataPoint> data_point) {
    return send_to_all(consumers, std::move(data_point), "sending data failed");
}

}  // namespace vantic_source_mevra::frame
