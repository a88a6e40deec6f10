#include "vantic_source_opcua/safe_client.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "dvk_common/error.hpp"
#include "dvk_runtime/backoff.hpp"
#include "dvk_runtime/clock.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_runtime/time.hpp"
#include "dvk_tracing.hpp"
#include "vantic_source_opcua/client_pool.hpp"
#include "vantic_source_opcua/source.hpp"

namespace vantic_source_opcua {
namespace {

constexpr std::string_view safe_client_target = SafeClient::module_path;

using opcua_binding::StatusCode;

// The longest pause between two tries of a subscription that cannot be made
// again. The node is deaf meanwhile, and alarm events that come then are not
// replayed, so a node must not wait long once the server takes its request
// again; a request a minute for each such node is nothing to the server.
constexpr auto kLongestRetryPause = dvk_runtime::Duration::from_secs(60);

// Hands the items waiting in `events` to the alarm source, in order; false
// once the stream has ended or the source is gone.
dvk_runtime::Task<bool> forward_waiting(opcua_binding::EventReceiver& events,
                                        const dvk_actors::WeakHandle<OpcUaAlarmSource>& consumer) {
    while (auto item = events.try_receive()) {
        auto source = consumer.upgrade();
        if (!source) {
            co_return false;
        }
        if (!co_await source->send(AcquiredDataMsg{{}, std::move(*item)})) {
            co_return false;
        }
    }
    co_return !events.finished();
}

// Hands every item of one subscription to its alarm source, in order, until
// the stream ends or the source is gone. A stream that ends while the event
// loop runs is told to the safe client, which knows whether the source still
// wants it; one that ends with the loop is not, since the reconnection
// subscribes every node again. It holds only weak references, so it never
// keeps a mailbox open. One such task waits for each subscription for as long
// as it lasts, mostly without any event, so it waits for an item to be ready
// rather than for the item itself: its frame then holds no place for an item,
// which only the short-lived frame that hands the items on does.
dvk_runtime::Task<void> forward_events(opcua_binding::EventReceiver events,
                                       dvk_actors::WeakHandle<OpcUaAlarmSource> consumer,
                                       dvk_actors::WeakHandle<SafeClient> client,
                                       dvk_runtime::watch::Receiver<bool> loop_running,
                                       EventStreamEndedMsg ended) {
    do {
        co_await events.async_wait_ready();
    } while (co_await forward_waiting(events, consumer));
    // The loop's end is published before the streams end with it.
    if (events.finished() && loop_running.borrow()) {
        (void)co_await client.send(ended);
    }
}

// Reports the end of the client's event loop to the safe client, from a task
// of its own so that nobody waits on it.
dvk_runtime::Task<void> watch_event_loop(dvk_runtime::watch::Receiver<bool> running,
                                         dvk_actors::WeakHandle<SafeClient> self) {
    co_await running.async_wait_for([](bool is_running) { return !is_running; });
    (void)co_await self.send(ConnectionLostMsg{});
}

// A message to the safe client from a task of its own, so that whoever asks
// for it does not wait for room in the mailbox.
template <class M>
dvk_runtime::Task<void> send_to_self(dvk_actors::WeakHandle<SafeClient> self, M msg) {
    (void)co_await self.send(std::move(msg));
}

// A subscription's next try, from a timer of its own; a client that has
// stopped meanwhile takes no message.
dvk_runtime::Task<void> try_again_after(dvk_actors::WeakHandle<SafeClient> self,
                                        RetrySubscriptionMsg msg, dvk_runtime::Duration pause) {
    co_await dvk_runtime::sleep(pause);
    (void)co_await self.send(msg);
}

// The stop step's notice to the pool, from a task of its own: the pool may be
// waiting for this client to stop with a full mailbox, and the client must
// not wait for room there.
dvk_runtime::Task<void> tell_pool_quit(dvk_actors::Handle<ClientPool> pool, ClientConfig config,
                                       dvk_actors::ActorId client) {
    const auto sent = co_await pool.send(SourceQuitMsg{{}, std::move(config), std::move(client)});
    if (!sent) {
        DVK_ERROR(safe_client_target, "Failed to remove client from client pool",
                  {"error", to_string(sent.error())});
    }
}

OpcUaAlarmSourceError subscription_error(const opcua_binding::Error& error) {
    if (error.kind() != opcua_binding::Error::Kind::BadOrUncertainSC || !error.status()) {
        return OpcUaAlarmSourceError::invalid_config(error);
    }
    const StatusCode status = *error.status();
    if (status == StatusCode::Badnodeidunknown || status == StatusCode::Badnodeidinvalid) {
        return OpcUaAlarmSourceError::node_not_found(status);
    }
    return OpcUaAlarmSourceError::subscription_failed(status);
}

}  // namespace

opcua_binding::CertificateRequest client_certificate_request(const ClientConfig& config) {
    return {.country = "DE",
            .organization = "Dravik GmbH",
            .common_name = "Dravik Vantic OPC UA Client",
            .application_uri = "urn:dravik:vantic-opcua-client",
            .organizational_unit = "Vantic",
            .dns_name = std::nullopt,
            .port = config.port};
}

dvk_common::Result<SafeClient, opcua_binding::Error> create_client_config(
    ClientConfig config,
    const std::vector<dvk_certificate_manager::Certificate>& trusted_server_certificates,
    std::optional<dvk_actors::WeakHandle<ClientPool>> client_pool,
    const std::optional<opcua_binding::UserToken>& user_token) {
    auto client = opcua_binding::Client::create(client_certificate_request(config),
                                                trusted_server_certificates);
    if (!client) {
        return dvk_common::unexpected(std::move(client).error());
    }
    if (user_token) {
        if (auto used = client->use_user_token(*user_token); !used) {
            return dvk_common::unexpected(std::move(used).error());
        }
    }
    return SafeClient(std::move(config), std::move(*client), std::move(client_pool));
}

SafeClient::SafeClient(ClientConfig config, opcua_binding::Client client,
                       std::optional<dvk_actors::WeakHandle<ClientPool>> client_pool,
                       SafeClientOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      client_(std::make_shared<opcua_binding::Client>(std::move(client))),
      client_pool_(std::move(client_pool)) {}

bool SafeClient::connected() const {
    return link_ == Link::Up && client_->event_loop_running();
}

dvk_runtime::Task<AlarmSourceResult> SafeClient::connect_with_attempts(Context& ctx) {
    // Any connection made after the first is a new session without the
    // subscriptions of the old one, whichever message asked for it.
    const bool again = link_ != Link::Never;
    std::optional<AlarmSourceResult> outcome;
    for (std::uint64_t n = 1; n <= config_.max_connection_attempts; ++n) {
        auto attempt = co_await dvk_runtime::spawn_blocking(
            [client = client_, endpoint = endpoint_authority(config_)] {
                // A client whose loop has run before connects anew over what
                // the lost connection left.
                return client->event_loop_started() ? client->reconnect(endpoint)
                                                    : client->connect(endpoint);
            });
        if (attempt) {
            outcome.emplace();
            break;
        }
        if (n == config_.max_connection_attempts) {
            outcome.emplace(dvk_common::unexpected(OpcUaAlarmSourceError::maximum_retries_reached(
                OpcUaAlarmSourceError::invalid_config(std::move(attempt).error()))));
        }
        // n pause units after the n-th failed attempt.
        co_await dvk_runtime::sleep(dvk_runtime::pause_after(
            {.first = dvk_runtime::Duration::from_millis(config_.time_between_attempts),
             .growth = dvk_runtime::Growth::Linear},
            n));
    }
    if (!outcome) {
        co_return dvk_common::unexpected(OpcUaAlarmSourceError::no_connection_attempt());
    }
    if (*outcome && !client_->event_loop_started()) {
        if (auto started = client_->start_event_loop(); !started) {
            outcome.emplace(dvk_common::unexpected(
                OpcUaAlarmSourceError::invalid_config(std::move(started).error())));
        }
    }
    if (!*outcome) {
        last_failure_ = outcome->error();
        co_return std::move(*outcome);
    }
    link_ = Link::Up;
    last_failure_.reset();
    watch_connection(ctx);
    if (again) {
        co_await resubscribe(ctx);
        DVK_INFO(safe_client_target, "Reconnected to the OPC UA server",
                 {"endpoint", endpoint_authority(config_)},
                 {"subscriptions", subscriptions_.size()});
    }
    co_return std::move(*outcome);
}

void SafeClient::watch_connection(const Context& ctx) const {
    dvk_runtime::spawn(ctx.handle.executor(),
                       watch_event_loop(client_->event_loop_running_receiver(), ctx.handle));
}

dvk_runtime::Task<ConnectMsg::Result> SafeClient::handle(ConnectMsg /*msg*/, Context& ctx) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Trace, safe_client_target,
                                      "handle_connect_msg");
    if (connected()) {
        co_return AlarmSourceResult();
    }
    co_return co_await connect_with_attempts(ctx);
}

dvk_runtime::Task<AwaitConnectionMsg::Result> SafeClient::handle(AwaitConnectionMsg msg,
                                                                 Context& ctx) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Trace, safe_client_target,
                                      "handle_await_connection_msg");
    const auto& executor = ctx.handle.executor();
    // The state is looked at five times within the limit.
    const auto period = dvk_runtime::Duration::from_millis(
        std::max<std::uint64_t>(msg.timeout.as_millis_saturating() / 5, 1));
    constexpr auto longest = std::chrono::hours(24 * 366);
    const auto deadline = dvk_runtime::now(executor) +
                          std::min<std::chrono::nanoseconds>(msg.timeout.to_chrono(), longest);
    for (;;) {
        if (connected()) {
            co_return AlarmSourceResult();
        }
        const auto now = dvk_runtime::now(executor);
        if (now >= deadline) {
            break;
        }
        co_await dvk_runtime::sleep(std::min(
            period, dvk_runtime::Duration::from_chrono(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now))));
        if (dvk_runtime::now(executor) >= deadline) {
            break;
        }
    }
    co_return dvk_common::unexpected(OpcUaAlarmSourceError::connection_timeout(last_failure_));
}

dvk_runtime::Task<AlarmSourceResult> SafeClient::subscribe(std::uint64_t entry,
                                                           Subscription& subscription,
                                                           const Context& ctx) {
    auto made = co_await dvk_runtime::spawn_blocking(
        [client = client_, subscribe_events = options_.subscribe_events, node = subscription.node] {
            return subscribe_events(*client, node);
        });
    if (!made) {
        co_return dvk_common::unexpected(subscription_error(made.error()));
    }
    subscription.events = made->id;
    dvk_runtime::spawn(ctx.handle.executor(),
                       forward_events(std::move(made->events), subscription.consumer, ctx.handle,
                                      client_->event_loop_running_receiver(),
                                      EventStreamEndedMsg{{}, entry, made->id}));
    co_return AlarmSourceResult();
}

dvk_runtime::Task<RegisterSubscriptionMsg::Result> SafeClient::handle(RegisterSubscriptionMsg msg,
                                                                      Context& ctx) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Trace, safe_client_target,
                                      "handle_register_subscription_msg");
    // Only the weak reference stays; the message's handle goes with it.
    auto consumer = msg.consumer.downgrade();
    if (!connected()) {
        co_return dvk_common::unexpected(OpcUaAlarmSourceError::no_connection_attempt());
    }
    const std::uint64_t entry = ++last_entry_;
    Subscription subscription{std::move(msg.node), consumer, std::nullopt};
    auto subscribed = co_await subscribe(entry, subscription, ctx);
    // A node the server does not know stays unknown, but a server that
    // refuses a subscription for now (all of them taken, too busy) takes it
    // later: the registration stands, and its tries go on the back-off.
    if (!subscribed &&
        subscribed.error().kind() != OpcUaAlarmSourceError::Kind::SubscriptionFailed) {
        co_return subscribed;
    }
    Subscription& kept = subscriptions_.emplace(entry, std::move(subscription)).first->second;
    // Parked on the source's state, without a task: its subscription ends
    // with it, not with the next event of its node.
    dvk_actors::when_stopped(
        consumer.state_receiver(), ctx.handle.executor(), [self = ctx.handle, entry] {
            dvk_runtime::spawn(self.executor(),
                               send_to_self(self, SubscriberStoppedMsg{{}, entry}));
        });
    if (!subscribed) {
        note_failure(kept, subscribed.error(), false);
        // Without a connection the reconnection makes it.
        if (connected()) {
            try_again_later(entry, kept, ctx);
        }
    }
    co_return AlarmSourceResult();
}

void SafeClient::note_failure(Subscription& subscription, const OpcUaAlarmSourceError& why,
                              bool made_before) {
    if (!subscription.retry) {
        DVK_WARN(safe_client_target,
                 made_before ? "Could not subscribe again to the events of a node, trying again"
                             : "Could not subscribe to the events of a node, trying again",
                 {"node", to_string(subscription.node)},
                 {"error", dvk_common::error_chain_text(why)});
        subscription.retry = Retry{.failed = 0, .made_before = made_before};
    }
    ++subscription.retry->failed;
}

void SafeClient::try_again_later(std::uint64_t entry, Subscription& subscription,
                                 const Context& ctx) const {
    const Retry& retry = *subscription.retry;
    const auto pause =
        dvk_runtime::pause_after({options_.first_retry_pause, kLongestRetryPause}, retry.failed);
    dvk_runtime::spawn(
        ctx.handle.executor(),
        try_again_after(ctx.handle, RetrySubscriptionMsg{{}, entry, retry.failed}, pause));
}

dvk_runtime::Task<void> SafeClient::subscribe_again(std::uint64_t entry, Subscription& subscription,
                                                    const Context& ctx) {
    auto subscribed = co_await subscribe(entry, subscription, ctx);
    if (subscribed) {
        if (subscription.retry) {
            DVK_INFO(safe_client_target,
                     subscription.retry->made_before ? "Subscribed again to the events of a node"
                                                     : "Subscribed to the events of a node",
                     {"node", to_string(subscription.node)},
                     {"tries", subscription.retry->failed + 1});
            subscription.retry.reset();
        }
        co_return;
    }
    // Kept without a try of its own when the link has gone: the next
    // reconnection tries this node once more.
    if (!connected()) {
        co_return;
    }
    // A request the server could not answer in time, while many nodes
    // subscribe at once, would fail again at once: the tries back off.
    note_failure(subscription, subscribed.error(), true);
    try_again_later(entry, subscription, ctx);
}

dvk_runtime::Task<void> SafeClient::resubscribe(const Context& ctx) {
    for (auto it = subscriptions_.begin(); it != subscriptions_.end();) {
        auto& [entry, subscription] = *it;
        if (!subscription.consumer.upgrade()) {
            it = subscriptions_.erase(it);  // its alarm source has ended
            continue;
        }
        subscription.events.reset();
        co_await subscribe_again(entry, subscription, ctx);
        ++it;
    }
}

dvk_runtime::Task<EventStreamEndedMsg::Result> SafeClient::handle(EventStreamEndedMsg msg,
                                                                  Context& ctx) {
    const auto found = subscriptions_.find(msg.entry);
    if (found == subscriptions_.end() || found->second.events != msg.events) {
        co_return EventStreamEndedMsg::Result();  // its source has stopped, or it was made anew
    }
    Subscription& subscription = found->second;
    subscription.events.reset();
    // A stream that ended with the connection is made again by the reconnection.
    if (!connected() || !subscription.consumer.upgrade()) {
        co_return EventStreamEndedMsg::Result();
    }
    DVK_WARN(safe_client_target, "Lost the event subscription of a node, subscribing again",
             {"node", to_string(subscription.node)});
    co_await subscribe_again(msg.entry, subscription, ctx);
    co_return EventStreamEndedMsg::Result();
}

dvk_runtime::Task<RetrySubscriptionMsg::Result> SafeClient::handle(RetrySubscriptionMsg msg,
                                                                   Context& ctx) {
    const auto found = subscriptions_.find(msg.entry);
    // Its source has stopped, a reconnection has made it, or a later failure
    // has set a try of its own.
    if (found == subscriptions_.end() || !found->second.retry ||
        found->second.retry->failed != msg.failed) {
        co_return RetrySubscriptionMsg::Result();
    }
    Subscription& subscription = found->second;
    // Without a connection the reconnection makes it; a source that is
    // stopping no longer wants it.
    if (!connected() || !subscription.consumer.upgrade()) {
        co_return RetrySubscriptionMsg::Result();
    }
    co_await subscribe_again(msg.entry, subscription, ctx);
    co_return RetrySubscriptionMsg::Result();
}

dvk_runtime::Task<SubscriberStoppedMsg::Result> SafeClient::handle(SubscriberStoppedMsg msg,
                                                                   Context& /*ctx*/) {
    const auto found = subscriptions_.find(msg.entry);
    if (found == subscriptions_.end()) {
        co_return SubscriberStoppedMsg::Result();
    }
    const std::optional<opcua_binding::EventSubscriptionId> events = found->second.events;
    subscriptions_.erase(found);
    // Without a connection the item goes with the session.
    if (events && connected()) {
        co_await dvk_runtime::spawn_blocking(
            [client = client_, id = *events] { client->unsubscribe_events(id); });
    }
    co_return SubscriberStoppedMsg::Result();
}

dvk_runtime::Task<GetCertificateMsg::Result> SafeClient::handle(GetCertificateMsg /*msg*/,
                                                                Context& /*ctx*/) {
    co_return std::optional<dvk_certificate_manager::Certificate>(client_->certificate());
}

dvk_runtime::Task<ConnectionLostMsg::Result> SafeClient::handle(ConnectionLostMsg /*msg*/,
                                                                Context& ctx) {
    // A stopping client does not start another round of attempts.
    if (current_state(ctx) != dvk_actors::ActorState::Running) {
        co_return ConnectionLostMsg::Result();
    }
    if (link_ == Link::Up) {
        if (client_->event_loop_running()) {
            co_return ConnectionLostMsg::Result();  // connected again meanwhile
        }
        link_ = Link::Lost;
        DVK_WARN(safe_client_target, "Lost the connection to the OPC UA server",
                 {"endpoint", endpoint_authority(config_)});
    }
    if (link_ != Link::Lost || config_.max_connection_attempts == 0) {
        co_return ConnectionLostMsg::Result();
    }
    auto reconnected = co_await connect_with_attempts(ctx);
    if (!reconnected) {
        DVK_WARN(safe_client_target, "Could not reconnect to the OPC UA server",
                 {"endpoint", endpoint_authority(config_)},
                 {"error", dvk_common::error_chain_text(reconnected.error())});
        // The next round waits its turn behind whatever has queued meanwhile.
        dvk_runtime::spawn(ctx.handle.executor(), send_to_self(ctx.handle, ConnectionLostMsg{}));
    }
    co_return ConnectionLostMsg::Result();
}

dvk_runtime::Task<void> SafeClient::on_stop(Context& ctx) {
    if (auto pool = std::exchange(client_pool_, std::nullopt)) {
        // A pool in its stop step is the one stopping this client: it has
        // dropped the entry already and takes no more notices.
        if (auto live = pool->upgrade();
            live && live->state() != dvk_actors::ActorState::Stopping) {
            dvk_runtime::spawn(ctx.handle.executor(),
                               tell_pool_quit(std::move(*live), config_, ctx.handle.id()));
        }
    }
    subscriptions_.clear();
    // Releasing the client joins its event loop and ends its session.
    co_await dvk_runtime::spawn_blocking(
        [client = std::move(client_)]() mutable { client.reset(); });
}

}  // namespace vantic_source_opcua
