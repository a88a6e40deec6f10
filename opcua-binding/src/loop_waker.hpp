#pragma once

#include <open62541/plugin/eventloop.h>

#include <atomic>
#include <cstdint>

namespace opcua_binding::detail {

// The library's event loop waits in the kernel for its sockets and timers and
// offers no call that ends that wait from another thread. This pair of
// connected sockets on loopback, one end registered with the loop, is that
// call: a byte written to the other end ends the wait. The one connection
// lasts as long as the waker, so waking makes no new connection (and no log
// line of the library's) and leaves no socket behind.
class LoopWaker {
  public:
    LoopWaker() = default;
    LoopWaker(const LoopWaker&) = delete;
    LoopWaker& operator=(const LoopWaker&) = delete;
    LoopWaker(LoopWaker&&) = delete;
    LoopWaker& operator=(LoopWaker&&) = delete;
    ~LoopWaker();

    // With the loop started and no other thread in the library; runs the
    // loop for the few turns that take the connection in. False when the
    // loop has no TCP support or the sockets cannot be opened; `wake` then
    // does nothing.
    bool open(UA_EventLoop* loop);

    // From any thread while the waker lives: ends the loop's current or next
    // wait.
    void wake() const noexcept;

    // Whether a wake reaches the loop: opened, not closed, and its connection
    // still there.
    [[nodiscard]] bool is_open() const noexcept { return open_.load(); }

    // On the loop's thread (or with no other thread in the library) once it
    // has stopped iterating: closed before the loop stops, the sockets do not
    // cost the shutdown's iterations a turn. Later wakes do nothing.
    void close() noexcept;

  private:
    static void on_connection(UA_ConnectionManager* manager, std::uintptr_t connection,
                              void* application, void** context, UA_ConnectionState state,
                              const UA_KeyValueMap* params, UA_ByteString message);
    void forget(std::uintptr_t connection) noexcept;
    [[nodiscard]] bool is_own(std::uintptr_t connection) const noexcept;

    // The loop's side, used on the loop's thread only.
    UA_ConnectionManager* manager_ = nullptr;
    std::uintptr_t listener_ = 0;
    bool listening_ = false;
    std::uintptr_t accepted_ = 0;
    bool accepted_open_ = false;
    std::uint16_t port_ = 0;
    // The writing end; owned by the waker and closed only with it, so a wake
    // never writes to a descriptor number that has been given to another file.
    int wake_socket_ = -1;
    std::atomic<bool> open_{false};
};

}  // namespace opcua_binding::detail
