#pragma once

// The diagnostics of a server's open sessions, activated or not, as its
// address space holds them.

#include <open62541/server.h>

#include <span>

namespace opcua_binding::testing {

// Copied out of the server's address space under its lock; none when the
// server keeps no diagnostics.
class SessionDiagnostics {
  public:
    explicit SessionDiagnostics(UA_Server* server);
    ~SessionDiagnostics() { UA_Variant_clear(&value_); }
    SessionDiagnostics(const SessionDiagnostics&) = delete;
    SessionDiagnostics& operator=(const SessionDiagnostics&) = delete;
    SessionDiagnostics(SessionDiagnostics&&) = delete;
    SessionDiagnostics& operator=(SessionDiagnostics&&) = delete;

    [[nodiscard]] std::span<const UA_SessionDiagnosticsDataType> sessions() const noexcept;

  private:
    UA_Variant value_;
};

}  // namespace opcua_binding::testing
