#pragma once

// The messages of the three actors of the alarm source: the safe client that
// owns one OPC UA client, the pool that shares safe clients, and the alarm
// source that turns events into data points. Every payload is owned by its
// message; a message that cannot be delivered is released with it.

#include <cstdint>
#include <optional>

#include "dvk_actors.hpp"
#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/oneshot.hpp"
#include "opcua_binding/client.hpp"
#include "opcua_binding/event.hpp"
#include "opcua_binding/node_id.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_source_opcua/config.hpp"
#include "vantic_source_opcua/error.hpp"

namespace vantic_source_opcua {

class SafeClient;
class ClientPool;
class OpcUaAlarmSource;

using AlarmSourceResult = dvk_common::Result<void, OpcUaAlarmSourceError>;

// ---- Safe client: asks only ------------------------------------------------

// Connects with the configured attempts and pauses; Ok at once when connected.
struct ConnectMsg : dvk_actors::Ask<AlarmSourceResult> {};

// Ok once the client is connected, ConnectionTimeout when it is not within `timeout`.
struct AwaitConnectionMsg : dvk_actors::Ask<AlarmSourceResult> {
    dvk_runtime::Duration timeout;
};

// Subscribes to the events of `node` and forwards every one to `consumer`,
// of which only a weak reference is kept.
struct RegisterSubscriptionMsg : dvk_actors::Ask<AlarmSourceResult> {
    opcua_binding::NodeId node;
    dvk_actors::Handle<OpcUaAlarmSource> consumer;
};

// A copy of the client's own certificate (DER), zeroed when released.
struct GetCertificateMsg
    : dvk_actors::Ask<dvk_common::Result<std::optional<dvk_certificate_manager::Certificate>,
                                         dvk_actors::ActorError>> {};

// From the safe client's own watcher: the client's event loop has ended.
struct ConnectionLostMsg : dvk_actors::Tell<> {};

// From a forwarding task: the stream of the binding's subscription `events`,
// made for the safe client's subscription `entry`, has ended.
struct EventStreamEndedMsg : dvk_actors::Tell<> {
    std::uint64_t entry = 0;
    opcua_binding::EventSubscriptionId events{};
};

// From the safe client's own timer: the time has come to try the
// subscription `entry` again, after its `failed`-th failed try.
struct RetrySubscriptionMsg : dvk_actors::Tell<> {
    std::uint64_t entry = 0;
    std::uint64_t failed = 0;
};

// From the watcher of an alarm source: the source of the safe client's
// subscription `entry` has stopped.
struct SubscriberStoppedMsg : dvk_actors::Tell<> {
    std::uint64_t entry = 0;
};

// ---- Client pool -------------------------------------------------------------

using ConnectClientReply =
    dvk_common::Result<dvk_actors::Handle<SafeClient>, OpcUaAlarmSourceError>;

// The safe client of `config`, created, trusted and connected on first
// request. The reply channel travels with the message, so that the pool
// learns when the asker has gone and takes the use back; ask it with
// `connect_client`.
struct ConnectClientMsg : dvk_actors::Tell<> {
    ClientConfig config;
    dvk_runtime::oneshot::Sender<ConnectClientReply> reply;
};

// A user gives the safe client of `config` back. `client` names the safe
// client it had, so that a notice that arrives late never counts against a
// newer safe client of the same configuration.
struct SourceQuitMsg : dvk_actors::Tell<> {
    ClientConfig config;
    dvk_actors::ActorId client;
};

// Asks the pool for the safe client of `config`: CommunicationFailure with
// FailedToSend when the pool's mailbox is closed, with FailedMessageHandling
// when the pool drops the request unanswered.
[[nodiscard]] dvk_runtime::Task<ConnectClientReply> connect_client(
    const dvk_actors::Handle<ClientPool>& pool, ClientConfig config);

// ---- Alarm source: sends only ------------------------------------------------

struct RegisterMsg : dvk_actors::Tell<> {
    vantic_core_job::ConsumerHandleObject consumer;
};

// One item of the event subscription: an event, or the error in its place.
struct AcquiredDataMsg : dvk_actors::Tell<> {
    opcua_binding::EventItem item;
};

}  // namespace vantic_source_opcua
