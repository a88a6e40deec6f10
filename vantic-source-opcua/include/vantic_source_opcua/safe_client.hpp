#pragma once

// The safe client: the one actor that uses one OPC UA client of the binding,
// so that requests to the client never overlap. It connects with a bounded
// number of attempts, lets others wait for the connection, subscribes to the
// events of nodes and forwards them to the alarm sources that asked, and
// hands out its certificate for the server's trust list.
//
// When the connection or the session is lost (the client's event loop ends),
// it connects again with the same attempts and pauses, round after round.
// Every connection after the first (also one a `ConnectMsg` makes while the
// link is down) subscribes again every subscription whose alarm source still
// lives. Events the server emitted while the connection was down are not
// replayed. A subscription whose stream ends under a live connection (the
// library has lost its item) is made again at once, logged at WARN. One that
// cannot be made again while the connection lives (after a loss or after a
// reconnection) is tried again on a back-off until it is made or the
// connection goes, whose reconnection then makes it: told once when the tries
// begin and once when it is made. So is a first subscription that the server
// refuses for now (its subscriptions all taken, too busy to answer in time):
// the registration stands and its alarm source is made, where a refusal
// would fail the job until the next tag check made it anew, minutes later;
// only a node the server does not know fails the registration. When an
// alarm source stops, its subscription is ended: its monitored item is
// deleted, and its forwarding task ends with the stream.
//
// Every call into the binding's client that blocks (connect, subscribe, the
// client's release) runs on the runtime's pool for blocking work.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/duration.hpp"
#include "opcua_binding/certificate.hpp"
#include "opcua_binding/client.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/user_token.hpp"
#include "vantic_source_opcua/config.hpp"
#include "vantic_source_opcua/error.hpp"
#include "vantic_source_opcua/messages.hpp"

namespace vantic_source_opcua {

// What the client's self-signed certificate is made from.
[[nodiscard]] opcua_binding::CertificateRequest client_certificate_request(
    const ClientConfig& config);

// The binding's call that subscribes to the events of a node; a test puts
// one that fails in its place.
using SubscribeEvents =
    std::function<dvk_common::Result<opcua_binding::EventSubscription, opcua_binding::Error>(
        opcua_binding::Client& client, const opcua_binding::NodeId& node)>;

struct SafeClientOptions {
    // The pause before the first try again of a node whose subscription could
    // not be made again under a live connection; each later one is twice the
    // one before, up to a minute. One second, the connection attempts' pause
    // unit: a request that timed out while the server was busy with many
    // subscriptions at once finds it free after a few doublings, and no node
    // asks more than once a second.
    dvk_runtime::Duration first_retry_pause = dvk_runtime::Duration::from_secs(1);
    SubscribeEvents subscribe_events = &opcua_binding::Client::subscribe_events;
};

class SafeClient {
  public:
    static constexpr std::string_view actor_name = "SafeClient";
    static constexpr std::string_view module_path = "vantic_source_opcua::factory::safe_client";
    using Messages = dvk_actors::Messages<ConnectMsg, AwaitConnectionMsg, RegisterSubscriptionMsg,
                                          GetCertificateMsg, ConnectionLostMsg, EventStreamEndedMsg,
                                          RetrySubscriptionMsg, SubscriberStoppedMsg>;
    using Context = dvk_actors::ActorContext<SafeClient>;

    SafeClient(ClientConfig config, opcua_binding::Client client,
               std::optional<dvk_actors::WeakHandle<ClientPool>> client_pool,
               SafeClientOptions options = {});

    dvk_runtime::Task<ConnectMsg::Result> handle(ConnectMsg msg, Context& ctx);
    dvk_runtime::Task<AwaitConnectionMsg::Result> handle(AwaitConnectionMsg msg, Context& ctx);
    dvk_runtime::Task<RegisterSubscriptionMsg::Result> handle(RegisterSubscriptionMsg msg,
                                                              Context& ctx);
    dvk_runtime::Task<GetCertificateMsg::Result> handle(GetCertificateMsg msg, Context& ctx);
    dvk_runtime::Task<ConnectionLostMsg::Result> handle(ConnectionLostMsg msg, Context& ctx);
    dvk_runtime::Task<EventStreamEndedMsg::Result> handle(EventStreamEndedMsg msg, Context& ctx);
    dvk_runtime::Task<RetrySubscriptionMsg::Result> handle(RetrySubscriptionMsg msg, Context& ctx);
    dvk_runtime::Task<SubscriberStoppedMsg::Result> handle(SubscriberStoppedMsg msg, Context& ctx);

    // Tells the pool that the client has ended and releases the OPC UA client.
    dvk_runtime::Task<void> on_stop(Context& ctx);

  private:
    enum class Link : std::uint8_t { Never, Up, Lost };

    // The tries of a subscription that could not be made, or made again.
    struct Retry {
        std::uint64_t failed = 0;
        bool made_before = true;  // false while its first subscription is to be made
    };

    // A registered subscription, made or still to be made, and made again
    // after a lost connection.
    struct Subscription {
        opcua_binding::NodeId node;
        dvk_actors::WeakHandle<OpcUaAlarmSource> consumer;
        // The binding's subscription whose stream is forwarded now; none
        // while the node has none.
        std::optional<opcua_binding::EventSubscriptionId> events;
        // From the first failed try to make it (again) until it is made.
        std::optional<Retry> retry;
    };

    // Connected, and the connection not lost.
    [[nodiscard]] bool connected() const;
    // The attempts and their pauses; on success the event loop runs, and a
    // connection after the first has subscribed again.
    dvk_runtime::Task<AlarmSourceResult> connect_with_attempts(Context& ctx);
    // Subscribes the entry's node and starts the forwarding task.
    dvk_runtime::Task<AlarmSourceResult> subscribe(std::uint64_t entry, Subscription& subscription,
                                                   const Context& ctx);
    // Subscribes the entry's node once more; a failure under a live
    // connection sets its next try.
    dvk_runtime::Task<void> subscribe_again(std::uint64_t entry, Subscription& subscription,
                                            const Context& ctx);
    // Counts a failed try; the first of a series tells why and opens it.
    void note_failure(Subscription& subscription, const OpcUaAlarmSourceError& why,
                      bool made_before);
    // The next try after the pause, which doubles with every failed try.
    void try_again_later(std::uint64_t entry, Subscription& subscription, const Context& ctx) const;
    dvk_runtime::Task<void> resubscribe(const Context& ctx);
    void watch_connection(const Context& ctx) const;

    ClientConfig config_;
    SafeClientOptions options_;
    // Shared with the blocking calls that use it.
    std::shared_ptr<opcua_binding::Client> client_;
    std::optional<dvk_actors::WeakHandle<ClientPool>> client_pool_;
    Link link_ = Link::Never;
    // By the number of their registration; an entry goes when its source stops.
    std::map<std::uint64_t, Subscription> subscriptions_;
    std::uint64_t last_entry_ = 0;
    // Why the last series of attempts failed, for a caller that waited in vain.
    std::optional<OpcUaAlarmSourceError> last_failure_;
};

// The state of a new safe client: its configuration, a new OPC UA client with
// a self-signed certificate (blocking: key generation and a host look-up)
// that trusts the given server certificates and activates its sessions with
// the user token (anonymously without one), and the pool to tell when it
// ends. Contacts no server; the binding's error when the client cannot be made.
[[nodiscard]] dvk_common::Result<SafeClient, opcua_binding::Error> create_client_config(
    ClientConfig config,
    const std::vector<dvk_certificate_manager::Certificate>& trusted_server_certificates,
    std::optional<dvk_actors::WeakHandle<ClientPool>> client_pool,
    const std::optional<opcua_binding::UserToken>& user_token = std::nullopt);

}  // namespace vantic_source_opcua

// The three actors' messages carry each other's handles, so whoever names
// one of them gets the other two complete as well.
#include "vantic_source_opcua/client_pool.hpp"  // IWYU pragma: export
#include "vantic_source_opcua/source.hpp"       // IWYU pragma: export
