#pragma once

// The program's own internal clients of its server (the acknowledgement
// client): their sessions are counted apart from the strangers', so that no
// stranger who takes every share and total of the server locks them out.
// A session is one of theirs when its secure channel is signed and presents
// one of their certificates: the handshake proved that the client holds the
// certificate's key, which never leaves the program. An address or an
// application URI anyone could claim.

#include <open62541/server.h>

#include <vector>

#include "dvk_certificate_manager/certificate.hpp"
#include "opcua_binding/user_token.hpp"

namespace opcua_binding::detail {

struct OwnClients {
    std::vector<dvk_certificate_manager::Certificate> certificates;
    UserToken token;
};

// Makes `clients` the list the server's access control looks at, with a new
// token; it must outlive the library server.
void install_own_clients(UA_ServerConfig& config, OwnClients& clients);

// The list installed in the server's configuration; null before.
[[nodiscard]] OwnClients* own_clients(UA_Server* server) noexcept;

// The access control's answer whether a session is exempt from the shares
// of the strangers (the library asks it after each activation).
UA_Boolean is_own_client(UA_Server* server, UA_AccessControl* access_control,
                         UA_MessageSecurityMode channel_mode,
                         const UA_ByteString* channel_certificate, const UA_NodeId* session,
                         void* session_context) noexcept;

}  // namespace opcua_binding::detail
