#pragma once

// Alarm conditions on a started server: create a condition on a source node,
// move it between its reset, active and acknowledged states, set its message
// and severity, and announce its current state as an event. Fields are
// addressed by their browse names in namespace 0.

#include <cstdint>
#include <string_view>

#include "dvk_common/result.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/strings.hpp"
#include "opcua_binding/variant.hpp"

namespace opcua_binding {

// Sets the source's event notifier to 1 (subscribe to events), has the library
// create the condition under it (HasComponent), has a client's acknowledgement
// set "Time" to its own moment, then sets the "EnabledState" Id to true. The
// condition is not retained until it is raised. The steps made stay made when
// a later one fails.
[[nodiscard]] dvk_common::Result<NodeId, Error> create_condition(ServerLock& server,
                                                                 NodeId requested,
                                                                 const NodeId& source,
                                                                 const NodeId& condition_type,
                                                                 const QualifiedName& name);

// "Time" := now, "Comment" := empty, "ActiveState" and "AckedState" Ids :=
// false, "Retain" := false: an alarm that cleared leaves the clients' lists.
[[nodiscard]] dvk_common::Result<void, Error> reset_condition(ServerLock& server,
                                                              const NodeId& condition);
// "Retain" := true unless the condition is disabled, "Time" := now,
// "ActiveState" Id := true (the library announces the change; it takes the
// activation of a retained condition only).
[[nodiscard]] dvk_common::Result<void, Error> set_condition_active(ServerLock& server,
                                                                   const NodeId& condition);
// "Time" := now, "AckedState" Id := true (the library announces the change).
[[nodiscard]] dvk_common::Result<void, Error> set_condition_acknowledged(ServerLock& server,
                                                                         const NodeId& condition);
// "Message" with locale "en-US"; an empty text is a null text. Writes nothing
// for a text with a NUL character (`ParsingString`).
[[nodiscard]] dvk_common::Result<void, Error> set_condition_message(ServerLock& server,
                                                                    const NodeId& condition,
                                                                    std::string_view message);
[[nodiscard]] dvk_common::Result<void, Error> set_condition_severity(ServerLock& server,
                                                                     const NodeId& condition,
                                                                     std::uint16_t severity);
// Announces the condition's current fields as an event of its source node.
[[nodiscard]] dvk_common::Result<void, Error> trigger_condition_event(ServerLock& server,
                                                                      const NodeId& condition);

[[nodiscard]] dvk_common::Result<void, Error> set_condition_field(ServerLock& server,
                                                                  const NodeId& condition,
                                                                  std::string_view field,
                                                                  Variant value);
// The "Id" of a two-state variable ("ActiveState", "AckedState",
// "EnabledState"), written with the current time as its source time stamp.
[[nodiscard]] dvk_common::Result<void, Error> set_condition_two_state_id(ServerLock& server,
                                                                         const NodeId& condition,
                                                                         std::string_view variable,
                                                                         bool state);

}  // namespace opcua_binding
