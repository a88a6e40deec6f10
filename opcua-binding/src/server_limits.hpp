#pragma once

#include <open62541/server.h>

#include "opcua_binding/server_limits.hpp"

namespace opcua_binding::detail {

// Sets the limits of `limits` in a server's configuration, after the
// library's defaults are in place.
void apply_server_limits(UA_ServerConfig& config, const ServerLimits& limits) noexcept;

}  // namespace opcua_binding::detail
