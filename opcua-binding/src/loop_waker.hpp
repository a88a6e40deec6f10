#pragma once

#include <open62541/plugin/eventloop.h>

#include <cstdint>

namespace opcua_binding::detail {

// The library's event loop waits in the kernel for its sockets and timers and
// offers no call that ends that wait from another thread. This listening
// socket on loopback, registered with the loop, is that call: a connection to
// it ends the wait, and the loop closes the connection at once.
class LoopWaker {
  public:
    // With the loop started and no other thread in the library. False when
    // the loop has no TCP support or the socket cannot be opened; `wake` then
    // does nothing.
    bool open(UA_EventLoop* loop);

    // From any thread: ends the loop's current or next wait.
    void wake() const noexcept;

    // On the loop's thread (or with no other thread in the library) once it
    // has stopped iterating: closed before the loop stops, the listener does
    // not cost the shutdown's iterations a turn.
    void close() noexcept;

  private:
    static void on_connection(UA_ConnectionManager* manager, std::uintptr_t connection,
                              void* application, void** context, UA_ConnectionState state,
                              const UA_KeyValueMap* params, UA_ByteString message);

    // Written before any thread wakes the loop, read by `wake` after.
    UA_ConnectionManager* manager_ = nullptr;
    std::uintptr_t listener_ = 0;
    UA_UInt16 port_ = 0;
};

}  // namespace opcua_binding::detail
