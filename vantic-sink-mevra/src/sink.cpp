/*
 * Turns incoming data points into acknowledgements of Mevra sensors that are down. Each setting is
 * a literal or a reference to a field; a data description binds the references to field addresses,
 * through which later points are read. A point that asks for it goes through
 * acknowledge_on_its_way, which waits for a turn on the client's lane and repeats
 * perform_acknowledge until that succeeds, fails for good, meets its deadline or is stopped.
 * Failures end as log lines, not as errors of the message handler. What a stop cuts off is noted
 * on the lane and told later in one warning taken from the client cache.
 */
#include "vantic_sink_mevra/sink.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <random>
#include <utility>

#include "dvk_common/text.hpp"
#include "dvk_runtime/backoff.hpp"
#include "dvk_runtime/clock.hpp"
#include "dvk_runtime/semaphore.hpp"
#include "dvk_runtime/time.hpp"
#include "dvk_tracing.hpp"
#include "mevra_api/acknowledgements.hpp"
#include "mevra_api/endpoints.hpp"

namespace vantic_sink_mevra {
namespace {

using vantic_core_job::DataPoint;
using vantic_core_job::FieldValue;

// A reference has no address before a description has come, so it starts Unresolved and reads as
// absent: with `!ref` for do_ack, a point that arrives too early is skipped.
template <class T>
ResolvedValue<T> initial_value(const ConstOrRef<T>& setting) {
    if (const T* literal = setting.const_value()) {
        return ResolvedValue<T>::constant(*literal);
    }
    return ResolvedValue<T>::unresolved();
}

// Looks the reference up in the description and passes a literal through. A field the description
// lacks gives Unresolved, not an error, so the trouble shows later at a data point, for instance
// as no_sensor_id.
template <class T>
ResolvedValue<T> bind(const ConstOrRef<T>& setting,
                      const vantic_core_job::DataPointDescription& description) {
    const vantic_core_job::ComponentFieldRef* ref = setting.field_ref();
    if (ref == nullptr) {
        return initial_value(setting);
    }
    auto found = description.find_field(*ref);
    if (!found) {
        return ResolvedValue<T>::unresolved();
    }
    return ResolvedValue<T>::field(FieldAddress{std::move(found->first), found->second});
}

// The value of a bound setting's field in the data point; null for a
// literal, an unbound setting, and a field the point gives no value for.
template <class T>
const FieldValue* bound_value(const ResolvedValue<T>& setting, const DataPoint& data_point) {
    const FieldAddress* address = setting.field_address();
    return address != nullptr ? data_point.field_value(address->component, address->field)
                              : nullptr;
}

// The whole value, or the error that names it: cutting it to 32 bits would
// acknowledge another sensor (2^32 + 7 would become sensor 7, -1 sensor
// 4294967295).
template <class Integer>
dvk_common::Result<std::uint32_t, AckSinkError> api_sensor_id(Integer value) {
    // The comparison goes by mathematical value, whatever the sign of the type: 4294967295 passes,
    // 4294967296 and -1 do not.
    if (!std::in_range<std::uint32_t>(value)) {
        return dvk_common::unexpected(AckSinkError::sensor_id_out_of_range(std::to_string(value)));
    }
    return static_cast<std::uint32_t>(value);
}

// The caller renders the literal, since numbers and text are written differently; for a setting
// that is not constant the argument is unused and may be empty.
template <class T>
std::string resolved_debug(const ResolvedValue<T>& value, const std::string& literal) {
    if (value.const_value() != nullptr) {
        return "Const(" + literal + ")";
    }
    if (const FieldAddress* address = value.field_address()) {
        return "Field(" + to_string(address->component) + ", " + to_string(address->field) + ")";
    }
    return "Unresolved";
}

// One acknowledgement's part in an episode of tries again on its client's
// lane: the first to begin tells the episode, the last to end it, when it
// was taken, tells that Mevra takes them again.
class RetryEpisode {
  public:
    RetryEpisode(mevra_api::AcknowledgementLane& lane, std::uint32_t sensor_id,
                 const AckSinkError& why)
        : lane_(lane) {
        if (lane_.begin_retrying()) {
            DVK_WARN(kAckSinkTarget, "Mevra did not take an acknowledgement, trying again",
                     {"sensor_id", sensor_id}, {"error", dvk_common::error_chain_text(why)});
        }
    }
    // One begin_retrying must meet one end_retrying. A copied or moved episode would end on the
    // lane twice what was begun once.
    RetryEpisode(const RetryEpisode&) = delete;
    RetryEpisode& operator=(const RetryEpisode&) = delete;
    RetryEpisode(RetryEpisode&&) = delete;
    RetryEpisode& operator=(RetryEpisode&&) = delete;
    ~RetryEpisode() {
        // end_retrying stands first because it has to run for acknowledgements that were not taken
        // as well; behind taken_, the short circuit would leave their begin_retrying without its
        // counterpart.
        if (lane_.end_retrying() && taken_) {
            DVK_INFO(kAckSinkTarget, "Mevra takes the acknowledgements again");
        }
    }

    // Has to be called before the episode is destroyed, as the destructor reads the flag;
    // otherwise the episode ends without a log line.
    void taken() noexcept { taken_ = true; }

  private:
    // Must outlive the episode, whose destructor still calls it.
    mevra_api::AcknowledgementLane& lane_;
    bool taken_ = false;
};

}  // namespace

std::string to_debug_string(const ResolvedValue<std::uint64_t>& value) {
    const std::uint64_t* literal = value.const_value();
    return resolved_debug(value, literal != nullptr ? std::to_string(*literal) : std::string());
}

std::string to_debug_string(const ResolvedValue<std::string>& value) {
    const std::string* literal = value.const_value();
    return resolved_debug(value,
                          literal != nullptr ? dvk_common::debug_quoted(*literal) : std::string());
}

// An acknowledged_at that is not configured stays nullopt instead of becoming Unresolved;
// resolve_acknowledged_at gives no time for either.
ResolvedSettings initial_settings(const AckSettings& settings) {
    return ResolvedSettings{initial_value(settings.sensor_id), initial_value(settings.message),
                            initial_value(settings.ack_duration), initial_value(settings.do_ack),
                            settings.acknowledged_at
                                ? std::optional(initial_value(*settings.acknowledged_at))
                                : std::nullopt};
}

// Builds a whole new set from the configured settings, so no earlier binding survives: a field
// that the new description lacks becomes Unresolved even if it was bound before.
ResolvedSettings bind_settings(const AckSettings& settings,
                               const vantic_core_job::DataPointDescription& description) {
    return ResolvedSettings{
        bind(settings.sensor_id, description), bind(settings.message, description),
        bind(settings.ack_duration, description), bind(settings.do_ack, description),
        settings.acknowledged_at ? std::optional(bind(*settings.acknowledged_at, description))
                                 : std::nullopt};
}

// Whatever is not a non-zero integer means no, without an error: an unbound reference, a missing
// value or a field of another kind. A field holding 1 or -1 asks for the acknowledgement; 0 and
// the text "1" do not.
bool resolve_do_ack(const ResolvedValue<std::uint64_t>& do_ack, const DataPoint& data_point) {
    if (const std::uint64_t* literal = do_ack.const_value()) {
        return *literal != 0;
    }
    const FieldValue* value = bound_value(do_ack, data_point);
    if (value == nullptr) {
        return false;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value->value)) {
        return *integer != 0;
    }
    if (const auto* unsigned_integer = std::get_if<std::uint64_t>(&value->value)) {
        return *unsigned_integer != 0;
    }
    return false;
}

// Gives seconds since 1970 for acknowledgement_deadline. A missing value or one of another kind
// gives nullopt, which costs the point its age but not its acknowledgement.
std::optional<std::uint64_t> resolve_acknowledged_at(
    const std::optional<ResolvedValue<std::uint64_t>>& acknowledged_at,
    const DataPoint& data_point) {
    if (!acknowledged_at) {
        return std::nullopt;
    }
    if (const std::uint64_t* literal = acknowledged_at->const_value()) {
        return *literal;
    }
    const FieldValue* value = bound_value(*acknowledged_at, data_point);
    if (value == nullptr) {
        return std::nullopt;
    }
    // The clamp has to come before the cast: -5 becomes 0, whereas a bare cast would make it a
    // moment near 2^64, far in the future, and the age would come out as zero.
    if (const auto* integer = std::get_if<std::int64_t>(&value->value)) {
        // A moment before 1970 has long passed: any age is as good.
        return static_cast<std::uint64_t>(std::max<std::int64_t>(*integer, 0));
    }
    if (const auto* unsigned_integer = std::get_if<std::uint64_t>(&value->value)) {
        return *unsigned_integer;
    }
    return std::nullopt;
}

// Takes signed and unsigned fields alike and leaves the range to api_sensor_id. A point without a
// value and a value of the wrong kind give different errors, so the log tells a missing field from
// a mistyped one.
dvk_common::Result<std::uint32_t, AckSinkError> resolve_sensor_id(
    const ResolvedValue<std::uint64_t>& sensor_id, const DataPoint& data_point) {
    if (const std::uint64_t* literal = sensor_id.const_value()) {
        return api_sensor_id(*literal);
    }
    const FieldValue* value = bound_value(sensor_id, data_point);
    if (value == nullptr) {
        return dvk_common::unexpected(AckSinkError::no_sensor_id());
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value->value)) {
        return api_sensor_id(*integer);
    }
    if (const auto* unsigned_integer = std::get_if<std::uint64_t>(&value->value)) {
        return api_sensor_id(*unsigned_integer);
    }
    return dvk_common::unexpected(
        AckSinkError::unexpected_field_type(AckSinkError::kUnsignedInteger));
}

// Looks both settings up before judging either, which fixes the order of the errors: a missing
// message comes first, then a missing duration, then a wrong kind. An integer field as message
// therefore gives no_ack_duration when the duration is missing too, and unexpected_field_type when
// it is there.
dvk_common::Result<AckMessage, AckSinkError> resolve_message_and_duration(
    const ResolvedValue<std::string>& message, const ResolvedValue<std::uint64_t>& ack_duration,
    const DataPoint& data_point) {
    // A field of any kind counts as given; only its kind decides below.
    const FieldValue* message_field = bound_value(message, data_point);
    const FieldValue* duration_field = bound_value(ack_duration, data_point);
    const std::string* text = message.const_value();
    if (text == nullptr && message_field == nullptr) {
        return dvk_common::unexpected(AckSinkError::no_message());
    }
    if (text == nullptr) {
        text = std::get_if<std::string>(&message_field->value);
    }
    const std::uint64_t* duration = ack_duration.const_value();
    const bool has_duration = duration != nullptr || duration_field != nullptr;
    // A field counts as a duration only if it is unsigned. A signed 60 leaves the pointer null and
    // ends as unexpected_field_type, unlike a sensor id, which may be signed.
    if (duration == nullptr && duration_field != nullptr) {
        duration = std::get_if<std::uint64_t>(&duration_field->value);
    }
    if (text != nullptr && duration != nullptr) {
        return AckMessage{*text, *duration};
    }
    if (!has_duration) {
        return dvk_common::unexpected(AckSinkError::no_ack_duration());
    }
    return dvk_common::unexpected(
        AckSinkError::unexpected_field_type(AckSinkError::kStringAndInteger));
}

// The cast moves just the AckSettings part out of the configuration. The resolved settings are
// made from the member, not the parameter, so `settings` must be declared before `resolved` in the
// class.
MevraApiAckSink::MevraApiAckSink(vantic_core_job::FqComponentId id_in,
                                 mevra_api::V2Client client_in, Config config_in)
    : id(std::move(id_in)),
      client(std::move(client_in)),
      settings(static_cast<AckSettings&&>(config_in)),
      resolved(initial_settings(settings)) {}

dvk_runtime::Task<vantic_core_job::DataDescriptionMsg::Result> MevraApiAckSink::handle(
    vantic_core_job::DataDescriptionMsg msg, Context& /*ctx*/) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, kAckSinkTarget,
                                      "handle_data_description_message", {{"id", id}});
    // Points handled from here on are read through the new addresses. The description must not be
    // null.
    resolved = bind_settings(settings, *msg.description);
    co_return vantic_core_job::DataDescriptionMsg::Result();
}

// Gives the same empty result whether the sensor was acknowledged, skipped or failed. The tries
// and their pauses are awaited here, so handling one point can last until its deadline.
dvk_runtime::Task<vantic_core_job::DataPointMsg::Result> MevraApiAckSink::handle(
    vantic_core_job::DataPointMsg msg, Context& /*ctx*/) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, kAckSinkTarget,
                                      "handle_data_point_message", {{"id", id}});
    if (!resolve_do_ack(resolved.do_ack, *msg.data_point)) {
        co_return vantic_core_job::DataPointMsg::Result();
    }
    // The point is passed by reference across suspensions; msg is a parameter by value and so
    // stays in this coroutine's frame until the call is done.
    const auto acknowledged = co_await acknowledge_on_its_way(*this, *msg.data_point);
    // Those given up for the stop are told together, once (tell_given_up_acknowledgements).
    if (!acknowledged && acknowledged.error().kind() != AckSinkError::Kind::Stopped) {
        DVK_WARN(kAckSinkTarget, "Failed acknowledge sensor",
                 {"error", dvk_common::error_chain_text(acknowledged.error())});
    }
    co_return vantic_core_job::DataPointMsg::Result();
}

// Draws a pause between half of `longest` and all of it, both ends included, so that
// acknowledgements that failed together do not come back together: 8 s gives 4 to 8 s, and zero
// stays zero. Each thread has its own engine, which needs no lock.
dvk_runtime::Duration spread_pause(dvk_runtime::Duration longest) {
    thread_local std::minstd_rand engine(std::random_device{}());
    const std::uint64_t nanos = longest.as_nanos_saturating();
    std::uniform_int_distribution<std::uint64_t> share(nanos / 2, nanos);
    return dvk_runtime::Duration::from_nanos(share(engine));
}

// Decides whether another try is worth its pause: the client operation must have failed with an
// ApiError that counts as transient. Errors from reading the settings in the point do not qualify.
bool may_pass(const AckSinkError& error) {
    if (error.kind() != AckSinkError::Kind::ClientOperationFailed) {
        return false;
    }
    const auto* failure = error.inner().as<mevra_api::ApiError>();
    return failure != nullptr && mevra_api::is_transient(*failure);
}

// Gives `now` plus what the acknowledgement's age leaves of in_flight. With 15 s allowed and an
// acknowledgement made 4 s ago, 11 s remain; at 15 s of age the deadline is `now` itself, which
// the caller reports as late.
dvk_runtime::TimePoint acknowledgement_deadline(const MevraApiAckSink& sink,
                                                const DataPoint& data_point,
                                                dvk_runtime::TimePoint now) {
    const auto in_flight = dvk_runtime::Duration::from_chrono(sink.settings.in_flight);
    const auto made = resolve_acknowledged_at(sink.resolved.acknowledged_at, data_point);
    if (!made) {
        return dvk_runtime::saturating_add(now, in_flight);
    }
    // Seconds of the system clock: the steady clock has no date.
    const auto utc_now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The comparison guards the unsigned subtraction. If this clock shows 100 and the point says
    // 103, the age is zero instead of a number wrapped to near 2^64.
    const auto age =
        utc_now.count() > 0 && static_cast<std::uint64_t>(utc_now.count()) > *made
            ? dvk_runtime::Duration::from_secs(static_cast<std::uint64_t>(utc_now.count()) - *made)
            : dvk_runtime::Duration::zero();
    return dvk_runtime::saturating_add(now, in_flight - age);
}

// Leaves the loop by co_return when the outcome is final and by break when time runs out or the
// lane closes. The code after the loop then picks the error: stopped, no_turn or gave_up.
dvk_runtime::Task<dvk_common::Result<void, AckSinkError>> acknowledge_on_its_way(
    const MevraApiAckSink& sink, const DataPoint& data_point) {
    const auto executor = co_await asio::this_coro::executor;
    const auto in_flight = sink.settings.in_flight;
    const auto deadline = acknowledgement_deadline(sink, data_point, dvk_runtime::now(executor));
    // Ends before taking a turn or sending a request. With in_flight at 0 and no acknowledged_at
    // the deadline is the present moment, so the acknowledgement is late at once.
    if (deadline <= dvk_runtime::now(executor)) {
        co_return dvk_common::unexpected(AckSinkError::late(in_flight));
    }
    // Declared before the episode and so destroyed after it, as the episode's destructor still
    // uses the lane obtained from this client.
    const mevra_api::V2Client client = sink.client.acknowledging_until(deadline);
    mevra_api::AcknowledgementLane& lane = client.acknowledgements();
    std::optional<RetryEpisode> episode;
    // Holds the latest failure that was worth another try, to be the reason in gave_up.
    std::optional<AckSinkError> failure;
    std::uint32_t tries = 0;
    for (;;) {
        // An empty turn does not say why; lane.closed() after the loop tells a stop from a
        // deadline.
        auto turn = co_await lane.take_turn(deadline);
        if (!turn) {
            break;
        }
        ++tries;
        dvk_common::Result<void, AckSinkError> attempt;
        {
            const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, kAckSinkTarget,
                                              "perform_acknowledge", {{"id", sink.id}});
            attempt = co_await perform_acknowledge(sink, client, data_point);
        }
        // Given back before the pause, so that others waiting on the lane need not sit through it.
        turn.reset();
        if (attempt) {
            if (episode) {
                episode->taken();
            }
            co_return attempt;
        }
        // Asked before the error is judged: a try that fails while the lane closes counts as
        // stopped and its sensor is noted, even if its error alone would have been final.
        if (lane.closed()) {
            break;
        }
        if (!may_pass(attempt.error())) {
            co_return attempt;
        }
        failure = std::move(attempt).error();
        const auto pause = spread_pause(dvk_runtime::pause_after(kRetryBackoff, tries));
        // A pause that would reach the deadline is not begun. With 3 s left and a pause of 4 s,
        // the failure is reported now instead of after a useless wait.
        if (dvk_runtime::saturating_add(dvk_runtime::now(executor), pause) >= deadline) {
            break;
        }
        // Begun once, ahead of the first pause, and kept over the later rounds. An acknowledgement
        // taken at the first try therefore logs no episode.
        if (!episode) {
            // A try that reached Mevra had its sensor id.
            const auto sensor_id = resolve_sensor_id(sink.resolved.sensor_id, data_point);
            episode.emplace(lane, sensor_id.value_or(0), *failure);
        }
        if (!co_await lane.pause(pause)) {
            break;
        }
    }
    // A stop goes before the other reasons. The Stopped kind keeps the data point handler from
    // logging it, so noting the sensor here is what brings it into the common warning.
    if (lane.closed()) {
        if (const auto sensor_id = resolve_sensor_id(sink.resolved.sensor_id, data_point)) {
            lane.given_up(*sensor_id);
        }
        co_return dvk_common::unexpected(AckSinkError::stopped());
    }
    // With the lane open, a try either returned or left its failure here, so none means that no
    // turn came in time.
    if (!failure) {
        co_return dvk_common::unexpected(AckSinkError::no_turn(in_flight));
    }
    co_return dvk_common::unexpected(AckSinkError::gave_up(tries, in_flight, std::move(*failure)));
}

// Makes one try. Sensor id and message are resolved anew each time, and the status is read again,
// so a sensor that came up during a pause ends as a success without being acknowledged.
dvk_runtime::Task<dvk_common::Result<void, AckSinkError>> perform_acknowledge(
    const MevraApiAckSink& sink, const mevra_api::V2Client& client, const DataPoint& data_point) {
    const auto sensor_id = resolve_sensor_id(sink.resolved.sensor_id, data_point);
    if (!sensor_id) {
        co_return dvk_common::unexpected(sensor_id.error());
    }
    auto sensor = co_await mevra_api::read_sensor_overview(client, *sensor_id);
    if (!sensor) {
        co_return dvk_common::unexpected(
            AckSinkError::client_operation_failed(std::move(sensor).error()));
    }
    if (sensor->status != mevra_api::ObjectStatus::Down) {
        co_return dvk_common::Result<void, AckSinkError>();
    }
    // Resolved after the status check, so a sensor that is not down gives no error over a missing
    // message or duration.
    auto message =
        resolve_message_and_duration(sink.resolved.message, sink.resolved.ack_duration, data_point);
    if (!message) {
        co_return dvk_common::unexpected(std::move(message).error());
    }
    dvk_common::Result<void, mevra_api::ApiError> sent;
    {
        const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, kAckSinkTarget,
                                          "send_ack_message", {{"id", sink.id}});
        sent = co_await send_ack_message(client, *sensor_id, std::move(*message));
    }
    if (!sent) {
        co_return dvk_common::unexpected(
            AckSinkError::client_operation_failed(std::move(sent).error()));
    }
    co_return dvk_common::Result<void, AckSinkError>();
}

// Logs the length of the message, not its text, and does so before the text is moved into the
// request.
dvk_runtime::Task<dvk_common::Result<void, mevra_api::ApiError>> send_ack_message(
    const mevra_api::V2Client& client, std::uint32_t sensor_id, AckMessage message) {
    DVK_DEBUG(kAckSinkTarget, "Acknowledging sensor", {"sensor_id", sensor_id},
              {"duration", message.duration}, {"message_length", message.text.size()});
    co_return co_await mevra_api::acknowledge_sensor(client, sensor_id, message.duration,
                                                     std::move(message.text));
}

// Sensors given up after this call are not in its warning, so it belongs after the sinks have
// ended their work. An empty list logs nothing.
void tell_given_up_acknowledgements(const mevra_api::SharedClientCache& cache) {
    const std::vector<std::uint32_t> sensors = cache.take_given_up_acknowledgements();
    if (sensors.empty()) {
        return;
    }
    DVK_WARN(kAckSinkTarget,
             "Gave up the acknowledgements still on their way to Mevra at the stop; acknowledge "
             "these sensors' alarms again",
             {"sensor_ids", fmt::format("{}", fmt::join(sensors, ", "))},
             {"count", sensors.size()});
}

std::string MevraApiAckSinkFactory::debug_string() const {
    return "MevraApiAckSinkFactory { cache: " + mevra_api::to_debug_string(cache) + " }";
}

// A bad configuration and a client that cannot be had both end as configuration_invalid before an
// actor exists. The client has to be fetched while the configuration is still whole, as it is
// moved into the sink afterwards.
dvk_runtime::Task<
    dvk_common::Result<std::shared_ptr<vantic_core_job::Consumer>, vantic_core_job::ComponentError>>
MevraApiAckSinkFactory::create(std::string config_text, vantic_core_job::FqComponentId id) const {
    using vantic_core_job::ComponentError;
    auto config = read_config(config_text);
    if (!config) {
        co_return dvk_common::unexpected(ComponentError::configuration_invalid(config.error()));
    }
    auto client = cache.get_or_create_client(config->api);
    if (!client) {
        co_return dvk_common::unexpected(ComponentError::configuration_invalid(client.error()));
    }
    // Named only now, so that a failed creation uses up no number.
    auto options = dvk_actors::ActorOptions<MevraApiAckSink>{
        dvk_actors::next_actor_name<MevraApiAckSink>(), {}, dvk_actors::default_mailbox_capacity};
    // The actor runs on the executor of the coroutine that awaits the creation, and the returned
    // consumer takes over its handle.
    auto handle = dvk_actors::ActorBuilder<MevraApiAckSink>(
                      MevraApiAckSink(std::move(id), std::move(*client), std::move(*config)),
                      std::move(options))
                      .spawn(co_await asio::this_coro::executor);
    co_return vantic_core_job::make_consumer(std::move(handle));
}

}  // namespace vantic_sink_mevra
