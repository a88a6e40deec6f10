#pragma once

// A session whose client vanished without closing it keeps its slot until
// its time-out, which the client chose (up to 10 minutes). Once the server holds
// its maximum of sessions, such sessions would lock every new client out for
// that long: the library refuses new sessions and reclaims none of them.

#include <open62541/server.h>

#include <chrono>
#include <span>

namespace opcua_binding::detail {

// The diagnostics of the server's open sessions, copied out of its address
// space; none when the server keeps no diagnostics.
class SessionDiagnostics {
  public:
    explicit SessionDiagnostics(UA_Server* server);
    ~SessionDiagnostics() { UA_Variant_clear(&value_); }
    SessionDiagnostics(const SessionDiagnostics&) = delete;
    SessionDiagnostics& operator=(const SessionDiagnostics&) = delete;

    [[nodiscard]] std::span<const UA_SessionDiagnosticsDataType> sessions() const noexcept;

  private:
    UA_Variant value_;
};

// How long a session must have gone without a request before it may make room.
inline constexpr std::chrono::milliseconds kSessionReclaimIdle{10000};

// When the server holds its maximum of sessions, closes the one that has gone
// longest without a request, if that is at least `idle` and no publish request
// of it waits (a subscribed client that lives always has one waiting). True
// when one was closed (logged at WARN). Call it under the server's lock,
// between two iterations of the library.
bool reclaim_session_slot(UA_Server* server, std::chrono::milliseconds idle);

}  // namespace opcua_binding::detail
