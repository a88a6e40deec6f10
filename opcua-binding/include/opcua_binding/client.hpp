#pragma once

// The binding's OPC UA client: it has its own application-instance
// certificate, connects only to servers whose certificates it was given, is
// driven by an event-loop thread of its own and hands the events of alarm
// conditions to subscribers on the asynchronous runtime.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/watch.hpp"
#include "opcua_binding/certificate.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/event.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/user_token.hpp"

namespace opcua_binding {

namespace detail {
struct ClientShared;
struct ClientAccess;
}  // namespace detail

// Names one node's event subscription among all a client has made; never
// given twice by one client.
enum class EventSubscriptionId : std::uint64_t {};

// One node's event subscription: its stream, and the id that ends it.
struct EventSubscription {
    EventSubscriptionId id;
    EventReceiver events;
};

// One library client. Every call on it is made under the client's one lock,
// which the event-loop thread takes for each of its iterations. Releasing it
// stops and joins that thread, deletes the subscription and closes the
// session, then deletes the library client, which ends every node's event
// stream.
class Client {
  public:
    // Creates a self-signed certificate for the request (a 4096-bit key: this
    // blocks for a while; without a DNS name the host's is looked up) and the
    // library client (`client_config`). Contacts no server. `CertError` or
    // `InvalidCertificate` when the certificate cannot be made or read.
    [[nodiscard]] static dvk_common::Result<Client, Error> create(
        const CertificateRequest& request,
        const std::vector<dvk_certificate_manager::Certificate>& trusted_server_certificates);

    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // The client's own certificate (DER), for the server's trust list.
    [[nodiscard]] const dvk_certificate_manager::Certificate& certificate() const noexcept {
        return certificate_;
    }

    // From the next connection on, the client's sessions are activated with
    // this user token instead of anonymously. The library's status when it
    // cannot keep a copy.
    [[nodiscard]] dvk_common::Result<void, Error> use_user_token(const UserToken& token);

    // Connects to "opc.tcp://" followed by the address (host and port joined
    // by a colon) and activates a session (anonymous, unless a user token was
    // given) over the endpoint the library finds most secure; blocks until then. `NullInString`, or
    // `BadOrUncertainScWithContext` ("Failed to connect to server") with the
    // library's status, e.g. for a server whose certificate is not trusted;
    // the client can try again.
    [[nodiscard]] dvk_common::Result<void, Error> connect(std::string_view address);

    // Starts the event-loop thread: it runs the library, which waits for its
    // next network event or timer; a call on the client from another thread
    // ends that wait through a wake-up socket registered with the library's
    // loop (without one the thread lets go of the client every 10 ms). A
    // failed iteration (the connection is lost) or a
    // session no longer active (the server closed it) ends the thread and the
    // event stream of every node, logged at WARN.
    // `ClientAlreadyRunning` once it was started, also after it has ended; a
    // thread that cannot be created is an error, not the end of the program.
    [[nodiscard]] dvk_common::Result<void, Error> start_event_loop();

    // True once `start_event_loop` succeeded, also after the thread ended.
    [[nodiscard]] bool event_loop_started() const noexcept { return event_loop_.joinable(); }

    // True while the event-loop thread runs: from `start_event_loop` until
    // the thread ends, by itself (the connection is lost) or with the client.
    // A loop that ends by itself clears it before it ends the event streams,
    // so that whoever sees a stream end can tell that the loop went with it.
    [[nodiscard]] bool event_loop_running() const;
    // The same as a value to wait on; it changes on the event-loop thread.
    [[nodiscard]] dvk_runtime::watch::Receiver<bool> event_loop_running_receiver() const;

    // After the event loop has ended by itself: closes what is left of the
    // lost connection and session (the subscription with them), connects
    // as `connect` does and starts a new event-loop thread. Blocks like
    // `connect`. `ClientAlreadyRunning` while the loop still runs; the
    // connection's error when it cannot be made, after which the client
    // counts as never started and `connect` may be tried again.
    [[nodiscard]] dvk_common::Result<void, Error> reconnect(std::string_view address);

    // Subscribes to the events of the node (the source of an alarm condition)
    // with an event monitored item of its own. Every item of a session is on
    // one subscription, made by the session's first call (after `reconnect`
    // the next call makes a new one). Events are decoded on the event-loop
    // thread and offered to the item's queue (`event_queue_capacity`, no
    // bound) without waiting. A queue that cannot take an event (a bound set
    // by a test, or no memory) loses it and keeps the item: the loss is
    // logged at WARN once until an event is queued again, and then at INFO
    // with the number lost. When the receiver is gone, that node's item alone
    // is deleted. `BadOrUncertainSC` with the library's status when the
    // subscription or the item cannot be created; a subscription that could
    // not be made is tried again by the next call.
    [[nodiscard]] dvk_common::Result<EventSubscription, Error> subscribe_events(const NodeId& node);

    // Ends that subscription: its stream ends after the queued items at once,
    // and the library deletes the node's item once the server has answered
    // (a request that cannot be sent is logged at WARN; the item then goes
    // with the session). Nothing to do when its stream has ended already (the
    // item is being deleted, or goes with a lost session).
    void unsubscribe_events(EventSubscriptionId id);

    // The event monitored items the library holds for this client: one per
    // subscription until the library deletes it; for tests and diagnostics.
    [[nodiscard]] std::size_t event_item_count() const;

  private:
    friend struct detail::ClientAccess;
    friend dvk_common::Result<Client, Error> client_config(
        dvk_certificate_manager::Certificate certificate,
        dvk_certificate_manager::PrivateKey private_key,
        const std::vector<dvk_certificate_manager::Certificate>& trusted_server_certificates);

    Client(dvk_certificate_manager::Certificate certificate,
           std::shared_ptr<detail::ClientShared> shared) noexcept;
    void release() noexcept;

    dvk_certificate_manager::Certificate certificate_;
    std::shared_ptr<detail::ClientShared> shared_;  // with the event-loop thread
    std::thread event_loop_;
};

// Builds the library client with the certificate and the private key, both
// taken over: encryption available, the certificate's first URI as the
// client's application URI, and a trust list of exactly the given server
// certificates (an empty list trusts no server). The key's bytes are zeroed
// once the library holds its own copy; a key the library cannot read without
// a password is refused, never asked for.
[[nodiscard]] dvk_common::Result<Client, Error> client_config(
    dvk_certificate_manager::Certificate certificate,
    dvk_certificate_manager::PrivateKey private_key,
    const std::vector<dvk_certificate_manager::Certificate>& trusted_server_certificates);

}  // namespace opcua_binding
