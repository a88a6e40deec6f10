#include "opcua_binding/client.hpp"

#include <fmt/format.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/pki_default.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client_internal.hpp"
#include "dvk_common/try.hpp"
#include "dvk_tracing.hpp"
#include "event_decoding.hpp"
#include "lib_access.hpp"
#include "lib_bytes.hpp"
#include "lib_status.hpp"
#include "lib_string.hpp"
#include "log_bridge.hpp"
#include "loop_waker.hpp"
#include "opcua_binding/certificate_verification.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/security.hpp"

namespace opcua_binding {

namespace cm = dvk_certificate_manager;

namespace {

constexpr std::string_view client_target = "opcua_binding::client";
// Without a wake-up socket the loop thread lets go of the client this often,
// so that the other calls wait at most this long for it.
constexpr std::chrono::milliseconds client_loop_pause{10};
// With one, the loop thread waits in the library until a network event, the
// library's next timer or a wake-up, but no longer than this.
constexpr std::chrono::milliseconds client_loop_wait{1000};

// The policies the client needs of the library's default set-up: discovery,
// and the secure ones the program's server offers.
constexpr std::array<SecurityPolicy, 3> needed_client_policies = {
    SecurityPolicy::None, SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep};

}  // namespace

namespace detail {

UA_StatusCode set_user_identity(UA_ClientConfig& config, const UserToken& token) {
    UA_UserNameIdentityToken* identity = UA_UserNameIdentityToken_new();
    if (identity == nullptr) {
        return UA_STATUSCODE_BADOUTOFMEMORY;
    }
    const UA_String name = {token.user_name.size(),
                            reinterpret_cast<UA_Byte*>(const_cast<char*>(token.user_name.data()))};
    const UA_ByteString password = {token.password.size(),
                                    const_cast<UA_Byte*>(token.password.data())};
    const UA_StatusCode copied = UA_String_copy(&name, &identity->userName) |
                                 UA_ByteString_copy(&password, &identity->password);
    if (copied != UA_STATUSCODE_GOOD) {
        UA_UserNameIdentityToken_delete(identity);
        return copied;
    }
    UA_ExtensionObject_clear(&config.userIdentityToken);
    UA_ExtensionObject_setValue(&config.userIdentityToken, identity,
                                &UA_TYPES[UA_TYPES_USERNAMEIDENTITYTOKEN]);
    return UA_STATUSCODE_GOOD;
}

struct LibClientDelete {
    void operator()(UA_Client* client) const noexcept { UA_Client_delete(client); }
};
// A library client, owned: released with UA_Client_delete.
using LibClient = std::unique_ptr<UA_Client, LibClientDelete>;

using EventSender = dvk_runtime::mpsc::Sender<EventItem>;

// The events of one item that its queue could not take. A subscriber that
// stays behind would have every later event told as well, so an episode is
// told once as it begins and once, with the number lost, when an event is
// queued again.
class LostEvents {
  public:
    void lost(UA_UInt32 subscription, UA_UInt32 item, std::string_view reason) noexcept {
        if (count_++ != 0) {
            return;
        }
        try {
            DVK_WARN(client_target, "Dropping the events of an event monitored item",
                     {"subscription_id", subscription}, {"monitored_item_id", item},
                     {"reason", reason});
        } catch (...) {
            // Nothing may unwind into the library; the count still tells.
        }
    }

    void queued(UA_UInt32 subscription, UA_UInt32 item) noexcept {
        if (count_ == 0) {
            return;
        }
        const std::uint64_t dropped = std::exchange(count_, 0);
        try {
            DVK_INFO(client_target, "Queuing the events of an event monitored item again",
                     {"subscription_id", subscription}, {"monitored_item_id", item},
                     {"dropped", dropped});
        } catch (...) {
            // As above.
        }
    }

  private:
    std::uint64_t count_ = 0;
};

// What the client keeps of one monitored item; the item's context points to
// it. `sender` is the sending end of the item's queue, empty once the stream
// has ended.
struct EventSink {
    std::uint64_t id = 0;
    std::optional<EventSender> sender;
    std::size_t capacity = 0;
    UA_UInt32 subscription = 0;
    UA_UInt32 item = 0;  // the library's id, once it has made the item
    LostEvents lost;
};

// What the `Client` and its event-loop thread share. The library client's
// context points here, so that its callbacks find the sinks.
struct ClientShared {
    explicit ClientShared(LibClient lib_client) : client(std::move(lib_client)) {}

    std::mutex lock;  // held for every call on `client` and every use of `sinks`
    // Ends the loop thread's wait in the library. Before `client`: the
    // library's loop still names it while the client is deleted.
    LoopWaker waker;
    bool waker_open = false;  // under `lock`; opened once, on the first loop's start
    // The longest wait in the library; the tests change it.
    std::atomic<std::chrono::milliseconds::rep> loop_wait_ms{client_loop_wait.count()};
    LibClient client;
    // The loop thread holds `lock` while it waits in the library. A call from
    // another thread counts itself in `callers` and wakes that wait; the
    // loop thread lets every counted call go first (`turn`).
    std::atomic<int> callers{0};
    std::atomic<bool> loop_waiting{false};
    std::mutex turn_lock;
    std::condition_variable turn;
    std::atomic<bool> running{false};
    // Whether the event-loop thread runs; cleared by the thread as it ends.
    std::pair<dvk_runtime::watch::Sender<bool>, dvk_runtime::watch::Receiver<bool>> loop_running =
        dvk_runtime::watch::channel<bool>(false);
    // One per monitored item the library holds, by its subscription's
    // `EventSubscriptionId`; an entry stays where it is (the item's context
    // points to it) while others come and go.
    std::unordered_map<std::uint64_t, EventSink> sinks;
    std::uint64_t last_sink_id = 0;
    // The queue of each new item holds this many events; the tests change it.
    std::atomic<std::size_t> queue_capacity{event_queue_capacity};
    // The one subscription that carries every event monitored item: one per
    // node would leave the library's few publish requests far behind and
    // make the server look through thousands of subscriptions for each.
    // Made by the first subscription of a session; cleared when the library
    // deletes it, with its session at the latest.
    std::optional<UA_UInt32> subscription;

    void remove_sink(const void* sink) { sinks.erase(static_cast<const EventSink*>(sink)->id); }

    // The streams end after what they hold; the items stay with the library
    // until it deletes them.
    void end_event_streams() noexcept {
        for (auto& [id, sink] : sinks) {
            sink.sender.reset();
        }
    }
};

// `lock` for a call from any thread but the loop's.
class CallerLock {
  public:
    explicit CallerLock(ClientShared& shared) : shared_(shared) {
        // The count comes before the look at the loop, which sets its flag
        // before it looks at the count: one of the two sees the other.
        shared_.callers.fetch_add(1);
        if (shared_.loop_waiting.load()) {
            shared_.waker.wake();
        }
        try {
            guard_ = std::unique_lock(shared_.lock);
        } catch (...) {
            // A count left up would keep the loop waiting for good.
            leave();
            throw;
        }
    }
    CallerLock(const CallerLock&) = delete;
    CallerLock& operator=(const CallerLock&) = delete;
    CallerLock(CallerLock&&) = delete;
    CallerLock& operator=(CallerLock&&) = delete;
    ~CallerLock() {
        guard_.unlock();
        leave();
    }

  private:
    void leave() noexcept {
        if (shared_.callers.fetch_sub(1) == 1) {
            // Under the turn's lock, so that the loop cannot miss it between
            // its look at the count and its wait.
            const std::lock_guard held(shared_.turn_lock);
            shared_.turn.notify_all();
        }
    }

    ClientShared& shared_;
    std::unique_lock<std::mutex> guard_;
};

}  // namespace detail

namespace {

detail::ClientShared* shared_of(UA_Client* client) noexcept {
    return static_cast<detail::ClientShared*>(UA_Client_getContext(client));
}

// No key is read with a password: the library's own prompt would wait on
// standard input.
UA_StatusCode refuse_key_password(UA_ClientConfig* /*config*/, UA_ByteString* /*password*/) {
    return UA_STATUSCODE_BADSECURITYCHECKSFAILED;
}

dvk_common::Result<void, Error> check_needed_policies(const UA_ClientConfig& config) {
    const std::span<const UA_SecurityPolicy> installed(config.securityPolicies,
                                                       config.securityPoliciesSize);
    for (const SecurityPolicy needed : needed_client_policies) {
        const bool present = std::ranges::any_of(installed, [needed](const UA_SecurityPolicy& p) {
            return detail::view_of(p.policyUri) == security_policy_uri_text(needed);
        });
        if (!present) {
            return dvk_common::unexpected(Error::invalid_initialized_client_config(
                "the security policies None, Basic256Sha256 and Aes128Sha256RsaOaep to be "
                "present"));
        }
    }
    return {};
}

void on_item_deletion_answered(UA_Client* /*client*/, void* /*userdata*/, UA_UInt32 /*request_id*/,
                               void* response) noexcept {
    const auto* deleted = static_cast<const UA_DeleteMonitoredItemsResponse*>(response);
    UA_StatusCode status = UA_STATUSCODE_BADINTERNALERROR;
    if (deleted != nullptr) {
        status = deleted->responseHeader.serviceResult;
        if (status == UA_STATUSCODE_GOOD && deleted->resultsSize == 1) {
            status = deleted->results[0];
        }
    }
    DVK_DEBUG(client_target, "Event monitored item deletion answered",
              {"status", to_debug_string(status_code_from_raw(status))});
}

// Without waiting for the answer: it is also called inside the library's
// processing of a publish response, which may not wait for another response,
// and an ended subscription need not hold up the client. The library deletes
// the item (and calls `on_monitored_item_deleted`) when the server's answer
// arrives. The shared subscription stays for the other nodes.
void delete_monitored_item(UA_Client* client, UA_UInt32 subscription, UA_UInt32 item) {
    UA_DeleteMonitoredItemsRequest request;
    UA_DeleteMonitoredItemsRequest_init(&request);
    request.subscriptionId = subscription;
    request.monitoredItemIds = &item;
    request.monitoredItemIdsSize = 1;
    if (auto sent = check_status(UA_Client_MonitoredItems_delete_async(
            client, request, on_item_deletion_answered, nullptr, nullptr));
        !sent) {
        DVK_WARN(client_target, "Could not delete the event monitored item",
                 {"subscription_id", subscription}, {"monitored_item_id", item},
                 {"reason", to_string(sent.error())});
    }
}

void on_event_notification(UA_Client* client, UA_UInt32 subscription,
                           void* /*subscription_context*/, UA_UInt32 item, void* item_context,
                           size_t field_count, UA_Variant* fields) noexcept {
    auto* sink = static_cast<detail::EventSink*>(item_context);
    if (sink == nullptr || !sink->sender) {
        return;  // its stream has ended; the item goes with its deletion or its session
    }
    try {
        std::vector<Variant> values;
        values.reserve(field_count);
        for (size_t i = 0; i < field_count; ++i) {
            values.push_back(detail::copy_into<Variant>(fields[i], UA_TYPES[UA_TYPES_VARIANT]));
        }
        auto offered = sink->sender->try_send(detail::decode_event_fields(std::move(values)));
        if (offered) {
            sink->lost.queued(subscription, item);
            return;
        }
        if (offered.error() == dvk_runtime::mpsc::TrySendError::Full) {
            // The item stays: a subscriber that catches up gets what comes then.
            sink->lost.lost(subscription, item,
                            fmt::format("the subscriber left {} events untaken", sink->capacity));
            return;
        }
        DVK_DEBUG(client_target, "Deleting the event monitored item",
                  {"subscription_id", subscription}, {"monitored_item_id", item},
                  {"reason", "the subscriber is gone"});
        // The stream ends after the queued events, whatever the deletion's outcome.
        sink->sender.reset();
        delete_monitored_item(client, subscription, item);
    } catch (...) {
        // Nothing may unwind into the library; the event is lost, the item stays.
        sink->lost.lost(subscription, item, "the event could not be queued");
    }
}

void on_monitored_item_deleted(UA_Client* client, UA_UInt32 /*subscription*/,
                               void* /*subscription_context*/, UA_UInt32 /*item*/,
                               void* item_context) noexcept {
    if (item_context == nullptr) {
        return;
    }
    if (detail::ClientShared* shared = shared_of(client); shared != nullptr) {
        shared->remove_sink(item_context);
    }
}

// The library deletes the shared subscription locally with its session (a
// lost or closed one at the latest on the reconnection's disconnect) and
// when the server no longer knows it; the next subscription makes a new one.
void on_shared_subscription_deleted(UA_Client* client, UA_UInt32 subscription,
                                    void* /*subscription_context*/) noexcept {
    if (detail::ClientShared* shared = shared_of(client);
        shared != nullptr && shared->subscription == subscription) {
        shared->subscription.reset();
    }
}

// The shared subscription, made first if the session has none.
// `BadOrUncertainSC` with the library's status when it cannot be made.
dvk_common::Result<UA_UInt32, Error> shared_subscription(detail::ClientShared& shared) {
    if (shared.subscription) {
        return *shared.subscription;
    }
    UA_CreateSubscriptionResponse created =
        UA_Client_Subscriptions_create(shared.client.get(), UA_CreateSubscriptionRequest_default(),
                                       nullptr, nullptr, on_shared_subscription_deleted);
    const UA_StatusCode status = created.responseHeader.serviceResult;
    const UA_UInt32 subscription = created.subscriptionId;
    UA_CreateSubscriptionResponse_clear(&created);
    DVK_TRY(detail::checked(status));
    shared.subscription = subscription;
    return subscription;
}

// A session the server has closed (or that timed out there) leaves the
// connection open and the iterations succeeding, but its subscription is
// gone with it and no event comes any more. The loop ends then as for a lost
// connection, so that the owner connects and subscribes again.
bool session_active(UA_Client* client) noexcept {
    UA_SessionState session = UA_SESSIONSTATE_CLOSED;
    UA_Client_getState(client, nullptr, &session, nullptr);
    return session == UA_SESSIONSTATE_ACTIVATED;
}

// Deletes the subscription, then closes the session and the connection.
// Closing the session alone leaves the library's client answering each of the
// session's pending publish requests (failed as the subscription goes) with a
// new one, which the server then answers after the socket has closed. Once
// the subscription is gone the client asks for no more, and every request it
// sent before the session's closing is answered before that is.
void close_session(detail::ClientShared& shared) noexcept {
    UA_Client* client = shared.client.get();
    if (const std::optional<UA_UInt32> subscription = shared.subscription;
        subscription && session_active(client)) {
        const UA_StatusCode status = UA_Client_Subscriptions_deleteSingle(client, *subscription);
        DVK_DEBUG(client_target, "Deleted the event subscription before closing the session",
                  {"subscription_id", *subscription},
                  {"status", to_debug_string(status_code_from_raw(status))});
    }
    static_cast<void>(UA_Client_disconnect(client));
}

// Runs the library until an iteration fails, the session is gone or the
// release stops it.
void run_client_loop(detail::ClientShared& shared) {
    for (;;) {
        {
            std::unique_lock held(shared.turn_lock);
            shared.turn.wait(held, [&] { return shared.callers.load() == 0; });
        }
        bool pause = false;
        const auto iterated = [&] {
            const std::lock_guard held(shared.lock);
            shared.loop_waiting.store(true);
            UA_UInt32 wait = 0;
            // A waker that lost its connection falls back to the pause.
            const bool wakeable = shared.waker.is_open();
            if (wakeable && shared.callers.load() == 0 && shared.running.load()) {
                wait = static_cast<UA_UInt32>(shared.loop_wait_ms.load());
            }
            pause = !wakeable;
            auto status = check_status(UA_Client_run_iterate(shared.client.get(), wait));
            shared.loop_waiting.store(false);
            if (status && !session_active(shared.client.get())) {
                status = dvk_common::unexpected(StatusCode::Badsessionidinvalid);
            }
            if (!status) {
                shared.loop_running.first.send(false);
                shared.end_event_streams();
            }
            return status;
        }();
        if (!iterated) {
            DVK_WARN(client_target, "Client event loop ended",
                     {"status", to_debug_string(iterated.error())},
                     {"reason", to_string(iterated.error())});
            return;
        }
        if (!shared.running.load()) {
            return;
        }
        if (pause) {
            // Without the wake-up the other calls get their turn in this
            // pause, with the client let go.
            std::this_thread::sleep_for(client_loop_pause);
        }
    }
}

void client_loop(const std::shared_ptr<detail::ClientShared>& shared) noexcept {
    try {
        run_client_loop(*shared);
    } catch (...) {
        // How the thread ended is of no concern to the release.
    }
    shared->loop_running.first.send(false);
}

// The monitored item's filter: one select clause per field, of BaseEventType,
// each with a browse path of the field's name and the Value attribute. The
// clauses refer to the names of `fields`, which must outlive the filter.
class EventFilterRequest {
  public:
    explicit EventFilterRequest(const EventResult& fields) {
        const auto names = detail::event_field_names(fields);
        for (std::size_t i = 0; i < names.size(); ++i) {
            paths_.at(i) = detail::raw(*names.at(i));
            UA_SimpleAttributeOperand& clause = clauses_.at(i);
            UA_SimpleAttributeOperand_init(&clause);
            clause.typeDefinitionId = UA_NODEID_NUMERIC(0, ns0::BaseEventType);
            clause.browsePathSize = 1;
            clause.browsePath = &paths_.at(i);
            clause.attributeId = UA_ATTRIBUTEID_VALUE;
        }
        UA_EventFilter_init(&filter_);
        filter_.selectClausesSize = clauses_.size();
        filter_.selectClauses = clauses_.data();
    }
    EventFilterRequest(const EventFilterRequest&) = delete;
    EventFilterRequest& operator=(const EventFilterRequest&) = delete;
    EventFilterRequest(EventFilterRequest&&) = delete;
    EventFilterRequest& operator=(EventFilterRequest&&) = delete;
    ~EventFilterRequest() = default;

    // Attaches the filter to the request without handing it over.
    void attach(UA_MonitoredItemCreateRequest& item) {
        UA_ExtensionObject_setValueNoDelete(&item.requestedParameters.filter, &filter_,
                                            &UA_TYPES[UA_TYPES_EVENTFILTER]);
    }

  private:
    std::array<UA_QualifiedName, detail::event_field_count> paths_{};
    std::array<UA_SimpleAttributeOperand, detail::event_field_count> clauses_{};
    UA_EventFilter filter_{};
};

}  // namespace

dvk_common::Result<Client, Error> client_config(
    cm::Certificate certificate, cm::PrivateKey private_key,
    const std::vector<cm::Certificate>& trusted_server_certificates) {
    const std::optional<std::string> uri = certificate_uri(certificate);
    if (!uri) {
        return dvk_common::unexpected(Error::bad_or_uncertain_sc_with_context(
            "Certificate is missing application URI", StatusCode::Badcertificateinvalid));
    }
    if (auto checked = detail::check_no_nul(*uri); !checked) {
        return dvk_common::unexpected(detail::parsing_string(std::move(checked).error()));
    }
    UA_String lib_uri = detail::lib_string_copy(*uri);
    UaString application_uri = detail::adopt<UaString>(lib_uri);

    // The library copies what it keeps; these copies are zeroed on every path.
    const detail::LibBytes lib_certificate(certificate.bytes());
    // The binding's key is zeroed and released as soon as this copy exists.
    const detail::LibBytes lib_key = [taken = std::move(private_key)] {
        return detail::LibBytes(taken.bytes());
    }();
    std::vector<UA_ByteString> trust_list;
    trust_list.reserve(trusted_server_certificates.size());
    for (const cm::Certificate& trusted : trusted_server_certificates) {
        const auto bytes = trusted.bytes();
        trust_list.push_back({bytes.size(), const_cast<UA_Byte*>(bytes.data())});
    }

    UA_ClientConfig config{};
    config.logging = detail::create_logger(detail::client_log_callback).release();
    config.privateKeyPasswordCallback = refuse_key_password;
    auto configured = detail::checked_with_context(
        UA_ClientConfig_setDefaultEncryption(&config, *lib_certificate.get(), *lib_key.get(),
                                             trust_list.data(), trust_list.size(), nullptr, 0),
        "init client config");
    if (configured && trust_list.empty()) {
        // The library keeps accepting every server when given no certificate.
        configured = detail::checked_with_context(
            UA_CertificateVerification_Trustlist(&config.certificateVerification, nullptr, 0,
                                                 nullptr, 0, nullptr, 0),
            "init client config");
    }
    if (!configured) {
        UA_ClientConfig_clear(&config);
        return dvk_common::unexpected(std::move(configured).error());
    }
    detail::LibClient lib_client(UA_Client_newWithConfig(&config));
    if (!lib_client) {
        UA_ClientConfig_clear(&config);
        return dvk_common::unexpected(Error::no_client());
    }
    UA_ClientConfig& own = *UA_Client_getConfig(lib_client.get());
    UA_String_clear(&own.clientDescription.applicationUri);
    std::swap(own.clientDescription.applicationUri, detail::raw(application_uri));
    DVK_TRY(check_needed_policies(own));
    auto shared = std::make_shared<detail::ClientShared>(std::move(lib_client));
    own.clientContext = shared.get();
    return Client(std::move(certificate), std::move(shared));
}

dvk_common::Result<Client, Error> Client::create(
    const CertificateRequest& request,
    const std::vector<cm::Certificate>& trusted_server_certificates) {
    auto created = create_self_signed_certificate(request, SystemHostLookup{});
    if (!created) {
        return dvk_common::unexpected(Error::cert_error(std::move(created).error()));
    }
    auto chain = cm::parse_certificates(created->certificate);
    if (!chain) {
        return dvk_common::unexpected(Error::invalid_certificate(std::move(chain).error()));
    }
    auto key = cm::parse_private_key(created->private_key);
    if (!key) {
        return dvk_common::unexpected(Error::invalid_certificate(std::move(key).error()));
    }
    return client_config(cm::first_certificate(std::move(*chain)), std::move(*key),
                         trusted_server_certificates);
}

Client::Client(cm::Certificate certificate, std::shared_ptr<detail::ClientShared> shared) noexcept
    : certificate_(std::move(certificate)), shared_(std::move(shared)) {}

Client::Client(Client&& other) noexcept = default;

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        release();
        certificate_ = std::move(other.certificate_);
        shared_ = std::move(other.shared_);
        event_loop_ = std::move(other.event_loop_);
    }
    return *this;
}

Client::~Client() {
    release();
}

void Client::release() noexcept {
    if (!shared_) {
        return;
    }
    if (event_loop_.joinable()) {
        shared_->running.store(false);
        shared_->waker.wake();
        event_loop_.join();
    }
    {
        const std::lock_guard held(shared_->lock);
        static_cast<void>(UA_Client_run_iterate(shared_->client.get(), 0));
        close_session(*shared_);
        shared_->waker.close();
    }
    {
        // Deleting the library client deletes its monitored items, which
        // releases their sinks and so ends their streams.
        const std::lock_guard held(shared_->lock);
        shared_->client.reset();
    }
    shared_.reset();
}

void detail::ClientAccess::set_loop_wait(Client& client, std::chrono::milliseconds wait) {
    client.shared_->loop_wait_ms.store(wait.count());
}

std::shared_ptr<detail::ClientShared> detail::ClientAccess::shared(const Client& client) {
    return client.shared_;
}

void detail::ClientAccess::set_event_queue_capacity(Client& client, std::size_t capacity) {
    client.shared_->queue_capacity.store(capacity);
}

void detail::ClientAccess::lose_event_subscription(ClientShared& shared) {
    const CallerLock held(shared);
    if (const std::optional<UA_UInt32> subscription = shared.subscription) {
        static_cast<void>(UA_Client_Subscriptions_deleteSingle(shared.client.get(), *subscription));
    }
}

dvk_common::Result<void, Error> Client::use_user_token(const UserToken& token) {
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    {
        const detail::CallerLock held(*shared_);
        status = detail::set_user_identity(*UA_Client_getConfig(shared_->client.get()), token);
    }
    return detail::checked_with_context(status, "Failed to set the user token");
}

dvk_common::Result<void, Error> Client::connect(std::string_view address) {
    const std::string url = fmt::format("opc.tcp://{}", address);
    if (auto checked = detail::check_no_nul(url); !checked) {
        return dvk_common::unexpected(Error::null_in_string(std::move(checked).error()));
    }
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    {
        const detail::CallerLock held(*shared_);
        status = UA_Client_connect(shared_->client.get(), url.c_str());
    }
    return detail::checked_with_context(status, "Failed to connect to server");
}

dvk_common::Result<void, Error> Client::start_event_loop() {
    if (event_loop_.joinable()) {
        return dvk_common::unexpected(Error::client_already_running());
    }
    {
        // Into the library's loop, which runs once the client has connected.
        const detail::CallerLock held(*shared_);
        if (!shared_->waker_open) {
            shared_->waker_open =
                shared_->waker.open(UA_Client_getConfig(shared_->client.get())->eventLoop);
            if (!shared_->waker_open) {
                DVK_WARN(client_target,
                         "Could not open the wake-up socket; the client's event loop lets go "
                         "of the client every 10 ms");
            }
        }
    }
    shared_->running.store(true);
    shared_->loop_running.first.send(true);
    try {
        event_loop_ = std::thread([shared = shared_] { client_loop(shared); });
    } catch (const std::system_error& error) {
        shared_->running.store(false);
        shared_->loop_running.first.send(false);
        DVK_ERROR(client_target, "Could not start the client's event loop thread",
                  {"error", error.what()});
        return dvk_common::unexpected(Error::bad_or_uncertain_sc_with_context(
            "Failed to start the client's event loop thread", StatusCode::Badresourceunavailable));
    }
    return {};
}

bool Client::event_loop_running() const {
    return shared_ && shared_->loop_running.second.borrow();
}

dvk_runtime::watch::Receiver<bool> Client::event_loop_running_receiver() const {
    return shared_->loop_running.second;
}

dvk_common::Result<void, Error> Client::reconnect(std::string_view address) {
    if (event_loop_running()) {
        return dvk_common::unexpected(Error::client_already_running());
    }
    if (event_loop_.joinable()) {
        event_loop_.join();  // it has ended by itself
    }
    {
        // The library deletes the lost session's subscription with it, which
        // releases its items' sinks and clears the shared subscription.
        const detail::CallerLock held(*shared_);
        static_cast<void>(UA_Client_disconnect(shared_->client.get()));
    }
    DVK_TRY(connect(address));
    return start_event_loop();
}

dvk_common::Result<EventSubscription, Error> Client::subscribe_events(const NodeId& node) {
    // Built first, so that a failure leaves nothing behind.
    DVK_TRY_ASSIGN(const auto fields, build_event_filter());
    EventFilterRequest filter(fields);
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(detail::raw(node));
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    item.requestedParameters.samplingInterval = 0.0;
    item.requestedParameters.queueSize = 0;
    item.requestedParameters.discardOldest = false;
    filter.attach(item);

    const std::size_t capacity = shared_->queue_capacity.load();
    auto [sender, receiver] = dvk_runtime::mpsc::channel<EventItem>(capacity);
    std::uint64_t id = 0;
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    {
        const detail::CallerLock held(*shared_);
        DVK_TRY_ASSIGN(const UA_UInt32 subscription, shared_subscription(*shared_));
        id = ++shared_->last_sink_id;
        detail::EventSink& sink = shared_->sinks[id];
        sink.id = id;
        sink.sender = std::move(sender);
        sink.capacity = capacity;
        sink.subscription = subscription;
        UA_MonitoredItemCreateResult created = UA_Client_MonitoredItems_createEvent(
            shared_->client.get(), subscription, UA_TIMESTAMPSTORETURN_BOTH, item, &sink,
            on_event_notification, on_monitored_item_deleted);
        status = created.statusCode;
        // Looked up again: a failure may have released the sink already.
        const auto made = shared_->sinks.find(id);
        if (status == UA_STATUSCODE_GOOD && made != shared_->sinks.end()) {
            made->second.item = created.monitoredItemId;
        } else if (made != shared_->sinks.end()) {
            // Not every failure path of the library releases the context. The
            // subscription stays for the other nodes.
            shared_->sinks.erase(made);
        }
        UA_MonitoredItemCreateResult_clear(&created);
    }
    DVK_TRY(detail::checked(status));
    return EventSubscription{EventSubscriptionId{id}, std::move(receiver)};
}

void Client::unsubscribe_events(EventSubscriptionId id) {
    const detail::CallerLock held(*shared_);
    const auto found = shared_->sinks.find(static_cast<std::uint64_t>(id));
    if (found == shared_->sinks.end() || !found->second.sender) {
        return;
    }
    detail::EventSink& sink = found->second;
    // The stream ends after the queued events, whatever the deletion's outcome.
    sink.sender.reset();
    delete_monitored_item(shared_->client.get(), sink.subscription, sink.item);
}

std::size_t Client::event_item_count() const {
    const detail::CallerLock held(*shared_);
    return shared_->sinks.size();
}

}  // namespace opcua_binding
