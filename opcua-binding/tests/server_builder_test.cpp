/*
 * Builds servers from different combinations of policies, modes, certificates, application URI and
 * port, and checks either the error that comes back or what a real client meets on the running
 * server. Builder steps consume the builder and hand it on, so a test is one chain ending in
 * build(), or goes through the start_server fixture when the error path is of no interest.
 * Conflicts between URI and certificate surface at the step that causes them, conflicts between
 * the lists only at build(). Table tests start a new builder or server for each row, so rows share
 * no server state. Tests that read the log open their capture before the action that writes to it.
 */
#include "opcua_binding/server_builder.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "dvk_tracing/capture.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "server_builder_internal.hpp"

namespace opcua_binding {
namespace {

namespace cm = dvk_certificate_manager;
using testing::CertOptions;
using testing::Credentials;
using testing::make_credentials;
using testing::start_server;
using testing::TestClient;
using testing::TestStore;

using Endpoints = std::vector<std::pair<std::string, int>>;
using P = SecurityPolicy;
using M = SecurityMode;

// An expected entry as the client reports it: the policy's URI and the mode as a number. The
// tables below pair 1 with None, 2 with Sign and 3 with SignAndEncrypt.
std::pair<std::string, int> endpoint(SecurityPolicy policy, int mode) {
    return {std::string(security_policy_uri_text(policy)), mode};
}

// The default argument is evaluated anew at each call, so builders made without a port each ask
// for a free one. Pass the port explicitly when the test has to connect to it or take it again.
ServerBuilder new_builder(std::uint16_t port = testing::free_port()) {
    auto builder = ServerBuilder::create(port);
    EXPECT_TRUE(builder) << dvk_common::error_chain_text(builder.error());
    return std::move(*builder);
}

// Unwraps the result of the certificate step so that a chain can go on from it. The step fails
// when the certificate contradicts an application URI set before, so callers use this on builders
// without one.
ServerBuilder with_certificate(ServerBuilder builder, const Credentials& credentials) {
    auto set = std::move(builder).certificate(
        ServerCertificate::given(credentials.certificate, credentials.private_key));
    EXPECT_TRUE(set);
    return std::move(*set);
}

TEST(ServerBuilderTest, ListsGiveTheirEndpointsInOrder) {
    struct Case {
        const char* name;
        std::vector<SecurityPolicy> policies;
        std::vector<SecurityMode> modes;
        Endpoints expected;
    };
    // Policies vary slowest: two policies and two modes give four entries, both modes of the first
    // policy before those of the second. None yields one entry of mode 1 whatever the modes are,
    // so Basic256Sha256 and None with SignAndEncrypt give 3, then 1.
    const std::vector<Case> cases = {
        {"the sink's default lists",
         {P::Basic256Sha256, P::Aes128Sha256RsaOaep},
         {M::Sign, M::SignAndEncrypt},
         {endpoint(P::Basic256Sha256, 2), endpoint(P::Basic256Sha256, 3),
          endpoint(P::Aes128Sha256RsaOaep, 2), endpoint(P::Aes128Sha256RsaOaep, 3)}},
        {"empty lists: unencrypted only", {}, {}, {endpoint(P::None, 1)}},
        {"mode None is skipped",
         {P::Basic256Sha256},
         {M::None, M::Sign},
         {endpoint(P::Basic256Sha256, 2)}},
        {"None listed: at its place",
         {P::Basic256Sha256, P::None},
         {M::SignAndEncrypt},
         {endpoint(P::Basic256Sha256, 3), endpoint(P::None, 1)}},
        // The library merges endpoints of equal policy and mode.
        {"None twice", {P::None, P::None}, {M::Sign}, {endpoint(P::None, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server = start_server({.policies = c.policies, .modes = c.modes});
        TestClient client(make_credentials());
        // Comparing whole vectors also catches a wrong order and endpoints nobody asked for.
        EXPECT_EQ(client.endpoints(server.port), c.expected);
    }
}

TEST(ServerBuilderTest, InconsistentChoicesFailTheBuild) {
    using Kind = ServerBuilderError::Kind;
    struct Case {
        const char* name;
        std::vector<SecurityPolicy> policies;
        std::vector<SecurityMode> modes;
        bool certificate;
        std::string application_name;
        Kind expected;
    };
    // The first and third rows pass the same lists and differ only in the certificate, which shows
    // that a missing certificate is reported ahead of a mode without a policy. The name in the
    // last row is given its length, 3, because a plain literal would end at the NUL and be a valid
    // "a".
    const std::vector<Case> cases = {
        {"secure mode without a certificate",
         {P::None},
         {M::Sign},
         false,
         "x",
         Kind::RequestedSecureEndpointsWithoutCerts},
        {"secure policy without a certificate",
         {P::Basic256Sha256},
         {M::Sign},
         false,
         "x",
         Kind::RequestedSecureEndpointsWithoutCerts},
        {"secure mode, only policy None",
         {P::None},
         {M::Sign},
         true,
         "x",
         Kind::RequestedSecureModeButNoPolicy},
        {"secure policy, no mode",
         {P::Basic256Sha256},
         {},
         true,
         "x",
         Kind::RequestedSecurePolicyButNoMode},
        {"secure policy, only mode None",
         {P::Basic256Sha256},
         {M::None},
         true,
         "x",
         Kind::RequestedSecurePolicyButNoMode},
        {"NUL in the application name", {}, {}, false, std::string("a\0b", 3), Kind::ParsingString},
    };
    const Credentials credentials = make_credentials({"Test Server", "urn:test:server"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        [&] {  // a failed assertion ends this row only
            ServerBuilder builder = new_builder();
            if (c.certificate) {
                builder = with_certificate(std::move(builder), credentials);
            }
            // These three setters return the builder and no result, so a bad value, even a name
            // that cannot be converted, stays unnoticed until build().
            auto built = std::move(builder)
                             .application_name(c.application_name)
                             .security_policies(c.policies)
                             .security_modes(c.modes)
                             .build();
            ASSERT_FALSE(built);
            // Checked before the next line, which dereferences the inner error as a
            // ServerBuilderError; that cast only makes sense for this kind.
            ASSERT_EQ(built.error().kind(), Error::Kind::InvalidServerBuilder);
            EXPECT_EQ(built.error().inner().as<ServerBuilderError>()->kind(), c.expected);
        }();
    }
    auto built = new_builder().security_policies({P::Basic256Sha256}).build();
    ASSERT_FALSE(built);
    // The chain text joins the outer message and its cause with "; ", so this pins the wording of
    // both.
    EXPECT_EQ(dvk_common::error_chain_text(built.error()),
              "Inconsistent or missing options in ServerBuilder; Requested secure security policy "
              "or mode without providing a certificate");
}

TEST(ServerBuilderTest, ApplicationUriAndCertificateMustAgree) {
    const Credentials with_uri = make_credentials({"Test Server", "urn:test:server"});
    const auto without_uri = cm::test_certs::make_certificate();
    // Takes the key from separate credentials because without_uri is a bare certificate. These
    // builders are never built, so only the URI matters here.
    const auto certificate = [](const cm::Certificate& c, const Credentials& key) {
        return ServerCertificate::given(c, key.private_key);
    };

    // URI first, certificate second: the certificate step is the one to refuse.
    auto different = new_builder().application_uri("urn:other");
    ASSERT_TRUE(different);
    auto refused = std::move(*different).certificate(certificate(with_uri.certificate, with_uri));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ServerBuilderError::Kind::InconsistentApplicationUri);

    auto same = new_builder().application_uri("urn:test:server").and_then([&](ServerBuilder b) {
        return std::move(b).certificate(certificate(with_uri.certificate, with_uri));
    });
    EXPECT_TRUE(same);

    // A certificate that names no URI cannot contradict one, and it leaves the URI already set
    // untouched.
    auto no_uri = new_builder().application_uri("urn:mine").and_then([&](ServerBuilder b) {
        return std::move(b).certificate(certificate(without_uri, with_uri));
    });
    ASSERT_TRUE(no_uri);
    EXPECT_EQ(no_uri->current_application_uri(), "urn:mine");

    // With no URI set, the builder adopts the certificate's. From then on it binds like one set by
    // hand, so the later call with another URI is refused: the check works in both orders.
    auto adopted = new_builder().certificate(certificate(with_uri.certificate, with_uri));
    ASSERT_TRUE(adopted);
    EXPECT_EQ(adopted->current_application_uri(), "urn:test:server");
    auto later = std::move(*adopted).application_uri("urn:other");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), ServerBuilderError::Kind::InconsistentApplicationUri);

    // For a self-signed certificate the URI comes from its options, as there is no certificate to
    // read it from yet.
    EXPECT_EQ(certificate_application_uri(ServerCertificate::self_signed({.application_uri = "u"})),
              "u");
}

TEST(ServerBuilderTest, VerifyingServerStartsWithAnOwnCertificateWithoutApplicationUri) {
    // The library checks the URI of the server's own certificate at start-up
    // through the verification; such a certificate is a valid one here.
    const TestStore store;
    CertOptions own_options{.common_name = "Test Server"};
    // Reset explicitly, so that no URI from the options' defaults ends up in the certificate.
    own_options.application_uri.reset();
    const Credentials own = make_credentials(own_options);
    // Guards the premise: with a URI in the certificate the test would pass without covering its
    // case.
    ASSERT_EQ(certificate_uri(own.certificate), std::nullopt);
    const std::uint16_t port = testing::free_port();
    auto built = with_certificate(new_builder(port), own)
                     .certificate_verification(store.verification())
                     .security_policies({P::Basic256Sha256})
                     .security_modes({M::SignAndEncrypt})
                     .allow_anonymous(true)
                     .build();
    ASSERT_TRUE(built) << dvk_common::error_chain_text(built.error());

    const Credentials client_credentials = make_credentials();
    // The client becomes trusted only after the server is running, so the verification has to take
    // notice of changes to the store without a restart.
    store.trust(client_credentials.certificate);
    // Policy and mode must match the server's only secure combination.
    TestClient client(client_credentials, P::Basic256Sha256, M::SignAndEncrypt);
    EXPECT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
}

TEST(ServerBuilderTest, TheOwnCertificateIsTheOneTheServerPresents) {
    // The internal clients trust the server by this certificate, whatever
    // the endpoints of the configuration carry.
    const Credentials own = make_credentials();
    // Asks for an unencrypted endpoint next to an encrypted one, so that the lookup is tested on a
    // mixed configuration.
    auto built = with_certificate(new_builder(), own)
                     .security_policies({P::None, P::Basic256Sha256})
                     .security_modes({M::None, M::SignAndEncrypt})
                     .allow_anonymous(true)
                     .build();
    ASSERT_TRUE(built) << dvk_common::error_chain_text(built.error());
    // own_certificate reads from the locked server, so the lock has to live until the comparison
    // is done.
    auto lock = built->lock();
    EXPECT_EQ(own_certificate(lock), std::optional(own.certificate));
}

TEST(ServerBuilderTest, ClientCertificatesAreVerifiedOnConnection) {
    // Refusal and client_sees are separate because the two sides can differ: an unknown
    // certificate is logged as untrusted, while the client only learns that security checks
    // failed.
    struct Case {
        const char* name;
        CertOptions options;
        bool trusted;
        UA_StatusCode refusal;  // the verification's status, in the server's log
        UA_StatusCode client_sees;
        std::size_t rejected_files;
    };
    CertOptions expired;
    // Valid from three days ago until yesterday, so it has run out rather than not begun.
    expired.not_before = cm::test_certs::days_from_now(-3);
    expired.not_after = cm::test_certs::days_from_now(-1);
    CertOptions without_non_repudiation;
    // Lists the other usages and leaves out nonRepudiation, so that its absence alone causes the
    // refusal.
    without_non_repudiation.key_usage = "digitalSignature,keyEncipherment,dataEncipherment";
    // The expired and key usage rows are trusted, so trust cannot be the reason for their refusal.
    // Only the unknown certificate is put among the rejected files.
    const std::vector<Case> cases = {
        {"trusted", {}, true, UA_STATUSCODE_GOOD, UA_STATUSCODE_GOOD, 0},
        // The library hides this code from the client.
        {"unknown",
         {},
         false,
         UA_STATUSCODE_BADCERTIFICATEUNTRUSTED,
         UA_STATUSCODE_BADSECURITYCHECKSFAILED,
         1},
        {"expired", expired, true, UA_STATUSCODE_BADCERTIFICATETIMEINVALID,
         UA_STATUSCODE_BADCERTIFICATETIMEINVALID, 0},
        {"key usage", without_non_repudiation, true, UA_STATUSCODE_BADCERTIFICATEUSENOTALLOWED,
         UA_STATUSCODE_BADCERTIFICATEUSENOTALLOWED, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each row keeps the count of rejected files from carrying over.
        const TestStore store;
        const auto server = start_server({.store = &store});
        const Credentials client_credentials = make_credentials(c.options);
        if (c.trusted) {
            store.trust(client_credentials.certificate);
        }
        // Opened before the client connects, or the refusal could be logged before anyone listens.
        dvk_tracing::ScopedCapture capture;
        TestClient client(client_credentials, P::Basic256Sha256, M::SignAndEncrypt);
        EXPECT_EQ(client.connect(server.port), c.client_sees);
        EXPECT_EQ(store.rejected_files().size(), c.rejected_files);
        if (c.refusal != UA_STATUSCODE_GOOD) {
            const std::string refusal = std::string("Processing the message failed with error ") +
                                        UA_StatusCode_name(c.refusal);
            // Waits instead of looking once: the server logs from its own thread, possibly after
            // the client has its answer.
            EXPECT_TRUE(capture->wait_for([&](const dvk_tracing::CapturedEvent& event) {
                return event.fields.contains("msg") &&
                       event.fields.at("msg").find(refusal) != std::string::npos;
            }));
        }
    }
}

TEST(ServerBuilderTest, NoSessionOverAnUnencryptedChannelUnlessNoneWasAskedFor) {
    struct Case {
        const char* name;
        std::vector<SecurityPolicy> policies;
        bool session;
    };
    const std::vector<Case> cases = {
        {"secure policies only", {P::Basic256Sha256, P::Aes128Sha256RsaOaep}, false},
        {"None asked for", {P::None, P::Basic256Sha256}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto server = start_server({.policies = c.policies});
        TestClient client;
        // Only success or failure is compared; the status code of a refusal is left open.
        EXPECT_EQ(client.connect_unencrypted_anyway(server.port) == UA_STATUSCODE_GOOD, c.session);
    }
}

TEST(ServerBuilderTest, UnencryptedServerAllowsAnonymousSessionsWhateverTheFlag) {
    // Empty lists leave just the unencrypted endpoint. The client brings no credentials, so it
    // gets in only if the flag is overruled.
    const auto server = start_server({.policies = {}, .modes = {}, .allow_anonymous = false});
    TestClient client;
    EXPECT_EQ(client.connect(server.port), UA_STATUSCODE_GOOD);
}

TEST(ServerBuilderTest, PortInUseFailsTheStart) {
    // The server must stay in a named variable: as a temporary it would be gone, and its port
    // free, before the second build.
    const auto first = start_server({.policies = {}, .modes = {}});
    auto second = new_builder(first.port).build();
    ASSERT_FALSE(second);
    EXPECT_EQ(dvk_common::error_chain_text(second.error()),
              "TCP port " + std::to_string(first.port) +
                  " is already in use: bad or uncertain result; An operating system resource is "
                  "not available.");

    // A listener of another program on the loopback address counts as well.
    const std::uint16_t port = testing::free_port();
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;  // the port is kept for this process, so only reuse binds it
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Bound to loopback only, not to all addresses, which is the case a check of the wildcard
    // address alone might miss.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    EXPECT_FALSE(new_builder(port).build());
    ::close(listener);
    // Closing the listener is enough to make the same port usable, so the failure above came from
    // the listener and not from the port number.
    EXPECT_TRUE(new_builder(port).build());
}

TEST(ServerBuilderTest, ThreadThatCannotBeStartedIsAnError) {
    const std::uint16_t port = testing::free_port();
    // Stands in for the thread start and throws what std::thread throws when the system has no
    // thread to give, a condition that is hard to bring about for real.
    const detail::ThreadStarter refuse = [](const std::function<void()>& /*body*/) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    // The exception must not escape from build; it has to come back as an error value.
    auto built = detail::ServerBuilderAccess::build(new_builder(port), refuse);
    ASSERT_FALSE(built);
    EXPECT_EQ(dvk_common::error_chain_text(built.error()),
              "Failed to start the server's background thread: bad or uncertain result; An "
              "operating system resource is not available.");
    // Nothing is left behind: the port can be taken again.
    EXPECT_TRUE(new_builder(port).build());
}

// Every session is held to the gateway's access control from the server's
// start: the library's start-up has no cause to warn that users have all
// permissions.
TEST(ServerBuilderTest, TheLibraryDoesNotSayThatUsersHaveAllPermissions) {
    struct Row {
        std::string server;
        testing::ServerOptions options;
    };
    // Covers a server with only the unencrypted endpoint and one with the fixture's defaults, as
    // the two are configured differently.
    const Row rows[] = {
        {"unencrypted", {.policies = {}, .modes = {}}},
        {"the sink's default lists", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.server);
        // Must precede start_server, since the warning in question would be written during
        // start-up.
        dvk_tracing::ScopedCapture capture;
        const auto server = start_server(row.options);
        std::vector<std::string> warnings;
        for (const dvk_tracing::CapturedEvent& event : capture->events()) {
            const auto text = event.fields.find("msg");
            // Events without a "msg" field are passed over, as there is no text to search.
            if (event.level == dvk_tracing::Level::Warn && text != event.fields.end()) {
                warnings.push_back(text->second);
            }
        }
        // Looks for the word alone, so a change in the rest of the library's wording does not hide
        // the warning. On failure all collected warnings are printed.
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [](const std::string& warning) {
                                    return warning.find("AccessControl") != std::string::npos;
                                }),
                  0)
            << ::testing::PrintToString(warnings);
    }
}

TEST(ServerBuilderTest, DroppingTheServerLogsTheShutdownStatus) {
    dvk_tracing::ScopedCapture capture;
    { const auto server = start_server({.policies = {}, .modes = {}}); }
    // Looked up without waiting: the server's destructor has to finish the background thread and
    // log its result before the block above is left.
    const auto result = capture->find("Result of server background thread");
    // Exactly one event, and an assertion, because the lines below index the first element.
    ASSERT_EQ(result.size(), 1U);
    EXPECT_EQ(result[0].level, dvk_tracing::Level::Info);
    EXPECT_EQ(result[0].target, "opcua_binding::server");
    EXPECT_EQ(result[0].fields.at("sc"), "The operation succeeded.");
}

}  // namespace
}  // namespace opcua_binding
