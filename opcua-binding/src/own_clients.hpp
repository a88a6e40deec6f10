#pragma once

// The program's own internal clients of its server (the acknowledgement
// client): their sessions and channels are counted apart from the
// strangers', so that no stranger who takes every session, channel, share
// and total of the server locks them out. A session is one of theirs when it
// is activated with the user token that the server makes at each start: its
// password never leaves the program, and a client sends it encrypted for the
// server's certificate whenever the server has one (on a server of security
// mode None alone, in the clear over the program's connection to itself on
// this machine). Nothing else a client can present (an address, an
// application URI, a certificate) makes a session the own client's.

#include <open62541/server.h>

#include "opcua_binding/user_token.hpp"

namespace opcua_binding::detail {

struct OwnClients {
    UserToken token;
    // The access control's activation, for every other client.
    decltype(UA_AccessControl::activateSession) next_activation = nullptr;
};

// Makes `clients` what the server's access control looks at: a new token, a
// user-name policy on every endpoint, and an activation that knows the
// token. Call it once the access control is set up; `clients` must outlive
// the library server.
void install_own_clients(UA_ServerConfig& config, OwnClients& clients);

// What is installed in the server's configuration; null before.
[[nodiscard]] OwnClients* own_clients(UA_Server* server) noexcept;

// The access control's answer whether a session is exempt from the shares
// and limits of the strangers (the library asks it after each activation).
UA_Boolean is_own_client(UA_Server* server, UA_AccessControl* access_control,
                         UA_MessageSecurityMode channel_mode,
                         const UA_ByteString* channel_certificate, const UA_NodeId* session,
                         void* session_context) noexcept;

}  // namespace opcua_binding::detail
