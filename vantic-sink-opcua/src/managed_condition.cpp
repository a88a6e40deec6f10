/*
 * Keeps an OPC UA alarm condition in step with the data points of a sink. create_managed_condition
 * resolves the configured fields, takes over or creates the condition and looks up the ids of its
 * state nodes. For a data point, check_condition picks the observed text and the message;
 * update_condition_state then reads the active and acknowledged states from the server, lets
 * choose_rule pick a transition, lets await_acknowledgement hold it back and has apply_rule carry
 * it out. Between data points, ManagedCondition remembers whether the source had acknowledged and
 * which client acknowledgement is awaited. Creation takes the server lock itself, while updates
 * work under the caller's lock.
 */
#include "vantic_sink_opcua/managed_condition.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "dvk_tracing.hpp"
#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/date_time.hpp"
#include "opcua_binding/node_access.hpp"
#include "opcua_binding/strings.hpp"
#include "opcua_binding/variant.hpp"

namespace vantic_sink_opcua {

namespace {

namespace ua = opcua_binding;
constexpr std::string_view kConditionTarget = "vantic_sink_opcua::managed_condition";
// Appended to the main node's identifier: a node "Pump" gets the condition "Pump.SensorDown" in
// its own namespace. With another suffix, a condition that already exists on the server would no
// longer be found and taken over.
constexpr std::string_view kConditionSuffix = ".SensorDown";
constexpr std::string_view kConditionName = "SensorDown";
constexpr std::uint16_t kConditionNamespace = 1;

std::optional<ResolvedFieldRef> resolve(const vantic_core_job::ComponentFieldRef& ref,
                                        const vantic_core_job::DataPointDescription& description) {
    if (auto found = description.find_field(ref)) {
        return ResolvedFieldRef{std::move(found->first), found->second};
    }
    return std::nullopt;
}

// Null covers two cases that the callers treat alike: the data point has no such field, or the
// field does not hold text. The pointer leads into the data point and must not outlive it.
const std::string* text_of(const vantic_core_job::DataPoint& data_point,
                           const ResolvedFieldRef& ref) {
    const vantic_core_job::FieldValue* value = data_point.field_value(ref.component, ref.field);
    return value != nullptr ? std::get_if<std::string>(&value->value) : nullptr;
}

enum class Rule : std::uint8_t { Acknowledge, RaiseAgain, Raise, Clear, None };

// The first match wins. Take "down" as the alarm text and "ack" as the acknowledged text: "down"
// gives Raise on an idle condition and RaiseAgain on an acknowledged one, "ack" gives Acknowledge
// while unacknowledged, and "up" gives Clear if the condition is active or acknowledged.
Rule choose_rule(const ManagedCondition& condition, std::string_view value, bool active,
                 bool acked) {
    const bool acknowledging = value == condition.acknowledged_condition;
    if (acknowledging && !acked) {
        return Rule::Acknowledge;
    }
    if (value == condition.alarm_condition) {
        // An acknowledged alarm in alarm is a new alarm, also one acknowledged
        // after it cleared: it must be acknowledged again.
        if (acked) {
            return Rule::RaiseAgain;
        }
        // An alarm that is already raised and unacknowledged needs nothing more, so repeated data
        // points with the alarm text do not repeat the event.
        return active ? Rule::None : Rule::Raise;
    }
    // A repeated acknowledged text on an acknowledged condition ends here as None. Other texts
    // clear the condition, but only if one of the two states is set, so an idle condition sends no
    // events.
    return !acknowledging && (active || acked) ? Rule::Clear : Rule::None;
}

// How long ago the condition's "Time" is, at most the grace: after a
// client's acknowledgement it holds the acknowledgement's moment. Zero when
// it cannot be read or lies ahead.
std::chrono::nanoseconds age_of_time(ua::ServerLock& server, const ua::NodeId& time_id) {
    auto read = ua::read_node_value(server, time_id);
    if (!read) {
        // With zero the wait starts at the present moment, so an unreadable time makes it longer
        // and not shorter.
        return {};
    }
    auto time = ua::variant_to_date_time(read->value);
    if (!time) {
        return {};
    }
    // An OPC UA DateTime counts in steps of 100 nanoseconds, so a grace of 10 seconds would be
    // 100,000,000 ticks. The age is capped in ticks before it is multiplied, which keeps the
    // product within range even for a very old time.
    constexpr std::int64_t kNanosPerTick = 100;
    constexpr std::int64_t kGraceTicks =
        std::chrono::nanoseconds(kAcknowledgementGrace).count() / kNanosPerTick;
    const std::int64_t now = ua::date_time_now().ticks;
    if (time->ticks >= now) {
        return {};
    }
    // Both are positive: the difference cannot overflow.
    return std::chrono::nanoseconds(std::min(now - time->ticks, kGraceTicks) * kNanosPerTick);
}

// A raise again of an alarm that a client acknowledged while it was raised
// (and not after the monitoring server had acknowledged it) waits for the
// acknowledgement's way, counted from the acknowledgement's moment as the
// acknowledgement sink counts it; any other outcome ends the wait. The clock
// is read only while an acknowledgement is awaited.
Rule await_acknowledgement(ManagedCondition& condition, ua::ServerLock& server, Rule rule,
                           bool active, const Clock& clock) {
    auto& awaited = condition.awaited_acknowledgement;
    // acknowledged_by_source still describes the previous data point here, because
    // update_condition_state sets it after this call. An inactive condition is let through at
    // once: its alarm had cleared, so this one is new.
    if (rule != Rule::RaiseAgain || !active || condition.acknowledged_by_source) {
        awaited.reset();
        return rule;
    }
    if (!awaited) {
        // The data point that starts the wait is not counted itself. Subtracting the age moves the
        // start back to the client's acknowledgement: if that was 3 seconds ago, 3 seconds of the
        // grace are already used up.
        awaited = AwaitedAcknowledgement{clock() - age_of_time(server, condition.time_id), 0};
        return Rule::None;
    }
    // Counting stops at the limit, so the counter cannot overflow while the time limit is still
    // open.
    if (awaited->points < kAcknowledgementGracePoints) {
        ++awaited->points;
    }
    // Both limits must be reached, points and time. If the point limit were 3, the first data
    // point would start the wait, the next two would count 1 and 2 and be held back, and the
    // fourth would pass once the time is over too.
    if (awaited->points < kAcknowledgementGracePoints ||
        clock() - awaited->since < kAcknowledgementGrace) {
        return Rule::None;
    }
    // Without this, a client that acknowledges again before the next data point would meet the
    // old, finished wait, and the alarm would be raised again without a new grace.
    awaited.reset();
    DVK_INFO(kConditionTarget,
             "The acknowledgement was not confirmed by the monitoring server, raising the alarm "
             "again",
             {"name", condition.source_name},
             {"condition_id", ua::to_string(condition.condition_id)});
    return rule;
}

// Each chain stops at its first failing step and the earlier steps stay in effect. The next data
// point starts from the states then read from the server, so it continues from whatever took hold.
dvk_common::Result<void, ua::Error> apply_rule(ua::ServerLock& server, const ua::NodeId& id,
                                               Rule rule, std::string_view message) {
    // The raise rules need no trigger: the library reports the activation
    // itself, carrying the message written just before.
    switch (rule) {
        case Rule::Acknowledge:
            // The condition is made active first because the acknowledged text can arrive without
            // the alarm text before it. The event is triggered last, so that it goes out with the
            // final states and the message.
            return ua::set_condition_active(server, id)
                .and_then([&] { return ua::set_condition_acknowledged(server, id); })
                .and_then([&] { return ua::set_condition_message(server, id, message); })
                .and_then([&] { return ua::trigger_condition_event(server, id); });
        case Rule::RaiseAgain:
            // The condition is still acknowledged here and may be active too, so it is reset
            // before it is activated anew.
            return ua::reset_condition(server, id)
                .and_then([&] { return ua::set_condition_message(server, id, message); })
                .and_then([&] { return ua::set_condition_active(server, id); });
        case Rule::Raise:
            // No reset is needed: choose_rule picks Raise only for a condition that is neither
            // active nor acknowledged.
            return ua::set_condition_message(server, id, message).and_then([&] {
                return ua::set_condition_active(server, id);
            });
        case Rule::Clear:
            // The trigger comes last, so that the event goes out after both the reset and the new
            // message.
            return ua::reset_condition(server, id)
                .and_then([&] { return ua::set_condition_message(server, id, message); })
                .and_then([&] { return ua::trigger_condition_event(server, id); });
        case Rule::None:
            break;
    }
    return {};
}

}  // namespace

// An empty result means that a configured field is not in the description. A fixed message is no
// failure: fields.message then stays empty, and create_managed_condition takes that as the sign to
// use the constant text.
std::optional<ResolvedAlarmFields> resolve_alarm_fields(
    const AlarmConfig& alarm, const vantic_core_job::DataPointDescription& description) {
    auto observed = resolve(alarm.observe, description);
    if (!observed) {
        return std::nullopt;
    }
    ResolvedAlarmFields fields{std::move(*observed), std::nullopt};
    if (const auto* ref = alarm.message.field_ref()) {
        fields.message = resolve(*ref, description);
        if (!fields.message) {
            return std::nullopt;
        }
    }
    return fields;
}

namespace {

// Takes two steps down by browse name, from the condition to the variable and from there to its
// property, as in "ActiveState" and then "Id". Both names are looked up in namespace 0.
dvk_common::Result<ua::NodeId, ua::Error> find_condition_state_id(ua::ServerLock& server,
                                                                  const ua::NodeId& condition,
                                                                  std::string_view variable,
                                                                  std::string_view property) {
    auto variable_name = ua::qualified_name_ns0(variable);
    auto property_name = ua::qualified_name_ns0(property);
    // If both names are unusable, the error of the variable name is the one reported.
    if (!variable_name || !property_name) {
        return dvk_common::unexpected(ua::Error::parsing_string(ua::StringError::null_in_string(
            variable_name ? property_name.error() : variable_name.error())));
    }
    return ua::find_child_by_browse_name(server, condition, std::move(*variable_name))
        .and_then([&](ua::NodeId node) {
            return ua::find_child_by_browse_name(server, std::move(node),
                                                 std::move(*property_name));
        })
        .transform_error(ua::Error::bad_or_uncertain_sc);
}

dvk_common::Result<bool, ua::Error> read_condition_bool(ua::ServerLock& server,
                                                        const ua::NodeId& node) {
    return ua::read_node_value(server, node)
        .and_then([](ua::NodeValue read) -> dvk_common::Result<bool, ua::Error> {
            // A read can succeed and still deliver a value with a bad status, so the status is
            // checked before the value is converted.
            if (auto status = ua::status_into_result(read.status); !status) {
                return dvk_common::unexpected(ua::Error::bad_or_uncertain_sc(status.error()));
            }
            return ua::variant_to_bool(std::move(read.value))
                .transform_error(ua::Error::variant_conversion);
        });
}

}  // namespace

// Searches for the node by name on each call. update_condition_state uses the ids kept in
// ManagedCondition instead and so saves the two lookups per state.
dvk_common::Result<bool, ua::Error> read_condition_state_id(ua::ServerLock& server,
                                                            const ua::NodeId& condition,
                                                            std::string_view variable,
                                                            std::string_view property) {
    return find_condition_state_id(server, condition, variable, property)
        .and_then([&](const ua::NodeId& node) { return read_condition_bool(server, node); });
}

dvk_common::Result<ManagedCondition, OpcUaSinkError> create_managed_condition(
    const SharedServer& server, const ua::NodeId& main_node, std::string_view main_node_name,
    const vantic_core_job::DataPointDescription& description, const AlarmConfig& alarm) {
    // Done before the lock is taken and before a node is created, so a configuration that does not
    // match leaves the server unchanged.
    auto fields = resolve_alarm_fields(alarm, description);
    if (!fields) {
        return dvk_common::unexpected(OpcUaSinkError::alarm_config_does_not_match());
    }
    const ua::NodeId type = ua::ns0_node_id(kOffNormalAlarmType);
    // The name is a constant without a null character, so value() has a result to give.
    auto browse_name = ua::qualified_name(kConditionNamespace, kConditionName).value();
    // Held until the function returns, so that no other holder of the lock can add or remove the
    // node between the existence check and the creation.
    ua::ServerLock lock = server->lock();
    auto identifier = ua::node_id_identifier_string(main_node);
    if (!identifier) {
        return dvk_common::unexpected(
            OpcUaSinkError::node_id_has_no_string_representation(main_node));
    }
    auto requested = ua::node_id_string(ua::node_id_namespace(main_node),
                                        *identifier + std::string(kConditionSuffix));
    if (!requested) {
        return dvk_common::unexpected(OpcUaSinkError::parsing_string(
            ua::StringError::null_in_string(std::move(requested).error())));
    }
    auto exists = ua::node_exists(lock, *requested);
    if (!exists) {
        return dvk_common::unexpected(OpcUaSinkError::opcua_failure(std::move(exists).error()));
    }
    ua::NodeId condition_id;
    // The id follows from the main node alone, so a second creation for the same node finds the
    // first condition. The severity is set only when the condition is created; one that is taken
    // over keeps its own.
    if (*exists) {
        DVK_DEBUG(kConditionTarget, "Taking over the existing condition",
                  {"condition_id", ua::to_string(*requested)});
        condition_id = std::move(*requested);
    } else {
        auto created =
            ua::create_condition(lock, std::move(*requested), main_node, type, browse_name)
                .and_then([&](ua::NodeId id) {
                    // Setting the severity yields no value, so transform passes the id on. The
                    // move is in the callback because the id is still needed for the call itself.
                    return ua::set_condition_severity(lock, id, alarm.severity).transform([&] {
                        return std::move(id);
                    });
                });
        if (!created) {
            return dvk_common::unexpected(
                OpcUaSinkError::opcua_failure(std::move(created).error()));
        }
        condition_id = std::move(*created);
    }
    // Looked up once here, so that a data point costs reads and no searches by name.
    auto active_state = find_condition_state_id(lock, condition_id, "ActiveState", "Id");
    auto acked_state = find_condition_state_id(lock, condition_id, "AckedState", "Id");
    if (!active_state || !acked_state) {
        return dvk_common::unexpected(OpcUaSinkError::opcua_failure(
            active_state ? std::move(acked_state).error() : std::move(active_state).error()));
    }
    // age_of_time reads this node to find out when a client acknowledged the alarm.
    auto time =
        ua::find_child_by_browse_name(lock, condition_id, ua::qualified_name_ns0("Time").value());
    if (!time) {
        return dvk_common::unexpected(
            OpcUaSinkError::opcua_failure(ua::Error::bad_or_uncertain_sc(time.error())));
    }
    // const_text() is not null in the second case: an unresolved reference has already failed
    // above, so an empty message field means a fixed text.
    ConditionMessage message = fields->message ? ConditionMessage(std::move(*fields->message))
                                               : ConditionMessage(*alarm.message.const_text());
    // The values are matched to the members by position. Four of them are node ids and several are
    // strings, so two swapped entries of the same type would still compile. Members that are not
    // listed start with their defaults.
    return ManagedCondition{
        std::move(fields->observed), alarm.condition,         alarm.acknowledged_condition,
        std::move(message),          std::move(condition_id), std::move(*active_state),
        std::move(*acked_state),     std::move(*time),        std::string(main_node_name)};
}

dvk_common::Result<void, OpcUaSinkError> check_condition(
    std::optional<ManagedCondition>& condition, ua::ServerLock& lock,
    const vantic_core_job::DataPoint& data_point, const Clock& clock) {
    if (!condition) {
        return {};
    }
    const std::string* observed = text_of(data_point, condition->observed_field);
    if (observed == nullptr) {
        // A data point without the observed text leaves the condition as it is; it does not count
        // as a value that clears the alarm.
        return {};
    }
    // Views either the condition's own text or the data point, and both outlive the call below. If
    // the referenced field is missing, the message stays empty and the state is still updated.
    std::string_view message;
    if (const auto* fixed = std::get_if<std::string>(&condition->message)) {
        message = *fixed;
    } else {
        const auto& ref = std::get<ResolvedFieldRef>(condition->message);
        if (const std::string* text = text_of(data_point, ref)) {
            message = *text;
        } else {
            DVK_WARN(kConditionTarget, "references message field not found",
                     {"message", vantic_core_job::to_string(ref.component) + "/" +
                                     vantic_core_job::to_string(ref.field)});
        }
    }
    return update_condition_state(*condition, lock, *observed, message, clock);
}

dvk_common::Result<void, OpcUaSinkError> update_condition_state(ManagedCondition& condition,
                                                                ua::ServerLock& lock,
                                                                std::string_view value,
                                                                std::string_view message,
                                                                const Clock& clock) {
    const dvk_tracing::SpanGuard span(
        dvk_tracing::Level::Trace, kConditionTarget, "update_condition_state",
        {{"self.alarm_condition", condition.alarm_condition},
         {"self.acknowledged_condition", condition.acknowledged_condition},
         {"value", value}});
    const ua::NodeId& id = condition.condition_id;
    // The states are read from the server for each data point and not remembered here, because a
    // client can acknowledge the alarm in between. If one of the reads fails, no rule is chosen
    // and the remembered fields stay unchanged.
    auto done =
        read_condition_bool(lock, condition.active_state_id)
            .and_then([&](bool active) {
                return read_condition_bool(lock, condition.acked_state_id)
                    .transform([active](bool acked) {
                        return std::pair{active, acked};
                    });
            })
            .and_then([&](std::pair<bool, bool> states) {
                const auto [active, acked] = states;
                const Rule rule = await_acknowledgement(
                    condition, lock, choose_rule(condition, value, active, acked), active, clock);
                // Set after await_acknowledgement has used the previous value, and before the rule
                // is applied, so it holds even if applying fails. If the source sends its
                // acknowledged text and then the alarm text, the flag is still true in the second
                // call and the alarm is raised again without a wait.
                condition.acknowledged_by_source = value == condition.acknowledged_condition;
                return apply_rule(lock, id, rule, message);
            })
            .transform_error(OpcUaSinkError::opcua_failure);
    DVK_TRACE(
        kConditionTarget, "",
        {"return", done ? std::string("Ok(())") : "Err(" + to_debug_string(done.error()) + ")"});
    return done;
}

}  // namespace vantic_sink_opcua
