#pragma once

// What a session may change on this server. The address space is the
// gateway's own, built by the server's own calls, and an alarm's state is the
// monitoring server's: a session reads, browses, subscribes, and acknowledges
// or comments an alarm, but adds, deletes or disables nothing, whatever its
// user token or certificate. Both refusals are decided here.

#include <open62541/server.h>

namespace opcua_binding::detail {

// Keeps what the access control decides but node management: every item of
// AddNodes, AddReferences, DeleteNodes and DeleteReferences answers
// BadUserAccessDenied. The library asks these callbacks for the sessions of
// clients only, not for its own calls (UA_Server_*, on its admin session),
// which build the address space; but for one reference that it adds on a
// client's behalf, which stays allowed (see access_control.cpp). Call it
// after the access control's set-up, which replaces every callback.
void refuse_node_management(UA_AccessControl& access_control) noexcept;

// Makes the Enable and Disable methods of every condition answer
// BadUserAccessDenied, to every caller: the server itself never calls them (a
// new condition is enabled by a write). The access control cannot refuse them
// so, since it can only deny a method as not executable (BadNotExecutable).
// The methods belong to the condition type and are shared by every
// condition, but the library sets their callbacks while it makes the first
// condition of a server: call this after each creation of a condition.
[[nodiscard]] UA_StatusCode refuse_condition_enabling(UA_Server* server) noexcept;

}  // namespace opcua_binding::detail
