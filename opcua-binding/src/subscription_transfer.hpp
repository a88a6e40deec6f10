#pragma once

// Who may take over a subscription of another session
// (TransferSubscriptions): the same client, come back on a new session after
// it lost its connection. A session of an authenticated user is known by its
// user; an anonymous session only by the client certificate its channel
// verified, since its application URI is readable by anyone in the server's
// diagnostics and proves nothing. An anonymous session on a channel without
// a certificate gives its subscriptions to no one.

#include <open62541/server.h>

namespace opcua_binding::detail {

// Keeps the thumbprint of the certificate that the session's channel
// verified at this activation (none on a channel without security), for the
// transfers of its subscriptions. Call it from the activation, under the
// library's lock.
void remember_session_certificate(UA_Server* server, const UA_NodeId& session,
                                  const UA_ByteString& certificate) noexcept;

// The access control's answer whether the new session may take over a
// subscription of the old one (null when the old session is gone).
UA_Boolean allow_transfer_subscription(UA_Server* server, UA_AccessControl* access_control,
                                       const UA_NodeId* old_session, void* old_context,
                                       const UA_NodeId* new_session, void* new_context) noexcept;

}  // namespace opcua_binding::detail
