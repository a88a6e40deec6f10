/*
 * Starts OPC UA servers for tests and talks to them through plain open62541 clients, so that a
 * test can check what a client really sees. start_server joins the pieces: it picks a port, makes
 * or copies credentials, takes the certificate check from a TestStore and hands the running server
 * back with its port and credentials. A TestClient then connects to that port, and after
 * subscribe_events the library calls on_event, which queues events that next_event hands out one
 * by one. The session helpers work inside the server instead, under its lock. Setup steps that
 * fail throw, while client calls return the status or an empty result for the test to judge.
 */
#include "opcua_binding/testing/server_fixture.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/client_subscriptions.h>
#include <open62541/plugin/pki_default.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <limits>
#include <stdexcept>

#include "client_internal.hpp"
#include "dvk_common/error.hpp"
#include "dvk_runtime/race.hpp"
#include "lib_access.hpp"
#include "log_bridge.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/testing/session_diagnostics.hpp"
#include "server_builder_internal.hpp"
#include "server_internal.hpp"

namespace opcua_binding::testing {

namespace {

// Unwraps a result or throws, with the step's name in front of the whole error chain, as in
// "building the server: ...". The result is taken by value so that move-only values can be moved
// out of it.
template <class T, class E>
T require(dvk_common::Result<T, E> result, std::string_view what) {
    if (!result) {
        throw std::runtime_error(
            fmt::format("{}: {}", what, dvk_common::error_chain_text(result.error())));
    }
    return std::move(*result);
}

// A UA_String has a length and no terminating zero, so the length must be passed along. A null or
// empty one gives an empty string.
std::string text_of(const UA_String& text) {
    return {reinterpret_cast<const char*>(text.data), text.length};
}

// The order is a contract: subscribe_events asks for the fields in this order, and on_event reads
// them by index, so "Time" must stay at 4 and "Severity" at 5. A field added here needs its own
// index there.
constexpr std::array<const char*, 7> event_fields = {
    "ActiveState", "AckedState", "Message", "Comment", "Time", "Severity", "Retain"};

}  // namespace

std::uint16_t free_port() {
    // The socket stays bound, without listening, until the process ends: an
    // outgoing connection's ephemeral port or another test's pick can then
    // never take the port before the test's server listens on it. Servers bind
    // with address reuse, which a bound socket that does not listen allows.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The port stays 0 from the initialisation, which makes the kernel choose a free one at bind.
    // Binding to all addresses means the port is free on each of them, loopback included.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof(address);
    // The checks run in this order and stop at the first failure: address reuse must be set before
    // the bind to count for it, and getsockname can tell the chosen port only after the bind.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free port");
    }
    return ntohs(address.sin_port);
}

std::string endpoint_url(std::uint16_t port) {
    return fmt::format("opc.tcp://127.0.0.1:{}", port);
}

// Makes a fresh RSA key and a certificate for it whose issuer is its own subject, so a test needs
// no certificate authority. The optional parts of the options decide which extensions the
// certificate gets.
Credentials make_credentials(const CertOptions& options) {
    // Atomic, so that tests making credentials on several threads still get different numbers.
    static std::atomic<std::uint32_t> next_serial{1};
    const std::uint32_t serial = next_serial++;
    namespace tc = cm::test_certs;
    const tc::Key key = tc::make_rsa_key();
    tc::CertSpec spec;
    // The low 16 bits follow a fixed first byte: 300 becomes 01 01 2C. The leading 0x01 keeps the
    // encoded integer positive and free of leading zeros for every count. Serials repeat after
    // 65536 certificates.
    spec.serial = {0x01, static_cast<std::uint8_t>(serial >> 8U),
                   static_cast<std::uint8_t>(serial)};
    spec.subject = {{"2.5.4.3", 0x0c, options.common_name}};
    spec.issuer = spec.subject;
    spec.not_before = tc::utc_time(options.not_before);
    spec.not_after = tc::utc_time(options.not_after);
    std::string alt_names = "DNS:localhost,IP:127.0.0.1";
    if (options.application_uri) {
        alt_names = fmt::format("URI:{},{}", *options.application_uri, alt_names);
    }
    spec.extensions.push_back(tc::openssl_extension(NID_subject_alt_name, alt_names.c_str()));
    // Without a value the extension is left out altogether, which is not the same as one that
    // grants no usage.
    if (options.key_usage) {
        spec.extensions.push_back(tc::openssl_extension(NID_key_usage, options.key_usage->c_str()));
    }
    return {tc::make_certificate(spec, key.get()), tc::private_key_of(*key)};
}

// The directories are made up front, so trust can write its file and rejected_files can list its
// directory before any server has used the store.
TestStore::TestStore() {
    for (const char* bucket : {"own", "trusted", "rejected"}) {
        std::filesystem::create_directories(certs(bucket));
    }
}

std::filesystem::path TestStore::certs(std::string_view bucket) const {
    return root() / bucket / "certs";
}

// Opens the store anew on each call, so every verification made from it has its own store object
// over the same directory.
cm::CertificateStore TestStore::open() const {
    return require(cm::CertificateStore::open(cm::StoreLocation::directory(root())),
                   "opening the test store");
}

CertificateVerification TestStore::verification() const {
    return CertificateVerification{{}, open()};
}

// Only the disk changes, hence const. The thumbprint as file name keeps different certificates
// apart, and trusting the same one twice writes the same file again.
void TestStore::trust(const cm::Certificate& certificate) const {
    const auto name = cm::thumbprint_text(cm::certificate_thumbprint(certificate));
    cm::test_certs::write_file(certs("trusted") / (name + ".der"), certificate.bytes());
}

std::vector<std::filesystem::path> TestStore::rejected_files() const {
    return cm::test_certs::files_in(certs("rejected"));
}

// Everything left out of the options gets a default: new credentials, a free port, the usual
// limits. The credentials go back with the server, so a test can compare or reuse its certificate.
TestServer start_server(const ServerOptions& options) {
    Credentials credentials =
        options.credentials != nullptr
            ? Credentials{options.credentials->certificate, options.credentials->private_key}
            : make_credentials({"Test Server", "urn:test:server"});
    // Only when none is given: each pick keeps a socket bound until the end.
    const std::uint16_t port = options.port ? *options.port : free_port();
    // Stays empty without a store, and the builder is then given no verification at all.
    std::optional<CertificateVerification> verification;
    if (options.store != nullptr) {
        verification = options.store->verification();
    }
    auto builder = require(ServerBuilder::create(port), "creating the builder");
    // Each builder step consumes the builder and returns it, so the result has to be assigned back
    // before the next step; the moved-from one must not be used.
    builder = require(std::move(builder).certificate(ServerCertificate::given(
                          credentials.certificate, credentials.private_key)),
                      "setting the certificate");
    builder = std::move(builder)
                  .application_name("Test Server")
                  .certificate_verification(std::move(verification))
                  .security_policies(options.policies)
                  .security_modes(options.modes)
                  .allow_anonymous(options.allow_anonymous);
    // Built through the internal access because a test may pass its own limits, such as short ones
    // it can reach quickly.
    Server server = require(detail::ServerBuilderAccess::build(
                                std::move(builder), detail::start_std_thread,
                                options.limits != nullptr ? *options.limits : server_limits),
                            "building the server");
    return {std::move(server), port, std::move(credentials)};
}

TestServer start_unencrypted(const ServerLimits& limits) {
    ServerOptions options = {.policies = {}, .modes = {}};
    // Keeps just a pointer, which is enough because start_server reads the limits before it
    // returns.
    options.limits = &limits;
    return start_server(options);
}

// Returns how many sessions were really closed; one the library refuses to close is not counted.
// The lock is held from reading the list to the last close.
std::size_t close_all_sessions(Server& running) {
    ServerLock server = running.lock();
    UA_Server* lib = detail::lib(server);
    // A copy of the list taken before the first close, so closing sessions does not change what
    // the loop walks over. It must be a named variable, as the span from sessions() points into
    // it.
    const SessionDiagnostics diagnostics(lib);
    std::size_t closed = 0;
    for (const auto& session : diagnostics.sessions()) {
        closed += UA_Server_closeSession(lib, &session.sessionId) == UA_STATUSCODE_GOOD ? 1 : 0;
    }
    return closed;
}

std::vector<SessionCounts> session_counts(Server& running) {
    ServerLock server = running.lock();
    const SessionDiagnostics diagnostics(detail::lib(server));
    std::vector<SessionCounts> counts;
    for (const auto& session : diagnostics.sessions()) {
        counts.push_back({session.currentSubscriptionsCount, session.currentMonitoredItemsCount});
    }
    return counts;
}

ClientProbe::ClientProbe(const Client& client) : shared_(detail::ClientAccess::shared(client)) {}

void ClientProbe::lose_event_subscription() const {
    detail::ClientAccess::lose_event_subscription(*shared_);
}

// Waits until the receiver is ready or the time is up, then takes the item without waiting. A
// timeout throws, so an empty result is left to mean the end of the stream.
std::optional<EventItem> next_event_item(dvk_runtime::Runtime& runtime, EventReceiver& receiver,
                                         std::chrono::milliseconds timeout) {
    // The coroutine uses the lambda's captures by reference. The lambda is a temporary that lives
    // to the end of this full expression, and block_on has finished by then.
    const bool ready = runtime.block_on([&]() -> dvk_runtime::Task<bool> {
        asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
        dvk_runtime::Coin coin;
        // The race gives the index of the winner: 0 is the receiver, 1 the timer.
        co_return co_await dvk_runtime::race(coin, receiver.async_wait_ready(dvk_runtime::deferred),
                                             timer.async_wait(dvk_runtime::deferred)) == 0;
    }());
    if (!ready) {
        throw std::runtime_error("no event item and no end of the stream in time");
    }
    return receiver.try_receive();
}

// An empty variant or another type gives an empty string too, so the result cannot tell a missing
// text from an empty one. The locale is dropped.
std::string localized_text_of(const UA_Variant& value) {
    if (!UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_LOCALIZEDTEXT])) {
        return {};
    }
    return text_of(static_cast<const UA_LocalizedText*>(value.data)->text);
}

// Collects the targets of all references of the type or its subtypes, in either direction. The
// caller's lock must be held throughout, since the pages belong to one browse.
std::vector<NodeId> referenced(ServerLock& server, const NodeId& node, std::uint32_t reference_type,
                               bool forward) {
    UA_BrowseDescription description;
    UA_BrowseDescription_init(&description);
    description.nodeId = detail::raw(node);
    description.browseDirection = forward ? UA_BROWSEDIRECTION_FORWARD : UA_BROWSEDIRECTION_INVERSE;
    description.referenceTypeId = UA_NODEID_NUMERIC(0, reference_type);
    description.includeSubtypes = true;
    // The 0 sets no limit of the caller's own on references per answer.
    UA_BrowseResult found = UA_Server_browse(detail::lib(server), 0, &description);
    std::vector<NodeId> targets;
    // A node with more references than one answer carries comes in pages: a
    // list cut short would hide the very references a test looks for.
    for (;;) {
        const UA_StatusCode status = found.statusCode;
        for (std::size_t i = 0; i < found.referencesSize; ++i) {
            targets.push_back(detail::adopt<NodeId>(found.references[i].nodeId.nodeId));
        }
        // The continuation point is moved out and its place reset, so that clearing the page does
        // not free it. It is needed for the next page and is freed separately on each path.
        UA_ByteString next = found.continuationPoint;
        UA_ByteString_init(&found.continuationPoint);
        UA_BrowseResult_clear(&found);
        if (status != UA_STATUSCODE_GOOD) {
            UA_ByteString_clear(&next);
            throw std::runtime_error(std::string("browse failed: ") + UA_StatusCode_name(status));
        }
        if (next.length == 0) {
            return targets;
        }
        // The false asks for the next page; true would drop the continuation point instead.
        found = UA_Server_browseNext(detail::lib(server), false, &next);
        UA_ByteString_clear(&next);
    }
}

TestClient::TestClient() {
    UA_ClientConfig config{};
    // The config takes over the logger. It is set before the defaults are filled in, so that their
    // setup can already log through it.
    config.logging = detail::create_logger(detail::client_log_callback).release();
    config.timeout = static_cast<UA_UInt32>(kClientRequestLimit.count());
    UA_ClientConfig_setDefault(&config);
    // The client takes over the content of the config, so the local one must not be cleared here.
    client_ = UA_Client_newWithConfig(&config);
}

TestClient::TestClient(const Credentials& own) {
    init_encrypted(own, std::nullopt, std::nullopt);
}

TestClient::TestClient(const Credentials& own, SecurityPolicy policy, SecurityMode mode) {
    init_encrypted(own, policy, mode);
}

void TestClient::init_encrypted(const Credentials& own, std::optional<SecurityPolicy> policy,
                                std::optional<SecurityMode> mode) {
    UA_ClientConfig config = encrypted_client_config(own, policy, mode);
    client_ = UA_Client_newWithConfig(&config);
}

// Returns a config that owns its content: the caller must pass it to a client or clear it. An
// absent policy or mode keeps the library's default for it.
UA_ClientConfig encrypted_client_config(const Credentials& own,
                                        std::optional<SecurityPolicy> policy,
                                        std::optional<SecurityMode> mode) {
    UA_ClientConfig config{};
    config.logging = detail::create_logger(detail::client_log_callback).release();
    config.timeout = static_cast<UA_UInt32>(kClientRequestLimit.count());
    const auto certificate = own.certificate.bytes();
    const auto key = own.private_key.bytes();
    // These only borrow the bytes of the credentials for the call below, so they must not be
    // cleared. The const_cast is needed because UA_ByteString has no const form.
    const UA_ByteString lib_certificate{certificate.size(),
                                        const_cast<UA_Byte*>(certificate.data())};
    const UA_ByteString lib_key{key.size(), const_cast<UA_Byte*>(key.data())};
    UA_ClientConfig_setDefaultEncryption(&config, lib_certificate, lib_key, nullptr, 0, nullptr, 0);
    // The tests check the server's verification, not the client's.
    UA_CertificateVerification_AcceptAll(&config.certificateVerification);
    if (mode) {
        // The library counts modes from 1, as 0 is its invalid mode, so an enumerator of value 0
        // becomes UA_MESSAGESECURITYMODE_NONE.
        config.securityMode = static_cast<UA_MessageSecurityMode>(static_cast<int>(*mode) + 1);
    }
    if (policy) {
        UA_String_clear(&config.securityPolicyUri);
        config.securityPolicyUri =
            UA_STRING_ALLOC(std::string(security_policy_uri_text(*policy)).c_str());
    }
    // Servers compare the client's application URI with the one in its certificate, so it is read
    // from the certificate. The default is freed first, since the assignment would lose it.
    UA_String_clear(&config.clientDescription.applicationUri);
    config.clientDescription.applicationUri =
        UA_STRING_ALLOC(certificate_uri(own.certificate).value_or("").c_str());
    return config;
}

// The disconnect needs a live client, so it comes first; the delete then frees the client along
// with its config.
TestClient::~TestClient() {
    UA_Client_disconnect(client_);
    UA_Client_delete(client_);
}

UA_StatusCode TestClient::connect(std::uint16_t port) {
    return UA_Client_connect(client_, endpoint_url(port).c_str());
}

// Connects without security even where the server does not offer it. With endpoint and token
// policy both filled in, the library skips asking the server for its endpoints and tries this one
// directly, so the refusal, if any, comes from the server.
UA_StatusCode TestClient::connect_unencrypted_anyway(std::uint16_t port) {
    UA_ClientConfig& config = *UA_Client_getConfig(client_);
    const std::string url = endpoint_url(port);
    const std::string none(security_policy_uri_text(SecurityPolicy::None));
    UA_EndpointDescription& endpoint = config.endpoint;
    UA_EndpointDescription_clear(&endpoint);
    endpoint.endpointUrl = UA_STRING_ALLOC(url.c_str());
    endpoint.securityMode = UA_MESSAGESECURITYMODE_NONE;
    endpoint.securityPolicyUri = UA_STRING_ALLOC(none.c_str());
    endpoint.transportProfileUri =
        UA_STRING_ALLOC("http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary");
    UA_UserTokenPolicy_clear(&config.userTokenPolicy);
    config.userTokenPolicy.tokenType = UA_USERTOKENTYPE_ANONYMOUS;
    config.userTokenPolicy.policyId = UA_STRING_ALLOC("open62541-anonymous-policy-none#None");
    endpoint.userIdentityTokens = UA_UserTokenPolicy_new();
    endpoint.userIdentityTokensSize = 1;
    // A deep copy, because the endpoint and the config each free their own token policy.
    UA_UserTokenPolicy_copy(&config.userTokenPolicy, endpoint.userIdentityTokens);
    return UA_Client_connect(client_, url.c_str());
}

// Lists each endpoint as policy URI and the library's numeric mode, 1 for none. A failed request
// gives an empty list.
std::vector<std::pair<std::string, int>> TestClient::endpoints(std::uint16_t port) {
    size_t count = 0;
    UA_EndpointDescription* found = nullptr;
    std::vector<std::pair<std::string, int>> listed;
    if (UA_Client_getEndpoints(client_, endpoint_url(port).c_str(), &count, &found) ==
        UA_STATUSCODE_GOOD) {
        for (size_t i = 0; i < count; ++i) {
            listed.emplace_back(text_of(found[i].securityPolicyUri),
                                static_cast<int>(found[i].securityMode));
        }
    }
    // Runs after a failure too, where a null array of length 0 is fine. The strings were copied
    // before.
    UA_Array_delete(found, count, &UA_TYPES[UA_TYPES_ENDPOINTDESCRIPTION]);
    return listed;
}

// On success the value belongs to the caller, who has to clear it.
UA_StatusCode TestClient::read_value(const NodeId& node, UA_Variant& value) {
    return UA_Client_readValueAttribute(client_, detail::raw(node), &value);
}

UA_CreateSubscriptionRequest subscription_request(const SubscriptionAsk& ask) {
    UA_CreateSubscriptionRequest request;
    UA_CreateSubscriptionRequest_init(&request);
    request.requestedPublishingInterval =
        ask.publishing_ms.value_or(server_limits.slowest_publishing_ms);
    // The protocol wants the lifetime as a number of publishing intervals: 60000 ms at 100 ms
    // gives 600, and fractions are cut off. The cap comes before the cast because casting a double
    // beyond the range of UA_UInt32 is undefined.
    request.requestedLifetimeCount = static_cast<UA_UInt32>(
        std::min(ask.lifetime_ms.value_or(server_limits.longest_lifetime_ms) /
                     request.requestedPublishingInterval,
                 static_cast<double>(std::numeric_limits<UA_UInt32>::max())));
    request.requestedMaxKeepAliveCount = ask.keep_alive_count;
    request.publishingEnabled = true;
    return request;
}

// Creates a subscription and an event item on the node. The item keeps this object as its context,
// so the TestClient must stay at its address while it is subscribed.
bool TestClient::subscribe_events(const NodeId& node) {
    const UA_CreateSubscriptionRequest request = subscription_request({.publishing_ms = 100.0});
    const UA_CreateSubscriptionResponse subscription =
        UA_Client_Subscriptions_create(client_, request, nullptr, nullptr, nullptr);
    if (subscription.responseHeader.serviceResult != UA_STATUSCODE_GOOD) {
        return false;
    }
    // Names, clauses and filter live on the stack and point to each other. The request only
    // borrows them until the create call returns, so none of them may be cleared.
    std::array<UA_QualifiedName, event_fields.size()> names{};
    std::array<UA_SimpleAttributeOperand, event_fields.size()> clauses{};
    for (std::size_t i = 0; i < event_fields.size(); ++i) {
        names.at(i) = UA_QUALIFIEDNAME(0, const_cast<char*>(event_fields.at(i)));
        UA_SimpleAttributeOperand& clause = clauses.at(i);
        clause.typeDefinitionId = UA_NODEID_NUMERIC(0, ns0::BaseEventType);
        clause.browsePathSize = 1;
        clause.browsePath = &names.at(i);
        clause.attributeId = UA_ATTRIBUTEID_VALUE;
    }
    UA_EventFilter filter;
    UA_EventFilter_init(&filter);
    filter.selectClausesSize = clauses.size();
    filter.selectClauses = clauses.data();
    UA_MonitoredItemCreateRequest item = UA_MonitoredItemCreateRequest_default(detail::raw(node));
    // Events are monitored through this attribute, not through the node's value.
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    item.requestedParameters.samplingInterval = 0.0;
    // Room for events that come in between two publishes, so that a quick series is not cut down
    // to its last one.
    item.requestedParameters.queueSize = 100;
    item.requestedParameters.filter.encoding = UA_EXTENSIONOBJECT_DECODED;
    item.requestedParameters.filter.content.decoded.type = &UA_TYPES[UA_TYPES_EVENTFILTER];
    item.requestedParameters.filter.content.decoded.data = &filter;
    UA_MonitoredItemCreateResult created = UA_Client_MonitoredItems_createEvent(
        client_, subscription.subscriptionId, UA_TIMESTAMPSTORETURN_BOTH, item, this, on_event,
        nullptr);
    const bool ok = created.statusCode == UA_STATUSCODE_GOOD;
    UA_MonitoredItemCreateResult_clear(&created);
    return ok;
}

// Called by the library while it processes the connection, as in next_event, so the queue is
// filled on the calling thread. Values are copied out, and a field of an unexpected type keeps the
// default of ReceivedEvent.
void TestClient::on_event(UA_Client* /*client*/, UA_UInt32 /*subscription*/,
                          void* /*subscription_context*/, UA_UInt32 /*item*/, void* item_context,
                          size_t count, UA_Variant* fields) {
    if (count < event_fields.size()) {
        return;
    }
    ReceivedEvent event;
    event.active_state = localized_text_of(fields[0]);
    event.acked_state = localized_text_of(fields[1]);
    event.message = localized_text_of(fields[2]);
    event.comment = localized_text_of(fields[3]);
    if (UA_Variant_hasScalarType(&fields[4], &UA_TYPES[UA_TYPES_DATETIME])) {
        event.time = *static_cast<const UA_DateTime*>(fields[4].data);
    }
    if (UA_Variant_hasScalarType(&fields[5], &UA_TYPES[UA_TYPES_UINT16])) {
        event.severity = *static_cast<const UA_UInt16*>(fields[5].data);
    }
    if (UA_Variant_hasScalarType(&fields[6], &UA_TYPES[UA_TYPES_BOOLEAN])) {
        event.retain = *static_cast<const UA_Boolean*>(fields[6].data);
    }
    static_cast<TestClient*>(item_context)->events_.push_back(std::move(event));
}

// Gives the oldest queued event, driving the client in steps of up to 20 ms until one arrives.
// Events already queued are returned at once, even with a timeout of 0.
std::optional<ReceivedEvent> TestClient::next_event(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (events_.empty() && std::chrono::steady_clock::now() < deadline) {
        UA_Client_run_iterate(client_, 20);
    }
    if (events_.empty()) {
        return std::nullopt;
    }
    ReceivedEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

}  // namespace opcua_binding::testing
