#pragma once

// What the server tests share: free ports, certificates made for a test, a
// directory certificate store, servers built on loopback, and a client of the
// library that connects to them, reads endpoints and receives events.

#include <open62541/client.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "dvk_runtime/runtime.hpp"
#include "opcua_binding/certificate_verification.hpp"
#include "opcua_binding/client.hpp"
#include "opcua_binding/event.hpp"
#include "opcua_binding/security.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_builder.hpp"
#include "opcua_binding/server_limits.hpp"

namespace opcua_binding::testing {

namespace cm = dvk_certificate_manager;
using cm::test_certs::TempDir;

// A TCP port that nothing listens on, kept for this process until it ends:
// only sockets with address reuse (as servers bind) can bind it meanwhile.
[[nodiscard]] std::uint16_t free_port();
[[nodiscard]] std::string endpoint_url(std::uint16_t port);

// How long a test's client of the library waits for the server's answer to a
// request or for its connection to open. The library's five seconds are too
// short on a loaded machine with many clients at once; a waiting client only
// costs time in a test that fails anyway, as the answers it waits for must come.
inline constexpr std::chrono::milliseconds kClientRequestLimit{60'000};

// A certificate with an RSA key, made for a test.
struct CertOptions {
    std::string common_name = "Test Peer";
    std::optional<std::string> application_uri = "urn:test:peer";  // none: no URI entry
    std::chrono::sys_seconds not_before = cm::test_certs::days_from_now(-1);
    std::chrono::sys_seconds not_after = cm::test_certs::days_from_now(1);
    // OpenSSL's text of the KeyUsage extension; none: no extension.
    std::optional<std::string> key_usage =
        "digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment";
};

struct Credentials {
    cm::Certificate certificate;
    cm::PrivateKey private_key;
};

[[nodiscard]] Credentials make_credentials(const CertOptions& options = {});

// A directory store with the buckets own, trusted and rejected.
class TestStore {
  public:
    TestStore();
    [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path certs(std::string_view bucket) const;
    [[nodiscard]] cm::CertificateStore open() const;
    // A verifier with an empty in-memory list over this store.
    [[nodiscard]] CertificateVerification verification() const;
    void trust(const cm::Certificate& certificate) const;
    [[nodiscard]] std::vector<std::filesystem::path> rejected_files() const;

  private:
    TempDir dir_;
};

// What a test server is built from; the defaults give a secure server with
// the default lists and a verifier over `store` when one is given.
struct ServerOptions {
    std::vector<SecurityPolicy> policies = {SecurityPolicy::Basic256Sha256,
                                            SecurityPolicy::Aes128Sha256RsaOaep};
    std::vector<SecurityMode> modes = {SecurityMode::Sign, SecurityMode::SignAndEncrypt};
    const TestStore* store = nullptr;
    bool allow_anonymous = true;
    // A server started again where an earlier one was: its port and its
    // credentials (none: a free port, new credentials).
    std::optional<std::uint16_t> port;
    const Credentials* credentials = nullptr;
    // Other limits than the gateway's (none: the gateway's).
    const ServerLimits* limits = nullptr;
};

struct TestServer {
    Server server;
    std::uint16_t port;
    Credentials credentials;  // the server's own
};

[[nodiscard]] TestServer start_server(const ServerOptions& options = {});
// A server of security mode None alone, with the limits (which must
// outlive it).
[[nodiscard]] TestServer start_unencrypted(const ServerLimits& limits);

// Closes every session of the server, as an administrator would; the
// clients' connections stay open. The number of sessions closed.
std::size_t close_all_sessions(Server& running);

// What one session of the server holds, from its diagnostics.
struct SessionCounts {
    std::uint32_t subscriptions = 0;
    std::uint32_t monitored_items = 0;
};
// One entry per session of the server.
[[nodiscard]] std::vector<SessionCounts> session_counts(Server& running);

// One event as the test client selects it.
// What a test asks of a subscription: its publishing interval (as slowly
// as the server lets it when none is given), how long it lives without a
// Publish (the server's longest when none is given), and after how many
// intervals without a notification a keep-alive comes.
struct SubscriptionAsk {
    std::optional<double> publishing_ms;
    std::optional<double> lifetime_ms;
    UA_UInt32 keep_alive_count = 10;
};

// The CreateSubscription request of every test's subscription, publishing
// enabled; the lifetime in intervals, at most the largest count.
[[nodiscard]] UA_CreateSubscriptionRequest subscription_request(const SubscriptionAsk& ask = {});

struct ReceivedEvent {
    std::string active_state;
    std::string acked_state;
    std::string message;
    std::string comment;
    UA_DateTime time = 0;
    UA_UInt16 severity = 0;
    std::optional<bool> retain;  // none when the event carried no Boolean
};

// The configuration of a client of the library with encryption available
// with the credentials (the application URI is the certificate's); any
// endpoint, or the one of the policy and mode. The client accepts every
// server: the tests check the server's verification, not the client's.
[[nodiscard]] UA_ClientConfig encrypted_client_config(const Credentials& own,
                                                      std::optional<SecurityPolicy> policy,
                                                      std::optional<SecurityMode> mode);

// A client of the library driven on the test's thread.
class TestClient {
  public:
    // Unencrypted.
    TestClient();
    // Encryption available with the credentials (the application URI is the
    // certificate's); any endpoint, or the one of the policy and mode.
    explicit TestClient(const Credentials& own);
    TestClient(const Credentials& own, SecurityPolicy policy, SecurityMode mode);
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;
    TestClient(TestClient&&) = delete;
    TestClient& operator=(TestClient&&) = delete;
    ~TestClient();

    // Opens the secure channel and activates an anonymous session.
    [[nodiscard]] UA_StatusCode connect(std::uint16_t port);
    // Skips the look-up of endpoints: asks for a session over an unencrypted
    // channel whatever the server offers.
    [[nodiscard]] UA_StatusCode connect_unencrypted_anyway(std::uint16_t port);

    // (policy URI, message-security mode) of each endpoint, in the server's order.
    [[nodiscard]] std::vector<std::pair<std::string, int>> endpoints(std::uint16_t port);

    [[nodiscard]] UA_StatusCode read_value(const NodeId& node, UA_Variant& value);

    // Subscribes to the events of the node; true when the item was created.
    [[nodiscard]] bool subscribe_events(const NodeId& node);
    // The next event, waiting for it at most `timeout`.
    [[nodiscard]] std::optional<ReceivedEvent> next_event(
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    void init_encrypted(const Credentials& own, std::optional<SecurityPolicy> policy,
                        std::optional<SecurityMode> mode);
    static void on_event(UA_Client* client, UA_UInt32 subscription, void* subscription_context,
                         UA_UInt32 item, void* item_context, size_t count, UA_Variant* fields);
    UA_Client* client_;
    std::deque<ReceivedEvent> events_;
};

// Reaches a binding client after it was handed over (to a safe client, say),
// for a fault no server can be made to cause.
class ClientProbe {
  public:
    explicit ClientProbe(const Client& client);

    // The client's event subscription is gone as when the server no longer
    // knows it: the session stays, and every node's event stream ends.
    void lose_event_subscription() const;

  private:
    std::shared_ptr<detail::ClientShared> shared_;
};

// The next item of an event stream, or none at its end, received on the
// runtime; throws when neither comes within `timeout`.
[[nodiscard]] std::optional<EventItem> next_event_item(
    dvk_runtime::Runtime& runtime, EventReceiver& receiver,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The library's text of a LocalizedText scalar; "" otherwise.
[[nodiscard]] std::string localized_text_of(const UA_Variant& value);

// The targets of the node's references of the type (namespace 0, with its
// subtypes) in one direction, as the server's Browse gives them.
[[nodiscard]] std::vector<NodeId> referenced(ServerLock& server, const NodeId& node,
                                             std::uint32_t reference_type, bool forward = true);

}  // namespace opcua_binding::testing
