#pragma once

#include <cstdint>

#include "dvk_common/result.hpp"
#include "opcua_binding/errors.hpp"

namespace opcua_binding::detail {

// Whether a listening socket could take the TCP port on every interface, the
// way a restart may (address reuse, so that connections in TIME_WAIT do not
// count) but without sharing the port: a port that another server listens on
// fails, even when that server allows port sharing.
[[nodiscard]] dvk_common::Result<void, Error> check_port_free(std::uint16_t port);

}  // namespace opcua_binding::detail
