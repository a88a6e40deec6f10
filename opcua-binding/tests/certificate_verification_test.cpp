/*
 * Calls the certificate checks through the function pointers in a server configuration's two
 * verification slots, with no server running. A test makes a certificate, puts it in the store on
 * disk, in the verifier's in-memory list or nowhere, and presents its bytes; the status code, the
 * files in the rejected bucket and the log lines tell what was decided. Both slots work on one
 * installed verifier, so a change to its in-memory list after the installation counts for either
 * of them.
 */
#include "opcua_binding/certificate_verification.hpp"

#include <gtest/gtest.h>
#include <open62541/server.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "dvk_tracing/capture.hpp"
#include "line_episodes.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "verification_slots.hpp"

namespace opcua_binding {
namespace {

namespace cm = dvk_certificate_manager;
namespace tc = cm::test_certs;
using testing::CertOptions;
using testing::make_credentials;
using testing::TestStore;

// A configuration that holds nothing but the two verification slots, with
// the verifier installed; cleared like the library's configuration clean-up.
class Slots {
  public:
    // Without a verification the slots accept any certificate. Without episodes each presentation
    // logs its findings anew.
    explicit Slots(std::optional<CertificateVerification> verification,
                   std::shared_ptr<detail::LineEpisodes> episodes = nullptr) {
        detail::install_certificate_verification(config_, std::move(verification),
                                                 std::move(episodes));
    }
    // Neither copied nor moved: the slots own what the destructor clears, and a second object with
    // the same pointers would clear it again.
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    Slots(Slots&&) = delete;
    Slots& operator=(Slots&&) = delete;
    ~Slots() {
        // Called without a check for null, so the installation must have set both clear functions,
        // also when it was given no verification.
        config_.secureChannelPKI.clear(&config_.secureChannelPKI);
        config_.sessionPKI.clear(&config_.sessionPKI);
    }
    UA_ServerConfig& config() { return config_; }

    // What the secure channel's slot says about the certificate.
    StatusCode present(const cm::Certificate& certificate) {
        return present_bytes(certificate.bytes());
    }
    StatusCode present_bytes(std::span<const std::uint8_t> bytes) {
        // A view, not a copy: the library's struct wants a non-const pointer, hence the cast. The
        // bytes must outlive the call, and the struct must not be cleared, since it does not own
        // them.
        const UA_ByteString lib{bytes.size(), const_cast<UA_Byte*>(bytes.data())};
        UA_CertificateVerification& slot = config_.secureChannelPKI;
        return status_code_from_raw(slot.verifyCertificate(&slot, &lib));
    }
    // Goes through the session's slot, unlike present(), because the secure channel's slot lets
    // other URIs pass. The URI needs no NUL at its end, as its length goes along.
    StatusCode check_uri(std::span<const std::uint8_t> bytes, std::string_view uri) {
        const UA_ByteString lib{bytes.size(), const_cast<UA_Byte*>(bytes.data())};
        const UA_String lib_uri{uri.size(),
                                reinterpret_cast<UA_Byte*>(const_cast<char*>(uri.data()))};
        UA_CertificateVerification& slot = config_.sessionPKI;
        return status_code_from_raw(slot.verifyApplicationURI(&slot, &lib, &lib_uri));
    }
    // Requires a verifier to be installed: for slots that accept everything the pointer is null.
    // The reference is to the installed object itself, so a test can change it between two
    // presentations.
    CertificateVerification& verifier() { return *detail::installed_verification(config_); }

  private:
    // Zeroed, so that whatever the installation does not set stays null.
    UA_ServerConfig config_{};
};

// One certificate made from `options`, put in its place by `place` and then presented once.
struct Case {
    const char* name;
    CertOptions options;
    std::function<void(TestStore&, CertificateVerification&, const cm::Certificate&)> place;
    StatusCode expected;
    std::size_t rejected_files;  // in the rejected bucket afterwards
};

// Leaves the certificate unknown to both the store and the verifier.
void nowhere(TestStore& /*store*/, CertificateVerification& /*verifier*/,
             const cm::Certificate& /*certificate*/) {}
void in_trusted(TestStore& store, CertificateVerification& /*verifier*/,
                const cm::Certificate& certificate) {
    store.trust(certificate);
}
// Changes the installed verifier and leaves the store on disk as it is.
void in_memory(TestStore& /*store*/, CertificateVerification& verifier,
               const cm::Certificate& certificate) {
    verifier.in_memory_certificates.push_back(certificate);
}

CertOptions with_key_usage(const char* usage) {
    CertOptions options;
    options.key_usage = usage;
    return options;
}

// Days count from now and may be negative: (-3, -1) ended yesterday, (1, 3) begins tomorrow.
CertOptions valid_between(int first_day, int last_day) {
    CertOptions options;
    options.not_before = tc::days_from_now(first_day);
    options.not_after = tc::days_from_now(last_day);
    return options;
}

// Takes the key usage away altogether, which is refused with another status than a list that lacks
// a needed usage.
CertOptions without_key_usage() {
    CertOptions options;
    options.key_usage.reset();
    return options;
}

// Trust does not outweigh the other checks: the expired certificate is refused although it is held
// in memory, and the one without nonRepudiation although the store trusts it. Of the refused ones,
// just the unknown certificate is filed as rejected; a wrong time, usage or structure leaves the
// bucket empty.
TEST(CertificateVerificationTest, DecidesByStructureTimeKeyUsageAndTrust) {
    const std::vector<Case> cases = {
        {"trusted by the store", {}, in_trusted, StatusCode::Good, 0},
        {"unknown, filed as rejected", {}, nowhere, StatusCode::Badcertificateuntrusted, 1},
        {"held in memory", {}, in_memory, StatusCode::Good, 0},
        {"expired, even in memory", valid_between(-3, -1), in_memory,
         StatusCode::Badcertificatetimeinvalid, 0},
        {"valid from tomorrow", valid_between(1, 3), in_trusted,
         StatusCode::Badcertificatetimeinvalid, 0},
        {"without nonRepudiation",
         with_key_usage("digitalSignature,keyEncipherment,dataEncipherment"), in_trusted,
         StatusCode::Badcertificateusenotallowed, 0},
        {"without keyEncipherment",
         with_key_usage("digitalSignature,nonRepudiation,dataEncipherment"), in_trusted,
         StatusCode::Good, 0},
        {"without KeyUsage", without_key_usage(), in_trusted, StatusCode::Badcertificateinvalid, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store for each case, so that the count of rejected files is that case's own.
        TestStore store;
        Slots slots(store.verification());
        const cm::Certificate certificate = make_credentials(c.options).certificate;
        // Must follow the making of the slots, as in_memory writes to the verifier installed in
        // them.
        c.place(store, slots.verifier(), certificate);
        EXPECT_EQ(slots.present(certificate), c.expected);
        EXPECT_EQ(store.rejected_files().size(), c.rejected_files);
    }
}

TEST(CertificateVerificationTest, RejectedCertificateStaysRefusedAndIsFiledOnce) {
    TestStore store;
    Slots slots(store.verification());
    const cm::Certificate certificate = make_credentials().certificate;
    EXPECT_EQ(slots.present(certificate), StatusCode::Badcertificateuntrusted);
    // The second presentation meets a certificate that already lies in the rejected bucket: the
    // answer stays the same and no second file appears.
    EXPECT_EQ(slots.present(certificate), StatusCode::Badcertificateuntrusted);
    ASSERT_EQ(store.rejected_files().size(), 1U);

    // Held in memory it is trusted although it lies in the rejected bucket.
    slots.verifier().in_memory_certificates.push_back(certificate);
    EXPECT_EQ(slots.present(certificate), StatusCode::Good);
}

// A certificate with a structure error and a warning.
cm::Certificate malformed_certificate() {
    tc::CertSpec spec;
    spec.version.reset();        // version 1 with extensions: an error
    spec.serial = {0x00, 0x01};  // a leading zero: a warning
    // The extension is what makes the missing version an error; the expected text names the two
    // together.
    spec.extensions.push_back(tc::openssl_extension(NID_key_usage, "digitalSignature"));
    return tc::make_certificate(spec);
}

TEST(CertificateVerificationTest, StructureFindingsAreLoggedBeforeTheRefusal) {
    dvk_tracing::ScopedCapture capture;
    TestStore store;
    Slots slots(store.verification());
    const cm::Certificate certificate = malformed_certificate();
    // Trusted on purpose, so that the refusal can come from the structure alone.
    store.trust(certificate);
    EXPECT_EQ(slots.present(certificate), StatusCode::Badcertificateinvalid);
    // Each finding once per presentation: the warnings first, then the errors.
    const auto findings = capture->find("certificate structure");
    ASSERT_EQ(findings.size(), 2U);
    EXPECT_EQ(findings[0].level, dvk_tracing::Level::Info);
    EXPECT_EQ(findings[0].fields.at("warning"), "Leading zeroes in serial number");
    EXPECT_EQ(findings[1].level, dvk_tracing::Level::Warn);
    EXPECT_EQ(findings[1].fields.at("error"), "Extensions present but version is not 3");
}

// A peer can present the same certificate on each connection it opens: with
// the server's episodes, each finding is told once, and its number at the end.
TEST(CertificateVerificationTest, APresentedCertificatesFindingsAreToldOncePerEpisode) {
    dvk_tracing::ScopedCapture capture;
    TestStore store;
    // The test keeps a share of the episodes, so that it can end them itself while the slots still
    // use them.
    const auto episodes = std::make_shared<detail::LineEpisodes>(std::chrono::hours(1), 16, "test");
    Slots slots(store.verification(), episodes);
    const cm::Certificate certificate = malformed_certificate();
    // Three presentations with two findings each would make six lines; two are logged, and the
    // rest show up in the counts.
    for (int connection = 0; connection < 3; ++connection) {
        EXPECT_EQ(slots.present(certificate), StatusCode::Badcertificateinvalid);
    }
    EXPECT_EQ(capture->find("certificate structure").size(), 2U);
    episodes->end_all();
    // One closing line for each finding. Its count of 3 includes the presentation that was logged.
    const auto ended = capture->find("Episode of a repeated line ended");
    ASSERT_EQ(ended.size(), 2U);
    const std::map<std::string, std::string> warning = {
        {"msg", "certificate structure"},
        {"warning", "Leading zeroes in serial number"},
        {"count", "3"}};
    const std::map<std::string, std::string> error = {
        {"msg", "certificate structure"},
        {"error", "Extensions present but version is not 3"},
        {"count", "3"}};
    // The order of the two lines is left open: each must be one of the expected two, and the check
    // after the loop that they differ makes sure that both occurred.
    for (const auto& end : ended) {
        EXPECT_EQ(end.level, dvk_tracing::Level::Info);
        EXPECT_TRUE(end.fields == warning || end.fields == error);
    }
    EXPECT_NE(ended[0].fields, ended[1].fields);
}

TEST(CertificateVerificationTest, StoreFailuresAndUnreadableInputAreRefused) {
    TestStore store;
    // Takes away the bucket in which an unknown certificate would be looked up or filed. The
    // well-formed certificate is then refused with an internal error, not as untrusted, so a
    // failing store does not let it in.
    std::filesystem::remove_all(store.root() / "rejected");
    Slots slots(store.verification());
    EXPECT_EQ(slots.present(make_credentials().certificate), StatusCode::Badinternalerror);
    const std::string garbage = "not a certificate";
    EXPECT_EQ(slots.present_bytes(cm::as_bytes(garbage)), StatusCode::Badcertificateinvalid);

    UA_CertificateVerification& slot = slots.config().secureChannelPKI;
    // A null certificate must yield a status, not a crash.
    EXPECT_EQ(slot.verifyCertificate(&slot, nullptr), UA_STATUSCODE_BADINTERNALERROR);
    // This slot has neither a context nor functions, so the check is called directly rather than
    // through the slot.
    const UA_CertificateVerification no_context{};
    const UA_ByteString empty = UA_BYTESTRING_NULL;
    EXPECT_EQ(detail::verify_client_certificate(&no_context, &empty),
              UA_STATUSCODE_BADINTERNALERROR);
}

// A URI that differs, be it by one letter's case or by being empty, gives
// Badcertificateuriinvalid. A certificate that cannot be read or holds no URI gives
// Badcertificateinvalid, as there is nothing to compare with.
TEST(CertificateVerificationTest, ApplicationUriMustMatchByteForByte) {
    TestStore store;
    Slots slots(store.verification());
    const cm::Certificate certificate = make_credentials().certificate;
    const auto bytes = certificate.bytes();
    EXPECT_EQ(slots.check_uri(bytes, "urn:test:peer"), StatusCode::Good);
    EXPECT_EQ(slots.check_uri(bytes, "urn:test:Peer"), StatusCode::Badcertificateuriinvalid);
    EXPECT_EQ(slots.check_uri(bytes, ""), StatusCode::Badcertificateuriinvalid);
    EXPECT_EQ(slots.check_uri(cm::as_bytes("junk"), "urn:test:peer"),
              StatusCode::Badcertificateinvalid);
    const cm::Certificate without_uri = tc::make_certificate();
    EXPECT_EQ(slots.check_uri(without_uri.bytes(), "urn:test:peer"),
              StatusCode::Badcertificateinvalid);
    EXPECT_EQ(certificate_uri(certificate), "urn:test:peer");
    EXPECT_EQ(certificate_uri(without_uri), std::nullopt);

    // The secure channel's slot checks only the server's own certificates.
    UA_CertificateVerification& own = slots.config().secureChannelPKI;
    const UA_ByteString lib{bytes.size(), const_cast<UA_Byte*>(bytes.data())};
    // UA_STRING wraps the literal without copying it, so there is nothing to free.
    const UA_String other = UA_STRING(const_cast<char*>("urn:other"));
    EXPECT_EQ(own.verifyApplicationURI(&own, &lib, &other), UA_STATUSCODE_GOOD);
}

TEST(CertificateVerificationTest, BothSlotsShareOneVerifierOrFallBackToAcceptAll) {
    TestStore store;
    {
        Slots slots(store.verification());
        UA_ServerConfig& config = slots.config();
        EXPECT_EQ(config.secureChannelPKI.verifyCertificate, detail::verify_client_certificate);
        EXPECT_EQ(config.sessionPKI.verifyCertificate, detail::verify_client_certificate);
        EXPECT_EQ(config.sessionPKI.verifyApplicationURI, detail::verify_application_uri);
        // The session's slot (X.509 user tokens) sees the same in-memory list.
        const cm::Certificate certificate = make_credentials().certificate;
        // The certificate was not put in the store, so a Good from the session's slot can come
        // from the shared list alone.
        slots.verifier().in_memory_certificates.push_back(certificate);
        const auto bytes = certificate.bytes();
        const UA_ByteString lib{bytes.size(), const_cast<UA_Byte*>(bytes.data())};
        EXPECT_EQ(config.sessionPKI.verifyCertificate(&config.sessionPKI, &lib),
                  UA_STATUSCODE_GOOD);
    }
    // The null pointer marks slots without a verifier, and a certificate that no store has seen
    // passes.
    Slots accept_all(std::nullopt);
    EXPECT_EQ(detail::installed_verification(accept_all.config()), nullptr);
    const cm::Certificate stranger = make_credentials().certificate;
    EXPECT_EQ(accept_all.present(stranger), StatusCode::Good);
}

}  // namespace
}  // namespace opcua_binding
