/*
 * Reads the server's session diagnostics array once, on construction, and offers it as a typed
 * span.
 */
#include "opcua_binding/testing/session_diagnostics.hpp"

#include <open62541/types.h>

namespace opcua_binding::testing {

SessionDiagnostics::SessionDiagnostics(UA_Server* server) {
    UA_Variant_init(&value_);
    const UA_NodeId diagnostics = UA_NODEID_NUMERIC(
        0, UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SESSIONSDIAGNOSTICSSUMMARY_SESSIONDIAGNOSTICSARRAY);
    if (UA_Server_readValue(server, diagnostics, &value_) != UA_STATUSCODE_GOOD) {
        UA_Variant_clear(&value_);
    }
}

// The span points into value_, so it must not outlive this object. A failed read or another type
// gives an empty span.
std::span<const UA_SessionDiagnosticsDataType> SessionDiagnostics::sessions() const noexcept {
    if (!UA_Variant_hasArrayType(&value_, &UA_TYPES[UA_TYPES_SESSIONDIAGNOSTICSDATATYPE])) {
        return {};
    }
    return {static_cast<const UA_SessionDiagnosticsDataType*>(value_.data), value_.arrayLength};
}

}  // namespace opcua_binding::testing
