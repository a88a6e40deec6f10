#include "subscription_transfer.hpp"

#include <utility>

#include "dvk_certificate_manager/certificate.hpp"

namespace opcua_binding::detail {

namespace {

UA_QualifiedName thumbprint_key() noexcept {
    return UA_QUALIFIEDNAME(0, const_cast<char*>("clientCertificateThumbprint"));
}

// The library's own attribute: the user name, or a user certificate's
// subject; empty for an anonymous session.
UA_QualifiedName user_key() noexcept {
    return UA_QUALIFIEDNAME(0, const_cast<char*>("clientUserId"));
}

// Empty when the session has no such attribute of the type (a ByteString
// is a String to the library). Valid while the library's lock is held and
// the session's attributes stay as they are.
UA_String text_attribute(UA_Server* server, const UA_NodeId& session, const UA_QualifiedName& key,
                         const UA_DataType& type) noexcept {
    UA_Variant value;
    UA_Variant_init(&value);
    if (UA_Server_getSessionAttribute(server, &session, key, &value) != UA_STATUSCODE_GOOD ||
        !UA_Variant_hasScalarType(&value, &type)) {
        return UA_STRING_NULL;
    }
    return *static_cast<const UA_String*>(value.data);
}

}  // namespace

void remember_session_certificate(UA_Server* server, const UA_NodeId& session,
                                  const UA_ByteString& certificate) noexcept {
    static_cast<void>(UA_Server_deleteSessionAttribute(server, &session, thumbprint_key()));
    if (certificate.length == 0) {
        return;
    }
    auto chain =
        dvk_certificate_manager::parse_certificates({certificate.data, certificate.length});
    if (!chain) {
        return;
    }
    dvk_certificate_manager::Thumbprint thumbprint =
        dvk_certificate_manager::certificate_thumbprint(
            dvk_certificate_manager::first_certificate(std::move(*chain)));
    UA_ByteString bytes{thumbprint.size(), thumbprint.data()};
    UA_Variant value;
    UA_Variant_setScalar(&value, &bytes, &UA_TYPES[UA_TYPES_BYTESTRING]);
    // The library keeps a copy; without one (out of memory) the session's
    // subscriptions go to no one.
    static_cast<void>(UA_Server_setSessionAttribute(server, &session, thumbprint_key(), &value));
}

UA_Boolean allow_transfer_subscription(UA_Server* server, UA_AccessControl* /*access_control*/,
                                       const UA_NodeId* old_session, void* /*old_context*/,
                                       const UA_NodeId* new_session,
                                       void* /*new_context*/) noexcept {
    if (old_session == nullptr) {
        return false;
    }
    const UA_DataType& text = UA_TYPES[UA_TYPES_STRING];
    const UA_String old_user = text_attribute(server, *old_session, user_key(), text);
    const UA_String new_user = text_attribute(server, *new_session, user_key(), text);
    if (old_user.length > 0 || new_user.length > 0) {
        return UA_String_equal(&old_user, &new_user);
    }
    const UA_DataType& bytes = UA_TYPES[UA_TYPES_BYTESTRING];
    const UA_ByteString old_thumbprint =
        text_attribute(server, *old_session, thumbprint_key(), bytes);
    const UA_ByteString new_thumbprint =
        text_attribute(server, *new_session, thumbprint_key(), bytes);
    return old_thumbprint.length > 0 && UA_ByteString_equal(&old_thumbprint, &new_thumbprint);
}

}  // namespace opcua_binding::detail
