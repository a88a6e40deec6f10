/*
 * Builds the errors of the alarm source, each from a kind, a row of fixed text and what it carries
 * from its cause. The named functions choose the kind and pack the cause, and the constructors
 * look up the row and pass both to the base. Some kinds also keep the status code or actor error
 * as a value, beside the carried form.
 */
#include "vantic_source_opcua/error.hpp"

#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"

namespace vantic_source_opcua {
namespace {

using dvk_common::Carried;
using dvk_common::carried_error;
using dvk_common::CauseRule;

// Only the InvalidConditionNode row has a placeholder, and invalid_condition_node is the function
// that supplies a text for it. A placeholder added to another row needs its text pushed in the
// same way.
constexpr dvk_common::ErrorRows<OpcUaAlarmSourceError::Kind> alarm_source_error_rows({
    {"InvalidYamlConfig", "The provided config is not valid YAML", CauseRule::Carried},
    {"InvalidConditionNode", "Invalid condition node id: {}", CauseRule::Carried},
    {"InvalidConfig", "Could not create OPC UA client", CauseRule::Carried},
    {"NodeNotFound", "Target node not found", CauseRule::Carried},
    {"MaximumRetriesReached", "Could not connect to the server", CauseRule::Carried},
    {"NoConnectionAttempt", "No connection to the server was attempted", CauseRule::None},
    {"CommunicationFailure", "", CauseRule::TextOnly},
    {"ConnectionTimeout", "Connection to the server timed out", CauseRule::Carried},
    {"SubscriptionFailed", "Could not subscribe to the events of the node", CauseRule::Carried},
});

}  // namespace

OpcUaAlarmSourceError::OpcUaAlarmSourceError(Kind kind, Carried carried)
    : ErrorBase(alarm_source_error_rows[kind], std::move(carried)), kind_(kind) {}

// Delegates first, so the base and the kind are set before the body stores the actor error;
// communication_failure comes through here too.
OpcUaAlarmSourceError::OpcUaAlarmSourceError(dvk_actors::ActorError error)
    : OpcUaAlarmSourceError(Kind::CommunicationFailure, carried_error(error)) {
    actor_error_ = error;
}

OpcUaAlarmSourceError OpcUaAlarmSourceError::invalid_yaml_config(dvk_yaml::Error error) {
    // The debug text has to be made before the return below moves the error away.
    std::string debug = dvk_common::DebugStruct("Error")
                            .field("message", dvk_common::debug_quoted(to_string(error)))
                            .finish();
    return {Kind::InvalidYamlConfig, {{}, std::move(error), std::move(debug)}};
}

OpcUaAlarmSourceError OpcUaAlarmSourceError::invalid_condition_node(
    const opcua_binding::StringError& error) {
    // The error is passed on without a move, because its text is still read on the next line.
    Carried carried = carried_error(error);
    carried.texts.push_back(to_string(error));
    return {Kind::InvalidConditionNode, std::move(carried)};
}

OpcUaAlarmSourceError OpcUaAlarmSourceError::invalid_config(opcua_binding::Error error) {
    return {Kind::InvalidConfig, carried_error(std::move(error))};
}

OpcUaAlarmSourceError OpcUaAlarmSourceError::node_not_found(opcua_binding::StatusCode status) {
    OpcUaAlarmSourceError out(Kind::NodeNotFound, carried_error(status));
    out.status_ = status;
    return out;
}

// Wraps the last attempt's error as the cause: a refused connection, for example, reads as
// MaximumRetriesReached over InvalidConfig over the binding's error.
OpcUaAlarmSourceError OpcUaAlarmSourceError::maximum_retries_reached(OpcUaAlarmSourceError last) {
    return {Kind::MaximumRetriesReached, carried_error(std::move(last))};
}

OpcUaAlarmSourceError OpcUaAlarmSourceError::no_connection_attempt() {
    return OpcUaAlarmSourceError(Kind::NoConnectionAttempt);
}

OpcUaAlarmSourceError OpcUaAlarmSourceError::communication_failure(dvk_actors::ActorError error) {
    return OpcUaAlarmSourceError(error);
}

OpcUaAlarmSourceError OpcUaAlarmSourceError::connection_timeout(
    std::optional<OpcUaAlarmSourceError> why) {
    // Without an earlier failure to blame, the timeout stands alone with no cause.
    if (!why) {
        return OpcUaAlarmSourceError(Kind::ConnectionTimeout);
    }
    return {Kind::ConnectionTimeout, carried_error(std::move(*why))};
}

OpcUaAlarmSourceError OpcUaAlarmSourceError::subscription_failed(opcua_binding::StatusCode status) {
    OpcUaAlarmSourceError out(Kind::SubscriptionFailed, carried_error(status));
    out.status_ = status;
    return out;
}

}  // namespace vantic_source_opcua
