#include "session_slots.hpp"

#include <open62541/types.h>

#include "dvk_tracing.hpp"
#include "server_internal.hpp"

namespace opcua_binding::detail {

bool reclaim_session_slot(UA_Server* server, std::chrono::milliseconds idle) {
    const UA_ServerConfig* config = UA_Server_getConfig(server);
    if (UA_Server_getStatistics(server).ss.currentSessionCount < config->maxSessions) {
        return false;
    }
    UA_Variant sessions;
    UA_Variant_init(&sessions);
    const UA_NodeId diagnostics = UA_NODEID_NUMERIC(
        0, UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SESSIONSDIAGNOSTICSSUMMARY_SESSIONDIAGNOSTICSARRAY);
    bool closed = false;
    if (UA_Server_readValue(server, diagnostics, &sessions) == UA_STATUSCODE_GOOD &&
        UA_Variant_hasArrayType(&sessions, &UA_TYPES[UA_TYPES_SESSIONDIAGNOSTICSDATATYPE])) {
        const auto* entries = static_cast<const UA_SessionDiagnosticsDataType*>(sessions.data);
        const UA_DateTime contact_before =
            UA_DateTime_now() - static_cast<UA_DateTime>(idle.count()) * UA_DATETIME_MSEC;
        const UA_SessionDiagnosticsDataType* stalest = nullptr;
        for (std::size_t i = 0; i < sessions.arrayLength; ++i) {
            const UA_SessionDiagnosticsDataType& entry = entries[i];
            if (entry.currentPublishRequestsInQueue == 0 &&
                entry.clientLastContactTime <= contact_before &&
                (stalest == nullptr ||
                 entry.clientLastContactTime < stalest->clientLastContactTime)) {
                stalest = &entry;
            }
        }
        if (stalest != nullptr &&
            UA_Server_closeSession(server, &stalest->sessionId) == UA_STATUSCODE_GOOD) {
            closed = true;
            const auto idle_ms =
                (UA_DateTime_now() - stalest->clientLastContactTime) / UA_DATETIME_MSEC;
            DVK_WARN(server_target,
                     "All sessions in use: closed the one without requests for the longest time",
                     {"idle_ms", static_cast<std::int64_t>(idle_ms)},
                     {"sessions", static_cast<std::uint64_t>(config->maxSessions)});
        }
    }
    UA_Variant_clear(&sessions);
    return closed;
}

}  // namespace opcua_binding::detail
