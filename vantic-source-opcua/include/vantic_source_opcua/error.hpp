#pragma once

// The error of every operation of the alarm source, its client pool and its
// safe client. Each kind has a fixed display text; what it wraps is its cause
// in the error chain, except for CommunicationFailure, which shows the actor
// error's own text, and InvalidConditionNode, which shows the text it carries.

#include <cstdint>
#include <optional>
#include <string>

#include "dvk_actors/state.hpp"
#include "dvk_common/error_kind.hpp"
#include "dvk_yaml/error.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/status_code.hpp"

namespace vantic_source_opcua {

class OpcUaAlarmSourceError : public dvk_common::ErrorBase {
  public:
    enum class Kind : std::uint8_t {
        InvalidYamlConfig,
        InvalidConditionNode,
        InvalidConfig,
        NodeNotFound,
        MaximumRetriesReached,
        NoConnectionAttempt,
        CommunicationFailure,
        ConnectionTimeout,
        // The server refused the event subscription for another reason than
        // an unknown node; the status says which.
        SubscriptionFailed,
        kind_count
    };

    // CommunicationFailure: what a failed exchange with one of the actors gives.
    explicit OpcUaAlarmSourceError(dvk_actors::ActorError error);

    [[nodiscard]] static OpcUaAlarmSourceError invalid_yaml_config(dvk_yaml::Error error);
    [[nodiscard]] static OpcUaAlarmSourceError invalid_condition_node(
        const opcua_binding::StringError& error);
    [[nodiscard]] static OpcUaAlarmSourceError invalid_config(opcua_binding::Error error);
    [[nodiscard]] static OpcUaAlarmSourceError node_not_found(opcua_binding::StatusCode status);
    // `last`: the error of the last attempt.
    [[nodiscard]] static OpcUaAlarmSourceError maximum_retries_reached(OpcUaAlarmSourceError last);
    [[nodiscard]] static OpcUaAlarmSourceError no_connection_attempt();
    [[nodiscard]] static OpcUaAlarmSourceError communication_failure(dvk_actors::ActorError error);
    // `why`: the failure of the connection's last attempts, when there was one.
    [[nodiscard]] static OpcUaAlarmSourceError connection_timeout(
        std::optional<OpcUaAlarmSourceError> why = std::nullopt);
    [[nodiscard]] static OpcUaAlarmSourceError subscription_failed(
        opcua_binding::StatusCode status);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The status of NodeNotFound and SubscriptionFailed.
    [[nodiscard]] const std::optional<opcua_binding::StatusCode>& status() const noexcept {
        return status_;
    }
    // The actor error of CommunicationFailure.
    [[nodiscard]] const std::optional<dvk_actors::ActorError>& actor_error() const noexcept {
        return actor_error_;
    }

  private:
    OpcUaAlarmSourceError(Kind kind, dvk_common::Carried carried = {});

    Kind kind_;
    std::optional<opcua_binding::StatusCode> status_;
    std::optional<dvk_actors::ActorError> actor_error_;
};

}  // namespace vantic_source_opcua
