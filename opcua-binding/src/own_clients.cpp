#include "own_clients.hpp"

#include <algorithm>
#include <span>

namespace opcua_binding::detail {

void install_own_clients(UA_ServerConfig& config, OwnClients& clients) noexcept {
    config.context = &clients;
}

OwnClients* own_clients(UA_Server* server) noexcept {
    return static_cast<OwnClients*>(UA_Server_getConfig(server)->context);
}

UA_Boolean is_own_client(UA_Server* server, UA_AccessControl* /*access_control*/,
                         UA_MessageSecurityMode channel_mode,
                         const UA_ByteString* channel_certificate, const UA_NodeId* /*session*/,
                         void* /*session_context*/) noexcept {
    const OwnClients* clients = own_clients(server);
    // Unsigned messages could come from anyone who sees the channel.
    if (clients == nullptr || channel_certificate == nullptr || channel_certificate->length == 0 ||
        (channel_mode != UA_MESSAGESECURITYMODE_SIGN &&
         channel_mode != UA_MESSAGESECURITYMODE_SIGNANDENCRYPT)) {
        return false;
    }
    const std::span<const std::uint8_t> presented(channel_certificate->data,
                                                  channel_certificate->length);
    return std::ranges::any_of(clients->certificates,
                               [&](const dvk_certificate_manager::Certificate& own) {
                                   return std::ranges::equal(own.bytes(), presented);
                               });
}

}  // namespace opcua_binding::detail
