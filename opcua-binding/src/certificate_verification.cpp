/*
 * Decides whether a peer's certificate is accepted and plugs that decision into the two
 * verification slots of an open62541 server configuration. The library's callback parses the
 * bytes, runs the checks in a fixed order from structure to the certificate store, and maps the
 * outcome to one status code. Both slots share one verifier and one set of log episodes through
 * contexts of their own, which their clear callback frees. The slots differ in the application URI
 * check: the session slot compares the URI, the secure channel slot accepts it.
 */
#include "opcua_binding/certificate_verification.hpp"

#include <open62541/plugin/pki_default.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "dvk_certificate_manager/x509.hpp"
#include "dvk_tracing.hpp"
#include "lib_string.hpp"
#include "line_episodes.hpp"
#include "verification_slots.hpp"

namespace opcua_binding {

namespace cm = dvk_certificate_manager;

namespace {

constexpr std::string_view verification_target = "opcua_binding::certificate_verification";

// digitalSignature, nonRepudiation and dataEncipherment.
constexpr std::uint16_t required_key_usage = 0b1011;

// The status counts for this kind alone. The other kinds carry Good as a filler, even when they
// refuse, so callers must go through verification_status and not read the field directly.
VerificationOutcome rejected(StatusCode status) {
    return {VerificationOutcome::Kind::Rejected, status, {}};
}

VerificationOutcome store_failure(cm::CertificateManagerError error) {
    return {VerificationOutcome::Kind::CertificateStoreFailure, StatusCode::Good, std::move(error)};
}

VerificationOutcome outcome(VerificationOutcome::Kind kind) {
    return {kind, StatusCode::Good, {}};
}

constexpr std::string_view finding_message = "certificate structure";

// A peer presents its certificate on each connection it opens; with
// `episodes`, each of its findings is told once per episode.
void tell_finding(detail::LineEpisodes* episodes, dvk_tracing::Level level, const char* kind,
                  const std::string& finding) {
    if (episodes != nullptr) {
        // The kind is part of the key, so a warning and an error with the same text open separate
        // episodes.
        const std::string key =
            std::string(finding_message) + '\n' + std::string(kind) + '\n' + finding;
        bool opens = true;
        try {
            opens = episodes->opens(key, detail::LineEpisodes::Clock::now(), [&] {
                // The closing line keeps its own copy of the finding but only the pointer of
                // `kind`, which therefore has to be a string literal, as both callers pass.
                return [kind, finding](std::uint64_t count) {
                    DVK_INFO(verification_target, "Episode of a repeated line ended",
                             {"msg", finding_message}, {kind, finding}, {"count", count});
                };
            });
        } catch (...) {
            // Out of memory for a new episode: the finding is told as it came,
            // and the certificate's verdict stays the verification's own.
        }
        if (!opens) {
            return;
        }
    }
    DVK_EVENT(level, verification_target, finding_message, {kind, finding});
}

// Every finding is told before the verdict is given. The verdict is the report's own `valid`, not
// whether a list is empty.
bool structure_valid(const cm::Certificate& certificate, detail::LineEpisodes* episodes) {
    const cm::StructureReport report = cm::validate_certificate_structure(certificate);
    for (const std::string& warning : report.warnings) {
        tell_finding(episodes, dvk_tracing::Level::Info, "warning", warning);
    }
    for (const std::string& error : report.errors) {
        tell_finding(episodes, dvk_tracing::Level::Warn, "error", error);
    }
    return report.valid;
}

bool valid_now(const cm::X509Certificate& x509) {
    // Both ends of the period count as valid. Flooring to whole seconds keeps a certificate that
    // ends at 12:00:00 valid at 12:00:00.9, since that moment is compared as 12:00:00.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return x509.validity.not_before.time <= now && now <= x509.validity.not_after.time;
}

// The store's decision; an unknown certificate is filed as rejected.
VerificationOutcome store_decision(const cm::CertificateStore& store,
                                   const cm::Certificate& certificate) {
    auto trust = cm::check_trust(store, certificate);
    if (!trust) {
        return store_failure(std::move(trust).error());
    }
    switch (*trust) {
        case cm::TrustStatus::Trusted:
            return outcome(VerificationOutcome::Kind::Trusted);
        case cm::TrustStatus::Untrusted:
            // The store already knows this certificate as untrusted, so it is not filed again.
            break;
        case cm::TrustStatus::Unknown: {
            auto filed =
                cm::open_rejected_bucket(store).and_then([&](const cm::BucketStore& bucket) {
                    return cm::add_certificate(bucket, certificate, nullptr);
                });
            if (!filed) {
                // The certificate is refused either way, but a failed filing is reported as a
                // store failure, which reaches the client as Badinternalerror instead of
                // Badcertificateuntrusted.
                return store_failure(std::move(filed).error());
            }
            break;
        }
    }
    return outcome(VerificationOutcome::Kind::Untrusted);
}

// The first check that fails decides the outcome. The trust look-ups come last, so a certificate
// that is listed in memory or trusted by the store is still refused when it has expired or lacks a
// key usage, and such a certificate is not filed as rejected.
VerificationOutcome verify(const CertificateVerification& verifier,
                           const cm::Certificate& certificate, detail::LineEpisodes* episodes) {
    if (!structure_valid(certificate, episodes)) {
        return rejected(StatusCode::Badcertificateinvalid);
    }
    const cm::X509Certificate x509 = cm::certificate_x509(certificate);
    if (!valid_now(x509)) {
        return rejected(StatusCode::Badcertificatetimeinvalid);
    }
    auto usage = cm::key_usage(x509);
    // An extension that cannot be read and one that is absent are told apart in the outcome,
    // though verification_status gives both Badcertificateinvalid.
    if (!usage) {
        return {VerificationOutcome::Kind::X509ReadingFailure, StatusCode::Good,
                std::move(usage).error()};
    }
    if (!*usage) {
        return rejected(StatusCode::Badcertificateinvalid);
    }
    // All required bits must be set and further ones do no harm: usage 0b1111 masks to 0b1011 and
    // passes, while 0b0011 stays 0b0011 and is refused.
    if ((**usage & required_key_usage) != required_key_usage) {
        return rejected(StatusCode::Badcertificateusenotallowed);
    }
    // A match here answers without asking the store, so the store's verdict on the same
    // certificate has no say.
    if (std::ranges::find(verifier.in_memory_certificates, certificate) !=
        verifier.in_memory_certificates.end()) {
        return outcome(VerificationOutcome::Kind::Trusted);
    }
    return store_decision(verifier.store, certificate);
}

}  // namespace

// Works without a server and its episodes, so repeated calls tell the same findings again each
// time.
VerificationOutcome verify_certificate(const CertificateVerification& verifier,
                                       const cm::Certificate& certificate) {
    return verify(verifier, certificate, nullptr);
}

StatusCode verification_status(const VerificationOutcome& outcome) noexcept {
    switch (outcome.kind) {
        case VerificationOutcome::Kind::Trusted:
            return StatusCode::Good;
        case VerificationOutcome::Kind::Untrusted:
            return StatusCode::Badcertificateuntrusted;
        case VerificationOutcome::Kind::Rejected:
            return outcome.status;
        case VerificationOutcome::Kind::X509ReadingFailure:
            return StatusCode::Badcertificateinvalid;
        // Leaves the switch for the internal error below: a store that cannot answer must not let
        // a certificate through.
        case VerificationOutcome::Kind::CertificateStoreFailure:
            break;
    }
    return StatusCode::Badinternalerror;
}

// Gives the first URI among the alternative names: for a DNS name, URI a and URI b it returns a.
// Unreadable names, absent names and names without a URI all give nullopt, so the caller cannot
// tell these apart.
std::optional<std::string> certificate_uri(const cm::Certificate& certificate) {
    auto names = cm::subject_alternative_names(cm::certificate_x509(certificate));
    if (!names || !*names) {
        return std::nullopt;
    }
    const auto uri = std::ranges::find(**names, cm::GeneralNameType::Uri, &cm::GeneralName::type);
    if (uri == (*names)->end()) {
        return std::nullopt;
    }
    return uri->value;
}

namespace detail {

namespace {

// What each slot's context holds: a share of the one verifier, and of the
// server's episodes if it has them.
struct SlotShare {
    std::shared_ptr<CertificateVerification> verifier;
    // May be null; tell_finding then logs each finding as it comes.
    std::shared_ptr<LineEpisodes> episodes;
};

// The first certificate of the bytes the library hands over.
std::optional<cm::Certificate> read_certificate(const UA_ByteString& bytes) {
    // A peer may send its issuers after its own certificate; only the first one is kept, so the
    // rest have no influence on the verdict.
    auto chain = cm::parse_certificates({bytes.data, bytes.length});
    if (!chain) {
        return std::nullopt;
    }
    return cm::first_certificate(std::move(*chain));
}

// The server's own certificates are checked through the secure channel's
// slot at start-up. A certificate without an application URI is a valid
// server certificate here, and the builder has already refused one whose URI
// differs from the configured one.
UA_StatusCode accept_own_application_uri(const UA_CertificateVerification* /*slot*/,
                                         const UA_ByteString* /*certificate*/,
                                         const UA_String* /*application_uri*/) noexcept {
    return UA_STATUSCODE_GOOD;
}

void clear_slot(UA_CertificateVerification& slot) {
    if (slot.clear != nullptr) {
        slot.clear(&slot);
    }
}

// Overwrites the slot's context without freeing it, so the slot must have been cleared before.
// Each slot gets a SlotShare of its own because each is cleared separately; the copies point to
// the same verifier, which lives until the last one is gone.
void install_share(UA_CertificateVerification& slot, const SlotShare& share,
                   decltype(UA_CertificateVerification::verifyApplicationURI) uri_check) {
    slot.context = std::make_unique<SlotShare>(share).release();
    slot.verifyCertificate = verify_client_certificate;
    slot.verifyApplicationURI = uri_check;
    slot.getExpirationDate = nullptr;
    slot.getSubjectName = nullptr;
    slot.clear = clear_certificate_verification;
}

}  // namespace

// Clears both slots before filling them, as the old contexts would otherwise be lost. Without a
// verification both slots accept every certificate.
void install_certificate_verification(UA_ServerConfig& config,
                                      std::optional<CertificateVerification> verification,
                                      std::shared_ptr<LineEpisodes> episodes) {
    clear_slot(config.secureChannelPKI);
    clear_slot(config.sessionPKI);
    if (!verification) {
        UA_CertificateVerification_AcceptAll(&config.secureChannelPKI);
        UA_CertificateVerification_AcceptAll(&config.sessionPKI);
        return;
    }
    const SlotShare share{std::make_shared<CertificateVerification>(std::move(*verification)),
                          std::move(episodes)};
    install_share(config.secureChannelPKI, share, accept_own_application_uri);
    install_share(config.sessionPKI, share, verify_application_uri);
}

// Gives a borrowed pointer that holds until the slots are cleared or filled anew. Looking at one
// slot is enough, since both share the verifier, and a change made through the pointer affects
// both.
CertificateVerification* installed_verification(const UA_ServerConfig& config) noexcept {
    const UA_CertificateVerification& slot = config.secureChannelPKI;
    // The context may be cast only when the callback is this file's own: a slot filled by
    // AcceptAll or another plugin does not hold a SlotShare.
    if (slot.verifyCertificate != verify_client_certificate || slot.context == nullptr) {
        return nullptr;
    }
    return static_cast<const SlotShare*>(slot.context)->verifier.get();
}

UA_StatusCode verify_client_certificate(const UA_CertificateVerification* slot,
                                        const UA_ByteString* certificate) noexcept {
    // The context is null once the slot has been cleared, since clearing leaves the callbacks in
    // place; such a call is answered with an error.
    if (slot == nullptr || slot->context == nullptr || certificate == nullptr) {
        return UA_STATUSCODE_BADINTERNALERROR;
    }
    try {
        const std::optional<cm::Certificate> presented = read_certificate(*certificate);
        if (!presented) {
            return UA_STATUSCODE_BADCERTIFICATEINVALID;
        }
        const auto& share = *static_cast<const SlotShare*>(slot->context);
        return static_cast<UA_StatusCode>(
            verification_status(verify(*share.verifier, *presented, share.episodes.get())));
    } catch (...) {
        // Nothing may unwind through the library; an allocation failure
        // trusts nothing.
        return UA_STATUSCODE_BADINTERNALERROR;
    }
}

// Compares the whole URI exactly, without normalising: "urn:host:app" does not match
// "urn:Host:app". A certificate without a URI is refused as invalid, not as a mismatch. The slot's
// context is not needed.
UA_StatusCode verify_application_uri(const UA_CertificateVerification* /*slot*/,
                                     const UA_ByteString* certificate,
                                     const UA_String* application_uri) noexcept {
    if (certificate == nullptr || application_uri == nullptr) {
        return UA_STATUSCODE_BADINTERNALERROR;
    }
    try {
        const std::optional<cm::Certificate> presented = read_certificate(*certificate);
        if (!presented) {
            return UA_STATUSCODE_BADCERTIFICATEINVALID;
        }
        const std::optional<std::string> uri = certificate_uri(*presented);
        if (!uri) {
            return UA_STATUSCODE_BADCERTIFICATEINVALID;
        }
        return *uri == view_of(*application_uri) ? UA_STATUSCODE_GOOD
                                                 : UA_STATUSCODE_BADCERTIFICATEURIINVALID;
    } catch (...) {
        return UA_STATUSCODE_BADINTERNALERROR;
    }
}

// Takes back the ownership that install_share released into the slot. The context is set to null,
// so a second clear does nothing instead of freeing twice.
void clear_certificate_verification(UA_CertificateVerification* slot) noexcept {
    if (slot == nullptr || slot->context == nullptr) {
        return;
    }
    const std::unique_ptr<SlotShare> share(static_cast<SlotShare*>(slot->context));
    slot->context = nullptr;
}

}  // namespace detail

}  // namespace opcua_binding
