#pragma once

// The sink component type "mevra_api_ack_sink": an actor that acknowledges a
// Mevra sensor when a data point says so. Its settings are bound to the
// fields of each data description; for each data point whose do_ack is
// nonzero it reads the sensor and, only when the sensor is DOWN, posts the
// acknowledgement with the point's message and duration.
//
// An acknowledgement is an operator's action that must not be lost on the
// way: it waits its turn in the lane that every sink of the client shares,
// so that a burst reaches Mevra as a queue in the order the acknowledgements
// were made, and a try that failed for now (no connection, a time-out, a
// 5xx) is made again after a pause that doubles, the sensor read anew, for
// as long as the acknowledgement may be on its way, counted from the moment
// it was made. No request reaches Mevra after that time: its alarm may be
// raised again by then. Only a refusal of Mevra, a fault of the point's
// values or the end of that time gives up, logged at WARN with the reason;
// the next data point is a new acknowledgement. The stop of the program
// gives up those still on their way, and they are told together.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "dvk_actors.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/backoff.hpp"
#include "dvk_runtime/clock.hpp"
#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/executor.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/error.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_core_job/registry.hpp"
#include "vantic_sink_mevra/config.hpp"
#include "vantic_sink_mevra/error.hpp"

namespace vantic_sink_mevra {

inline constexpr std::string_view kAckSinkComponentType = "mevra_api_ack_sink";
// The log target of the sink's spans and events.
inline constexpr std::string_view kAckSinkTarget = "vantic_sink_mevra";

// One field of one component's measurement.
struct FieldAddress {
    vantic_core_job::FqComponentId component;
    vantic_core_job::FieldId field;

    friend bool operator==(const FieldAddress&, const FieldAddress&) = default;
};

// A setting bound to the incoming data: its literal, the field it refers to,
// or Unresolved while no description holds that field.
template <class T>
class ResolvedValue {
  public:
    static ResolvedValue constant(T value) {
        return ResolvedValue(Value(std::in_place_index<0>, std::move(value)));
    }
    static ResolvedValue field(FieldAddress address) {
        return ResolvedValue(Value(std::in_place_index<1>, std::move(address)));
    }
    static ResolvedValue unresolved() { return ResolvedValue(Value(std::in_place_index<2>)); }

    [[nodiscard]] const T* const_value() const noexcept { return std::get_if<0>(&value_); }
    [[nodiscard]] const FieldAddress* field_address() const noexcept {
        return std::get_if<1>(&value_);
    }
    [[nodiscard]] bool is_unresolved() const noexcept { return value_.index() == 2; }

    friend bool operator==(const ResolvedValue&, const ResolvedValue&) = default;

  private:
    using Value = std::variant<T, FieldAddress, std::monostate>;
    explicit ResolvedValue(Value value) : value_(std::move(value)) {}
    Value value_;
};

// Const(5), Const("text"), Field(7/alarms, Field#1), Unresolved.
std::string to_debug_string(const ResolvedValue<std::uint64_t>& value);
std::string to_debug_string(const ResolvedValue<std::string>& value);

struct ResolvedSettings {
    ResolvedValue<std::uint64_t> sensor_id;
    ResolvedValue<std::string> message;
    ResolvedValue<std::uint64_t> ack_duration;
    ResolvedValue<std::uint64_t> do_ack;
    std::optional<ResolvedValue<std::uint64_t>> acknowledged_at;  // none when not configured

    friend bool operator==(const ResolvedSettings&, const ResolvedSettings&) = default;
};

// Before any description: the literals, and Unresolved for every reference.
ResolvedSettings initial_settings(const AckSettings& settings);
// Every setting bound afresh: a reference to the first field of the
// description with its component id and field name (whatever the job).
ResolvedSettings bind_settings(const AckSettings& settings,
                               const vantic_core_job::DataPointDescription& description);

// Whether to acknowledge: a nonzero literal, or a nonzero Integer or
// UnsignedInteger field; anything else is no.
bool resolve_do_ack(const ResolvedValue<std::uint64_t>& do_ack,
                    const vantic_core_job::DataPoint& data_point);
// When the acknowledgement was made, in whole seconds since 1970 (UTC): the
// literal or an Integer or UnsignedInteger field; none without a value.
std::optional<std::uint64_t> resolve_acknowledged_at(
    const std::optional<ResolvedValue<std::uint64_t>>& acknowledged_at,
    const vantic_core_job::DataPoint& data_point);
// The sensor to acknowledge: the literal or an Integer or UnsignedInteger
// field, taken whole; a value outside the API's sensor ids is refused.
dvk_common::Result<std::uint32_t, AckSinkError> resolve_sensor_id(
    const ResolvedValue<std::uint64_t>& sensor_id, const vantic_core_job::DataPoint& data_point);

struct AckMessage {
    std::string text;
    std::uint64_t duration = 0;

    friend bool operator==(const AckMessage&, const AckMessage&) = default;
};
// A String message and an UnsignedInteger duration.
dvk_common::Result<AckMessage, AckSinkError> resolve_message_and_duration(
    const ResolvedValue<std::string>& message, const ResolvedValue<std::uint64_t>& ack_duration,
    const vantic_core_job::DataPoint& data_point);

// The state of one sink actor.
class MevraApiAckSink {
  public:
    static constexpr std::string_view actor_name = "MevraApiAckSink";
    static constexpr std::string_view module_path = "vantic_sink_mevra";
    using Messages =
        dvk_actors::Messages<vantic_core_job::DataPointMsg, vantic_core_job::DataDescriptionMsg>;
    using Context = dvk_actors::ActorContext<MevraApiAckSink>;

    MevraApiAckSink(vantic_core_job::FqComponentId id_in, mevra_api::V2Client client_in,
                    Config config_in);

    // Both always succeed: a failed acknowledgement is logged here.
    dvk_runtime::Task<vantic_core_job::DataPointMsg::Result> handle(
        vantic_core_job::DataPointMsg msg, Context& ctx);
    dvk_runtime::Task<vantic_core_job::DataDescriptionMsg::Result> handle(
        vantic_core_job::DataDescriptionMsg msg, Context& ctx);

    vantic_core_job::FqComponentId id;
    mevra_api::V2Client client;
    AckSettings settings;
    ResolvedSettings resolved;
};

// One try through `client` (the sink's, limited to the acknowledgement's
// time): the sensor id, the sensor's status, and for a DOWN sensor the
// message and the POST. Success also when the sensor is not DOWN and nothing
// is sent. A failed read is not logged here: whoever tries tells why.
dvk_runtime::Task<dvk_common::Result<void, AckSinkError>> perform_acknowledge(
    const MevraApiAckSink& sink, const mevra_api::V2Client& client,
    const vantic_core_job::DataPoint& data_point);

// The longest pauses between tries. Half a second lets the burst in front of
// a try pass at a server that refused it for being busy, and a server that
// was down for a moment is asked again within seconds; doubling up to four
// seconds leaves more than three tries within the shortest time an
// acknowledgement may be on its way (15 s) and asks a server that stays
// down once every few seconds for each acknowledgement waiting.
inline constexpr dvk_runtime::Backoff kRetryBackoff{dvk_runtime::Duration::from_millis(500),
                                                    dvk_runtime::Duration::from_secs(4)};

// The pause taken: from half of `longest` up to all of it, at random. The
// acknowledgements of a burst that a busy server refused all at once would
// otherwise come back all at once, and find it as busy as before.
[[nodiscard]] dvk_runtime::Duration spread_pause(dvk_runtime::Duration longest);

// Whether a try failed for now: Mevra could not be reached or answered that
// it could not take the request then (see mevra_api::is_transient).
[[nodiscard]] bool may_pass(const AckSinkError& error);

// The end of the time the acknowledgement of `data_point` may take on its
// way, in the runtime's time of which `now` is the present: `in_flight`
// after the moment it was made (`acknowledged_at`, or now without one), as
// the alarm's wait for it counts from then too. Saturates.
[[nodiscard]] dvk_runtime::TimePoint acknowledgement_deadline(
    const MevraApiAckSink& sink, const vantic_core_job::DataPoint& data_point,
    dvk_runtime::TimePoint now);

// Tries until Mevra takes the acknowledgement, a try fails for good, the
// time it may take on its way runs out or the program stops. Each try waits
// its turn in the client's lane, and holds it for its requests only, not
// for the pause after it; each request gets only the time left, and no try
// or pause begins that would end after it. The first acknowledgement tried
// again while no other is opens an episode, told once at WARN with its
// reason; the last one taken while none is left to try again closes it at
// INFO. At the stop (the lane closed) it ends after the request at hand,
// with Stopped, and leaves its sensor in the lane.
dvk_runtime::Task<dvk_common::Result<void, AckSinkError>> acknowledge_on_its_way(
    const MevraApiAckSink& sink, const vantic_core_job::DataPoint& data_point);

// The acknowledgement POST. It logs the sensor and the message's length,
// never the message, which is the operator's text.
dvk_runtime::Task<dvk_common::Result<void, mevra_api::ApiError>> send_ack_message(
    const mevra_api::V2Client& client, std::uint32_t sensor_id, AckMessage message);

// After the stop of the acknowledgements (SharedClientCache::
// stop_acknowledgements) and of the sinks: one WARN that names every sensor
// whose acknowledgement was given up for it, so that an operator knows to
// acknowledge those alarms again; nothing when there is none.
void tell_given_up_acknowledgements(const mevra_api::SharedClientCache& cache);

class MevraApiAckSinkFactory final
    : public vantic_core_job::ComponentFactory<vantic_core_job::Consumer> {
  public:
    explicit MevraApiAckSinkFactory(mevra_api::SharedClientCache cache_in)
        : cache(std::move(cache_in)) {}

    // MevraApiAckSinkFactory { cache: ClientCache }.
    [[nodiscard]] std::string debug_string() const override;
    [[nodiscard]] std::string_view component_type() const override { return kAckSinkComponentType; }
    // Reads the configuration, takes the client for its connection from the
    // cache and starts the sink; both failures are ConfigurationInvalidErr.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<std::shared_ptr<vantic_core_job::Consumer>,
                                                       vantic_core_job::ComponentError>>
    create(std::string config, vantic_core_job::FqComponentId id) const override;

    mevra_api::SharedClientCache cache;
};

}  // namespace vantic_sink_mevra
