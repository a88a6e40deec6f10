#pragma once

// What a session may change on this server. The address space is the
// gateway's own, built by the server's own calls, and an alarm's state is the
// monitoring server's: a session reads, browses, subscribes, and acknowledges
// or comments an alarm, but adds, deletes, confirms or disables nothing,
// whatever its user token or certificate. Every refusal is decided here.

#include <open62541/server.h>

namespace opcua_binding::detail {

// Keeps what the access control decides but node management and method
// calls. Every item of AddNodes, AddReferences, DeleteNodes and
// DeleteReferences answers BadUserAccessDenied; but for the one reference
// that the library adds on a client's behalf when that client creates a
// subscription, which stays allowed (see access_control.cpp).
//
// A method may be called only when it is on the allow-list in
// access_control.cpp; every other one answers BadNotExecutable before its
// arguments are looked at, since the library fixes that code for a method
// the access control denies. The list is what a reader of alarms needs:
// Acknowledge and AddComment of a condition, ConditionRefresh and
// ConditionRefresh2, and the Server object's GetMonitoredItems and
// ResendData; nothing that changes an alarm otherwise (Confirm, Enable,
// Disable) or the address space (the library's other methods).
//
// A session of one of the program's own clients (see own_clients.hpp) is
// exempt from what the strangers' sessions share. A subscription goes over
// to another session only of the same client (see subscription_transfer.hpp).
//
// The library asks these callbacks for the sessions of clients only, not for
// its own calls (UA_Server_*, on its admin session), which build the address
// space. Call it after the access control's set-up, which replaces every
// callback.
void restrict_sessions(UA_AccessControl& access_control) noexcept;

}  // namespace opcua_binding::detail
