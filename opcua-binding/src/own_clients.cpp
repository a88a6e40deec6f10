#include "own_clients.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <span>

namespace opcua_binding::detail {

namespace {

constexpr std::string_view own_user_name = "internal-client";

// 32 random bytes as hexadecimal text.
dvk_certificate_manager::SecureBytes random_password() {
    std::array<std::uint8_t, 32> random{};
    dvk_certificate_manager::SecureBytes password;
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) == 1) {
        password.reserve(2 * random.size());
        for (const std::uint8_t byte : random) {
            constexpr std::string_view digits = "0123456789abcdef";
            password.push_back(static_cast<std::uint8_t>(digits[byte >> 4U]));
            password.push_back(static_cast<std::uint8_t>(digits[byte & 0x0FU]));
        }
    }
    dvk_certificate_manager::secure_zero(random.data(), random.size());
    return password;
}

}  // namespace

void install_own_clients(UA_ServerConfig& config, OwnClients& clients) {
    config.context = &clients;
    clients.token = {std::string(own_user_name), random_password()};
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
