#include "own_clients.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <string>
#include <string_view>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_tracing.hpp"
#include "subscription_transfer.hpp"

namespace opcua_binding::detail {

namespace {

constexpr std::string_view own_clients_target = "opcua_binding::own_clients";

constexpr std::string_view own_user_name = "internal-client";
constexpr std::string_view own_policy_id = "username";

// 32 random bytes as hexadecimal text; empty when the random generator
// fails, and then no session is the own client's.
dvk_certificate_manager::SecureBytes random_password() {
    std::array<std::uint8_t, 32> random{};
    dvk_certificate_manager::SecureBytes password;
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) == 1) {
        std::string text = dvk_certificate_manager::thumbprint_text(random);
        password.assign(text.begin(), text.end());
        dvk_certificate_manager::secure_zero(text.data(), text.size());
    }
    dvk_certificate_manager::secure_zero(random.data(), random.size());
    return password;
}

bool equal_text(const UA_String& presented, std::string_view own) noexcept {
    return presented.length == own.size() &&
           (own.empty() || CRYPTO_memcmp(presented.data, own.data(), own.size()) == 0);
}

// Null when the token is not of the own user name.
const UA_UserNameIdentityToken* own_user_token(const UA_ExtensionObject& token) noexcept {
    if (token.encoding < UA_EXTENSIONOBJECT_DECODED ||
        token.content.decoded.type != &UA_TYPES[UA_TYPES_USERNAMEIDENTITYTOKEN]) {
        return nullptr;
    }
    const auto* user = static_cast<const UA_UserNameIdentityToken*>(token.content.decoded.data);
    return equal_text(user->userName, own_user_name) ? user : nullptr;
}

// The library decrypted the password before it asks the access control.
UA_StatusCode activate_session(UA_Server* server, UA_AccessControl* access_control,
                               const UA_EndpointDescription* endpoint,
                               const UA_ByteString* channel_certificate, const UA_NodeId* session,
                               const UA_ExtensionObject* token, void** session_context) noexcept {
    OwnClients* clients = own_clients(server);
    // A session activated again (on a new channel, say) is what its last
    // token says.
    *session_context = nullptr;
    UA_StatusCode status = UA_STATUSCODE_BADINTERNALERROR;
    if (const UA_UserNameIdentityToken* user = own_user_token(*token)) {
        const std::string_view password(
            reinterpret_cast<const char*>(clients->token.password.data()),
            clients->token.password.size());
        if (password.empty() || !equal_text(user->password, password)) {
            return UA_STATUSCODE_BADUSERACCESSDENIED;
        }
        *session_context = clients;
        status = UA_STATUSCODE_GOOD;
    } else if (clients->next_activation != nullptr) {
        status = clients->next_activation(server, access_control, endpoint, channel_certificate,
                                          session, token, session_context);
    }
    if (status == UA_STATUSCODE_GOOD) {
        remember_session_certificate(server, *session, *channel_certificate);
    }
    return status;
}

// Whether the server has a security policy that encrypts, for the password.
bool encrypts(const UA_ServerConfig& config) noexcept {
    const UA_String none = UA_STRING_STATIC("http://opcfoundation.org/UA/SecurityPolicy#None");
    for (std::size_t i = 0; i < config.securityPoliciesSize; ++i) {
        if (!UA_String_equal(&config.securityPolicies[i].policyUri, &none)) {
            return true;
        }
    }
    return false;
}

// The policy of the user name on every endpoint, for the security policy
// the access control's other user tokens name.
void offer_user_name(UA_ServerConfig& config) {
    UA_AccessControl& access_control = config.accessControl;
    UA_UserTokenPolicy policy;
    UA_UserTokenPolicy_init(&policy);
    policy.tokenType = UA_USERTOKENTYPE_USERNAME;
    policy.policyId = UA_STRING(const_cast<char*>(own_policy_id.data()));
    if (access_control.userTokenPoliciesSize > 0) {
        policy.securityPolicyUri = access_control.userTokenPolicies[0].securityPolicyUri;
    }
    static_cast<void>(UA_Array_appendCopy(
        reinterpret_cast<void**>(&access_control.userTokenPolicies),
        &access_control.userTokenPoliciesSize, &policy, &UA_TYPES[UA_TYPES_USERTOKENPOLICY]));
    // Without a policy that encrypts, the library would refuse every
    // password; the own client's then goes only to this machine.
    config.allowNonePolicyPassword = !encrypts(config);
}

}  // namespace

void install_own_clients(UA_ServerConfig& config, OwnClients& clients) {
    clients.token = {std::string(own_user_name), random_password()};
    if (clients.token.password.empty()) {
        DVK_WARN(own_clients_target,
                 "No token for the server's own clients: the random generator failed, and they "
                 "are counted as any other client");
    }
    clients.next_activation = config.accessControl.activateSession;
    config.accessControl.activateSession = activate_session;
    offer_user_name(config);
    config.context = &clients;
}

OwnClients* own_clients(UA_Server* server) noexcept {
    return static_cast<OwnClients*>(UA_Server_getConfig(server)->context);
}

UA_Boolean is_own_client(UA_Server* server, UA_AccessControl* /*access_control*/,
                         UA_MessageSecurityMode /*channel_mode*/,
                         const UA_ByteString* /*channel_certificate*/, const UA_NodeId* /*session*/,
                         void* session_context) noexcept {
    return session_context != nullptr && session_context == own_clients(server);
}

}  // namespace opcua_binding::detail
