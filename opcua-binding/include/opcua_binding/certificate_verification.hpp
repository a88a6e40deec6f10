#pragma once

// The server's verifier of the certificates that clients present: trust comes
// from a list held in memory (the program's own internal clients) and from the
// trusted bucket of a certificate store; an unknown certificate is filed into
// the store's rejected bucket, from which an operator moves it to trust it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_common/error.hpp"
#include "opcua_binding/status_code.hpp"

namespace opcua_binding {

struct CertificateVerification {
    // Trusted certificates held in memory; changed while the server runs, under
    // the server's lock (see `add_in_memory_client_certificate`).
    std::vector<dvk_certificate_manager::Certificate> in_memory_certificates;
    dvk_certificate_manager::CertificateStore store;
};

// The decision on one certificate.
struct VerificationOutcome {
    enum class Kind : std::uint8_t {
        Trusted,
        Untrusted,
        Rejected,                 // with `status`
        X509ReadingFailure,       // the KeyUsage extension cannot be read; `cause`
        CertificateStoreFailure,  // `cause`: the CertificateManagerError
    };
    Kind kind = Kind::Untrusted;
    StatusCode status = StatusCode::Good;
    dvk_common::Cause cause;
};

// Structure, validity period (bounds included), key usage (digitalSignature,
// nonRepudiation and dataEncipherment), the in-memory list, then the store's
// trust decision; an unknown certificate is added to the rejected bucket.
// Logs the structure findings (warnings at INFO, errors at WARN) and nothing
// else. Reads and writes the store synchronously.
[[nodiscard]] VerificationOutcome verify_certificate(
    const CertificateVerification& verifier,
    const dvk_certificate_manager::Certificate& certificate);

// The status the library gets for an outcome: Good, BadCertificateUntrusted,
// the rejection's code, BadCertificateInvalid, BadInternalError.
[[nodiscard]] StatusCode verification_status(const VerificationOutcome& outcome) noexcept;

// The first URI entry of the subject alternative names; none without one or
// when the extension cannot be read.
[[nodiscard]] std::optional<std::string> certificate_uri(
    const dvk_certificate_manager::Certificate& certificate);

}  // namespace opcua_binding
