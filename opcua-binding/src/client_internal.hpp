#pragma once

#include <chrono>

#include "opcua_binding/client.hpp"

namespace opcua_binding::detail {

struct ClientAccess {
    // The longest wait of the event-loop thread in the library, from its next
    // turn on.
    static void set_loop_wait(Client& client, std::chrono::milliseconds wait);
};

}  // namespace opcua_binding::detail
