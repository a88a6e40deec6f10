#pragma once

#include "opcua_binding/server_builder.hpp"
#include "opcua_binding/server_limits.hpp"
#include "server_internal.hpp"

namespace opcua_binding::detail {

struct ServerBuilderAccess {
    // `ServerBuilder::build` with the given way to start the background thread.
    [[nodiscard]] static dvk_common::Result<Server, Error> build(ServerBuilder builder,
                                                                 const ThreadStarter& start_thread);
    // With other limits than the gateway's: the tests reach a limit at a
    // small scale with them.
    [[nodiscard]] static dvk_common::Result<Server, Error> build(ServerBuilder builder,
                                                                 const ThreadStarter& start_thread,
                                                                 const ServerLimits& limits);
    // The library server a builder configures, before `build` starts it: a
    // test adds to its event loop what must be there when it starts.
    [[nodiscard]] static UA_Server* lib(ServerBuilder& builder) noexcept;
};

}  // namespace opcua_binding::detail
