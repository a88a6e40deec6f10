#pragma once

#include "opcua_binding/server_builder.hpp"
#include "server_internal.hpp"

namespace opcua_binding::detail {

struct ServerBuilderAccess {
    // `ServerBuilder::build` with the given way to start the background thread.
    [[nodiscard]] static dvk_common::Result<Server, Error> build(ServerBuilder builder,
                                                                 const ThreadStarter& start_thread);
};

}  // namespace opcua_binding::detail
