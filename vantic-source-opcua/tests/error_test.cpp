/*
 * Checks the two texts an alarm source error can give: the chain of messages from the outermost
 * error down to its cause, and the nested debug form. One table covers both, and at the end the
 * accessors for the wrapped status and actor error are tried on two of its entries.
 */
#include "vantic_source_opcua/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dvk_common/error.hpp"

namespace vantic_source_opcua {
namespace {

using opcua_binding::StatusCode;

TEST(AlarmSourceError, TextsChainsAndDebugForms) {
    using dvk_actors::ActorError;
    // The expected texts below are derived from this same error, so the case checks the nesting
    // and not the binding's own wording.
    const auto connect_failure = opcua_binding::Error::bad_or_uncertain_sc_with_context(
        "Failed to connect to server", StatusCode::Badconnectionrejected);
    struct Case {
        std::string name;
        OpcUaAlarmSourceError error;
        std::string chain;
        std::string debug;
    };
    // Each cause adds one part to the chain, separated by a semicolon, and one pair of parentheses
    // to the debug form. A timeout may come with or without a reason; without one, both the
    // separator and the parentheses are absent.
    const std::vector<Case> cases = {
        {"retries",
         OpcUaAlarmSourceError::maximum_retries_reached(
             OpcUaAlarmSourceError::invalid_config(connect_failure)),
         "Could not connect to the server; Could not create OPC UA client; " +
             dvk_common::error_chain_text(connect_failure),
         "MaximumRetriesReached(InvalidConfig(" + to_debug_string(connect_failure) + "))"},
        {"no attempt", OpcUaAlarmSourceError::no_connection_attempt(),
         "No connection to the server was attempted", "NoConnectionAttempt"},
        {"communication", OpcUaAlarmSourceError(ActorError::failed_to_send()),
         "Failed to send message. Actor is no longer running.",
         "CommunicationFailure(FailedToSend)"},
        {"timeout", OpcUaAlarmSourceError::connection_timeout(),
         "Connection to the server timed out", "ConnectionTimeout"},
        {"timeout with its reason",
         OpcUaAlarmSourceError::connection_timeout(OpcUaAlarmSourceError::no_connection_attempt()),
         "Connection to the server timed out; No connection to the server was attempted",
         "ConnectionTimeout(NoConnectionAttempt)"},
        {"node", OpcUaAlarmSourceError::node_not_found(StatusCode::Badnodeidunknown),
         "Target node not found; " + to_string(StatusCode::Badnodeidunknown),
         "NodeNotFound(Badnodeidunknown)"},
        {"subscription",
         OpcUaAlarmSourceError::subscription_failed(StatusCode::Badtoomanysubscriptions),
         "Could not subscribe to the events of the node; " +
             to_string(StatusCode::Badtoomanysubscriptions),
         "SubscriptionFailed(Badtoomanysubscriptions)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dvk_common::error_chain_text(c.error), c.chain);
        EXPECT_EQ(to_debug_string(c.error), c.debug);
    }
    // These pick cases by position: 5 is the missing node and 2 the failed send. A case inserted
    // before them shifts both.
    EXPECT_EQ(cases[5].error.status(), StatusCode::Badnodeidunknown);
    EXPECT_EQ(cases[2].error.actor_error(), ActorError::failed_to_send());
}

}  // namespace
}  // namespace vantic_source_opcua
