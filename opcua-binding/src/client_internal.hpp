#pragma once

#include <open62541/client.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "opcua_binding/client.hpp"
#include "opcua_binding/user_token.hpp"

namespace opcua_binding::detail {

// Makes the configuration's clients activate their sessions with the token.
[[nodiscard]] UA_StatusCode set_user_identity(UA_ClientConfig& config, const UserToken& token);

struct ClientAccess {
    // The longest wait of the event-loop thread in the library, from its next
    // turn on.
    static void set_loop_wait(Client& client, std::chrono::milliseconds wait);
    // The most events the queue of each later subscription holds.
    static void set_event_queue_capacity(Client& client, std::size_t capacity);

    // What a client shares with its event-loop thread, for a test that
    // reaches the client after it was handed over.
    static std::shared_ptr<ClientShared> shared(const Client& client);
    // Deletes the client's event subscription as the library does when the
    // server no longer knows it: the session stays, and every node's stream
    // ends.
    static void lose_event_subscription(ClientShared& shared);
};

}  // namespace opcua_binding::detail
