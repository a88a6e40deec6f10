#pragma once

// The parts of the source frame that do not depend on the kind.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_runtime/executor.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_source_mevra/generic_source.hpp"
#include "vantic_source_mevra/source_type.hpp"

namespace vantic_source_mevra::frame {

inline constexpr std::string_view target = "vantic_source_mevra::generic_source";

using SharedDescription = std::shared_ptr<const vantic_core_job::DataPointDescription>;
using Consumers = std::vector<vantic_core_job::ConsumerHandleObject>;

// A description with the one entry of the source.
SharedDescription make_description(const vantic_core_job::FqComponentId& id,
                                   vantic_core_job::MeasurementDescription description);

// Keeps the consumer unless it is gone: a consumer whose handler failed on
// the current description still gets the later records.
dvk_runtime::Task<void> register_consumer(Consumers& consumers, SharedDescription description,
                                          vantic_core_job::ConsumerHandleObject consumer);

// Why a trigger starts no acquisition: busy, or the stop has begun (the stop
// can no longer be held back then); nothing when it may start one.
std::optional<vantic_core_job::ProducerError> trigger_refusal(bool idle,
                                                              dvk_actors::ActorState state);

// The data point of an acquisition started at `started`, built right where
// the caller's expression puts it (a message's member), not moved there:
// every move of a data point moves its map.
vantic_core_job::DataPoint acquired_data_point(vantic_core_job::Timestamp started,
                                               const vantic_core_job::FqComponentId& id,
                                               vantic_core_job::MeasurementResult&& result);

void log_forward_failure(const dvk_actors::ActorError& error);

// Tells the source that its acquisition ended without a data point.
template <class Source>
dvk_runtime::Task<void> report_acquisition_end(dvk_actors::WeakHandle<Source> source) {
    if (auto sent = co_await source.send(AcquisitionEndedMessage{}); !sent) {
        log_forward_failure(sent.error());
    }
}

// The description a refresh leaves: the fresh one, or the current one when
// the kind could not give it.
SharedDescription refreshed_description(const vantic_core_job::FqComponentId& id,
                                        DescriptionResult fresh, SharedDescription current);

// Each record to every consumer in order, each send awaited before the next;
// a failed send is logged and the consumer kept.
dvk_runtime::Task<void> deliver_description(const Consumers& consumers,
                                            SharedDescription description);
dvk_runtime::Task<void> deliver_data_point(
    const Consumers& consumers, std::shared_ptr<const vantic_core_job::DataPoint> data_point);

}  // namespace vantic_source_mevra::frame
