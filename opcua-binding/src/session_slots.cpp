/*
 * Frees a session slot on a full server by closing the session that has been silent longest. The
 * check reads the server's own session count first, then a copy of the diagnostics array, picks
 * one candidate from it and closes that by its id. If the diagnostics cannot be read, there is no
 * candidate and nothing is closed.
 */
#include "session_slots.hpp"

#include <open62541/types.h>

#include "dvk_tracing.hpp"
#include "server_internal.hpp"

namespace opcua_binding::detail {

SessionDiagnostics::SessionDiagnostics(UA_Server* server) {
    UA_Variant_init(&value_);
    const UA_NodeId diagnostics = UA_NODEID_NUMERIC(
        0, UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SESSIONSDIAGNOSTICSSUMMARY_SESSIONDIAGNOSTICSARRAY);
    if (UA_Server_readValue(server, diagnostics, &value_) != UA_STATUSCODE_GOOD) {
        UA_Variant_clear(&value_);
    }
}

std::span<const UA_SessionDiagnosticsDataType> SessionDiagnostics::sessions() const noexcept {
    // The type test comes before the cast, and a cleared variant fails it because its type is
    // null.
    if (!UA_Variant_hasArrayType(&value_, &UA_TYPES[UA_TYPES_SESSIONDIAGNOSTICSDATATYPE])) {
        return {};
    }
    return {static_cast<const UA_SessionDiagnosticsDataType*>(value_.data), value_.arrayLength};
}

bool reclaim_session_slot(UA_Server* server, std::chrono::milliseconds idle) {
    const UA_ServerConfig* config = UA_Server_getConfig(server);
    if (UA_Server_getStatistics(server).ss.currentSessionCount < config->maxSessions) {
        return false;
    }
    const SessionDiagnostics diagnostics(server);
    // Ticks are 100 ns, so an idle time of 10000 ms moves the limit back by 10000 * 10000 =
    // 100000000 ticks.
    const UA_DateTime contact_before =
        UA_DateTime_now() - static_cast<UA_DateTime>(idle.count()) * UA_DATETIME_MSEC;
    // Points into the copy that `diagnostics` owns, so the entry can still be read after its
    // session is closed.
    const UA_SessionDiagnosticsDataType* stalest = nullptr;
    for (const UA_SessionDiagnosticsDataType& entry : diagnostics.sessions()) {
        if (entry.currentPublishRequestsInQueue == 0 &&
            entry.clientLastContactTime <= contact_before &&
            (stalest == nullptr || entry.clientLastContactTime < stalest->clientLastContactTime)) {
            stalest = &entry;
        }
    }
    if (stalest == nullptr ||
        UA_Server_closeSession(server, &stalest->sessionId) != UA_STATUSCODE_GOOD) {
        return false;
    }
    const auto idle_ms = (UA_DateTime_now() - stalest->clientLastContactTime) / UA_DATETIME_MSEC;
    DVK_WARN(server_target,
             "All sessions in use: closed the one without requests for the longest time",
             {"idle_ms", static_cast<std::int64_t>(idle_ms)},
             {"sessions", static_cast<std::uint64_t>(config->maxSessions)});
    return true;
}

}  // namespace opcua_binding::detail
