/*
 * Checks how the server is made to trust the certificates of its own internal clients, and how
 * that trust is withdrawn. The fixture tests put a scripted mailbox in place of a safe client, so
 * a certificate can be present, absent or fail to arrive, and they compare the logged errors and
 * the order of requests. The later tests use real servers with a certificate store on disk, where
 * a refused client leaves a file among the rejected ones. Their steps build on each other: the
 * count of rejected files and the log captured so far carry over from one step to the next.
 */
#include "mevra_opcua_server/certificate_exchange.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing/capture.hpp"
#include "mevra_opcua_server/server_status.hpp"
#include "opcua_binding/client.hpp"
#include "opcua_binding/server_builder.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "vantic_core_job/testing.hpp"
#include "vantic_source_opcua/safe_client.hpp"

namespace mevra_opcua_server {
namespace {

using opcua_binding::testing::free_port;

// A safe client's mailbox answered as told, with the requests recorded in order.
class ScriptedClient {
  public:
    // Some answers with a freshly made certificate and None with an empty optional; Fails gives no
    // answer, so the asking side gets an error instead of a value.
    enum class Certificate { Some, None, Fails };

    // Creates the channels of a SafeClient actor without creating the actor. The handle stays here
    // for the exchange to talk to, and the mailbox moves into a task that plays the actor's part.
    ScriptedClient(dvk_runtime::Runtime& runtime, Certificate certificate, bool connects)
        : calls_(std::make_shared<Calls>(std::vector<std::string>())) {
        auto channels =
            dvk_actors::ActorOptions<vantic_source_opcua::SafeClient>::defaults().into_channels(
                runtime.executor());
        handle_.emplace(channels.handle);
        // The task receives its own shared reference to the call list, since it runs on the
        // runtime and may still be active when this object is gone.
        dvk_runtime::spawn(runtime.executor(),
                           answer(std::move(channels.mailbox), certificate, connects, calls_));
    }

    [[nodiscard]] const dvk_actors::Handle<vantic_source_opcua::SafeClient>& handle() const {
        return *handle_;
    }
    // Returns the requests recorded so far, oldest first.
    [[nodiscard]] std::vector<std::string> calls() const { return calls_->get(); }

  private:
    using Calls = vantic_core_job::testing::Shared<std::vector<std::string>>;

    // Reads the list, extends the copy and stores it back. These are separate steps, so two
    // writers could lose an entry; the answering task is the single caller.
    static void record(Calls& calls, const std::string& call) {
        auto all = calls.get();
        all.push_back(call);
        calls.set(std::move(all));
    }

    // Takes its parameters by value because a coroutine outlives the call that starts it: the
    // mailbox and the list must live in its own frame. The loop ends when receiving yields no more
    // mail.
    static dvk_runtime::Task<void> answer(
        dvk_actors::Mailbox<vantic_source_opcua::SafeClient> mailbox, Certificate certificate,
        bool connects, std::shared_ptr<Calls> calls) {
        using vantic_source_opcua::OpcUaAlarmSourceError;
        while (auto mail = co_await mailbox.async_receive()) {
            if (auto* ask =
                    dvk_actors::envelope_if<vantic_source_opcua::GetCertificateMsg>(*mail)) {
                // Recorded before the reply goes out, so whoever has the answer also finds the
                // request in the list. The connect branch keeps the same order.
                record(*calls, "certificate");
                if (certificate == Certificate::Some) {
                    (void)std::move(*ask->reply)
                        .send(
                            std::optional(dvk_certificate_manager::test_certs::make_certificate()));
                } else if (certificate == Certificate::None) {
                    (void)std::move(*ask->reply)
                        .send(std::optional<dvk_certificate_manager::Certificate>());
                }
                // Fails: the reply channel is dropped unanswered.
            } else if (auto* connect =
                           dvk_actors::envelope_if<vantic_source_opcua::ConnectMsg>(*mail)) {
                record(*calls, "connect");
                // A refused connection is answered with the error a client gives once its retries
                // are used up, so the exchange sees a proper reply with a failure in it, unlike
                // the dropped channel above.
                if (connects) {
                    (void)std::move(*connect->reply).send(vantic_source_opcua::AlarmSourceResult());
                } else {
                    (void)std::move(*connect->reply)
                        .send(dvk_common::unexpected(OpcUaAlarmSourceError::maximum_retries_reached(
                            OpcUaAlarmSourceError::no_connection_attempt())));
                }
            }
        }
    }

    std::shared_ptr<Calls> calls_;
    // Optional because the handle exists only after the channels are made in the constructor's
    // body.
    std::optional<dvk_actors::Handle<vantic_source_opcua::SafeClient>> handle_;
};

// A server that accepts every client certificate, so it has no trust list.
class CertificateExchangeTest : public ::testing::Test {
  protected:
    // A failed assertion in here keeps the test body from running, so the tests may use the
    // exchange without checking that it is set.
    void SetUp() override {
        auto builder = opcua_binding::ServerBuilder::create(free_port());
        ASSERT_TRUE(builder);
        auto server = std::move(*builder)
                          .security_policies({opcua_binding::SecurityPolicy::None})
                          .security_modes({opcua_binding::SecurityMode::None})
                          .build();
        ASSERT_TRUE(server) << dvk_common::error_chain_text(server.error());
        // The exchange shares ownership of the server, which therefore needs no member of its own
        // in the fixture.
        exchange_.emplace(std::make_shared<opcua_binding::Server>(std::move(*server)));
    }

    // Blocks until the exchange is finished with the client. The call has to succeed even when the
    // certificate or the connection fails, as those failures are logged and not returned.
    void add(const ScriptedClient& client) {
        ASSERT_TRUE(runtime_.block_on(exchange_->add_client_certificate(client.handle())));
    }
    void remove(const ScriptedClient& client) {
        ASSERT_TRUE(runtime_.block_on(exchange_->remove_client_certificate(client.handle())));
    }

    // Declared before the exchange so that it is destroyed after it.
    dvk_runtime::Runtime runtime_{1};
    std::optional<ClientServerCertificateExchange> exchange_;
};

TEST_F(CertificateExchangeTest, EveryFailureIsLoggedAndTheClientStillConnects) {
    // One scripted client and the error messages expected from adding it and then from removing
    // it; an empty list means that nothing may be logged as an error.
    struct Case {
        std::string name;
        ScriptedClient::Certificate certificate;
        bool connects;
        std::vector<std::string> add_errors;
        std::vector<std::string> remove_errors;
    };
    const std::vector<Case> cases = {
        {"no certificate", ScriptedClient::Certificate::None, true, {}, {}},
        // A server without a store takes every certificate: nothing to trust.
        {"no trust list", ScriptedClient::Certificate::Some, true, {}, {}},
        {"certificate unavailable",
         ScriptedClient::Certificate::Fails,
         false,
         {"Could not retrieve acknowledgement client certificate",
          "Connection to the OPC UA server could not be established"},
         {"Could not retrieve acknowledgment client certificate"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScriptedClient client(runtime_, c.certificate, c.connects);
        // Collects the exchange's error messages in the order they were logged, and checks on the
        // way that each carries a non-empty error field.
        const auto errors = [](const dvk_tracing::CaptureSubscriber& capture) {
            std::vector<std::string> messages;
            for (const auto& event : capture.events()) {
                // The server's own thread logs too.
                if (event.target == "mevra_opcua_server::certificate_exchange" &&
                    event.level == dvk_tracing::Level::Error) {
                    EXPECT_FALSE(event.fields.at("error").empty());
                    messages.push_back(event.message);
                }
            }
            return messages;
        };
        {
            // Each phase has a capture of its own, so errors from adding the client cannot be
            // counted again for its removal.
            const dvk_tracing::ScopedCapture capture;
            add(client);
            EXPECT_EQ(errors(*capture), c.add_errors);
        }
        // The certificate is asked for first, as the server must trust it before the client
        // connects. The connect request follows even when no certificate came back.
        EXPECT_EQ(client.calls(), (std::vector<std::string>{"certificate", "connect"}));
        {
            const dvk_tracing::ScopedCapture capture;
            remove(client);
            EXPECT_EQ(errors(*capture), c.remove_errors);
        }
        // Two requests came from adding; removal adds one more, for the certificate it has to
        // withdraw.
        EXPECT_EQ(client.calls().size(), 3U);  // removal never connects
    }
}

TEST_F(CertificateExchangeTest, AServerWithoutStoreTakesTheCertificateWithoutAnError) {
    const dvk_tracing::ScopedCapture capture;
    // The temporary client lives until the end of this statement, which is long enough because add
    // waits for the exchange to finish.
    add(ScriptedClient(runtime_, ScriptedClient::Certificate::Some, true));
    // Both counts matter: the certificate did arrive, and a server without a place to file it does
    // not treat that as an error.
    EXPECT_EQ(capture->count("Could not add client certificate to server"), 0U);
    EXPECT_EQ(capture->count("Received acknowledgement client certificate"), 1U);
    EXPECT_EQ(exchange_->to_debug_string(), "ClientServerCertificateExchange(Server)");
}

// A plain client with credentials the store has never seen.
opcua_binding::Client stranger(const opcua_binding::testing::Credentials& own,
                               const dvk_certificate_manager::Certificate& server) {
    // The client presents its own certificate and trusts just the given server certificate, so a
    // refused connection points to the server's check of the client and not the other way round.
    auto client = opcua_binding::client_config(own.certificate, own.private_key, {server});
    if (!client) {
        // Throws because a helper that returns a client cannot use a fatal assertion; the test
        // framework reports the exception as a failure.
        throw std::runtime_error(dvk_common::error_chain_text(client.error()));
    }
    return std::move(*client);
}

// The status server of a store without accept-all checks every client
// certificate; the exchange lets exactly the pool's internal clients in, and
// only while they are in use.
TEST(StoreCheckedCertificateExchangeTest, TrustedClientConnectsAndIsCheckedAgainAfterRemoval) {
    namespace cm = dvk_certificate_manager;
    dvk_runtime::Runtime runtime(2);
    const opcua_binding::testing::TestStore store;
    Settings settings = Settings::default_value();
    settings.opcua.port = free_port();
    // The server works on the directory of the test's store, so what it files there can be counted
    // through the same object.
    settings.opcua.certificate.store_path = cm::StoreLocation::directory(store.root());
    auto status = runtime.block_on(create_status_server(settings, runtime.executor()));
    ASSERT_TRUE(status) << dvk_common::error_chain_text(status.error());
    // Asks the pool for the server that belongs to this configuration. The exchange needs that
    // very server, since trust added to another one would not let the client in here.
    auto server = runtime.block_on(
        vantic_sink_opcua::request_server(status->server_pool, status->server_config));
    ASSERT_TRUE(server);

    // What the internal client trusts: the server's certificate out of the own bucket.
    const auto& fingerprint =
        std::get<vantic_sink_opcua::LoadFromStore>(status->server_config.security.certificate)
            .fingerprint;
    auto bucket = cm::open_own_bucket(store.open());
    ASSERT_TRUE(bucket);
    auto server_certificate =
        cm::find_certificate(*bucket, cm::CertificateQuery::thumbprint(fingerprint));
    // Two things can go wrong: the search itself may fail, or it may succeed and find nothing.
    // Both are checked before the double dereference further down.
    ASSERT_TRUE(server_certificate && *server_certificate);
    const std::string address = "127.0.0.1:" + std::to_string(settings.opcua.port);

    // Unknown to the store, a client is refused and its certificate filed as rejected.
    // (The server tells the client only that the security check failed.)
    auto unknown = stranger(opcua_binding::testing::make_credentials(), **server_certificate);
    // The plain client's connect blocks its thread, so it runs as a blocking task. Capturing by
    // reference is fine because block_on returns only after that task has finished.
    ASSERT_FALSE(
        runtime.block_on(dvk_runtime::spawn_blocking([&] { return unknown.connect(address); })));
    // The first rejected file is the base for the later checks: the count must stay at 1 while
    // clients are trusted and reach 2 after the final refusal.
    EXPECT_EQ(store.rejected_files().size(), 1U);

    const auto pool = create_client_pool(runtime.executor(), *server, {**server_certificate});
    const vantic_source_opcua::ClientConfig config{"127.0.0.1", settings.opcua.port, 1, 3};
    const dvk_tracing::ScopedCapture capture;
    auto client = runtime.block_on(vantic_source_opcua::connect_client(pool, config));
    ASSERT_TRUE(client) << dvk_common::error_chain_text(client.error());
    // The zero duration goes with the rule that the pool answers only once its client is
    // connected: the test grants no extra time here.
    EXPECT_TRUE(runtime.block_on(
        client->ask(vantic_source_opcua::AwaitConnectionMsg{{}, dvk_runtime::Duration::zero()})));
    EXPECT_EQ(capture->count("Received acknowledgement client certificate"), 1U);
    EXPECT_EQ(capture->count("Could not add client certificate to server"), 0U);
    EXPECT_EQ(capture->count("Connection to the OPC UA server could not be established"), 0U);
    // Still the one file of the unknown client, so the pool's client was let in without being
    // refused first.
    EXPECT_EQ(store.rejected_files().size(), 1U);

    // Its last user gone, the pool withdraws the trust without an error.
    ASSERT_TRUE(
        runtime.block_on(pool.send(vantic_source_opcua::SourceQuitMsg{{}, config, client->id()})));
    // The quit message is only queued when the send returns. The log may be checked only after the
    // client has stopped; before that, an error during the withdrawal could still be missing.
    runtime.block_on(dvk_actors::wait_until_stopped(client->state_receiver()));
    EXPECT_EQ(capture->count("Could not remove client certificate from server"), 0U);

    // The pool's clients make their keys themselves; a safe client whose key
    // the test knows shows that the withdrawn trust is gone: trusted, it
    // connects, and once removed the same certificate is refused and filed.
    const auto known = opcua_binding::testing::make_credentials();
    // The credentials are kept in a variable because a second client is built from them at the
    // end, after this one has moved into the safe client.
    auto known_client = stranger(known, **server_certificate);
    // This safe client is spawned outside the pool, so its trust changes through the exchange
    // below and nothing else in the test.
    const auto safe_client =
        dvk_actors::ActorBuilder<vantic_source_opcua::SafeClient>(
            vantic_source_opcua::SafeClient(config, std::move(known_client), std::nullopt))
            .spawn(runtime.executor());
    ClientServerCertificateExchange exchange(*server);
    // Adding also makes the client connect, which the next check confirms, and the count of
    // rejected files must not grow.
    ASSERT_TRUE(runtime.block_on(exchange.add_client_certificate(safe_client)));
    EXPECT_TRUE(runtime.block_on(safe_client.ask(
        vantic_source_opcua::AwaitConnectionMsg{{}, dvk_runtime::Duration::zero()})));
    EXPECT_EQ(store.rejected_files().size(), 1U);
    // The trust is withdrawn while the client still runs, because the exchange has to ask it for
    // its certificate. Shutting it down first would leave nobody to answer.
    ASSERT_TRUE(runtime.block_on(exchange.remove_client_certificate(safe_client)));
    // The inner call requests the shutdown and yields the state to watch; the outer one waits
    // until the client has really stopped.
    runtime.block_on(dvk_actors::wait_until_stopped(runtime.block_on(safe_client.shutdown())));
    // The same certificate and key as the client that was let in a moment ago. Only the trust has
    // changed, so the refusal can be put down to its removal.
    auto again = stranger(known, **server_certificate);
    EXPECT_FALSE(
        runtime.block_on(dvk_runtime::spawn_blocking([&] { return again.connect(address); })));
    // One file from the unknown client and one from this refusal make 2.
    EXPECT_EQ(store.rejected_files().size(), 2U);
    EXPECT_EQ(capture->count("Could not add client certificate to server"), 0U);
    EXPECT_EQ(capture->count("Could not remove client certificate from server"), 0U);
}

// The program's pool on a server that verifies client certificates: its safe
// client is trusted and connected before the pool answers, and the trust is
// withdrawn when its last user quits.
TEST(ClientPoolOfTheProgram, TrustsAndConnectsItsClientsOnTheServer) {
    dvk_runtime::Runtime runtime(2);
    const opcua_binding::testing::TestStore store;
    // Starts a server with the test's store directly, without the status server and the settings
    // that the previous test goes through.
    auto started = opcua_binding::testing::start_server({.store = &store});
    const auto certificate = started.credentials.certificate;
    // Moves the server out of the start result into shared ownership, which the pool takes; the
    // port and the certificate are still read from that result.
    const auto server = std::make_shared<opcua_binding::Server>(std::move(started.server));
    const auto pool = create_client_pool(runtime.executor(), server, {certificate});
    const vantic_source_opcua::ClientConfig config{"127.0.0.1", started.port, 1, 3};
    const dvk_tracing::ScopedCapture capture;
    auto client = runtime.block_on(vantic_source_opcua::connect_client(pool, config));
    ASSERT_TRUE(client) << dvk_common::error_chain_text(client.error());
    EXPECT_TRUE(runtime.block_on(
        client->ask(vantic_source_opcua::AwaitConnectionMsg{{}, dvk_runtime::Duration::zero()})));
    // Exactly one certificate for one client: a second would mean that the pool ran the exchange
    // twice.
    EXPECT_EQ(capture->count("Received acknowledgement client certificate"), 1U);
    ASSERT_TRUE(
        runtime.block_on(pool.send(vantic_source_opcua::SourceQuitMsg{{}, config, client->id()})));
    runtime.block_on(dvk_actors::wait_until_stopped(client->state_receiver()));
    // Runs after the client has stopped, so it covers connecting as well as withdrawing. An error
    // from any target fails the test here, not just one from the exchange.
    for (const auto& event : capture->events()) {
        EXPECT_NE(event.level, dvk_tracing::Level::Error) << event.message;
    }
}

}  // namespace
}  // namespace mevra_opcua_server
