#pragma once

// The client-certificate verification in the library's server configuration.
// The library has two verification slots: the secure channel's (the client
// certificate at OpenSecureChannel, and the server's own certificates'
// application URI at start-up) and the session's (the client's application
// URI at CreateSession, and the certificates of X.509 user tokens). Both get
// the same verifier, so that neither falls back to accepting every
// certificate; each slot's context holds a share of it, and the
// configuration's clean-up releases each share once.

#include <open62541/plugin/pki.h>
#include <open62541/server.h>

#include <memory>
#include <optional>

#include "line_episodes.hpp"
#include "opcua_binding/certificate_verification.hpp"

namespace opcua_binding::detail {

// Clears what both slots hold, then installs the verifier, or without one the
// library's accept-all verification. With `episodes`, the structure findings
// of the certificates peers present are told once per episode.
void install_certificate_verification(UA_ServerConfig& config,
                                      std::optional<CertificateVerification> verification,
                                      std::shared_ptr<LineEpisodes> episodes = nullptr);

// The verifier installed in the configuration; null while the library's
// accept-all verification is in force.
[[nodiscard]] CertificateVerification* installed_verification(
    const UA_ServerConfig& config) noexcept;

// The library's callbacks.
UA_StatusCode verify_client_certificate(const UA_CertificateVerification* slot,
                                        const UA_ByteString* certificate) noexcept;
UA_StatusCode verify_application_uri(const UA_CertificateVerification* slot,
                                     const UA_ByteString* certificate,
                                     const UA_String* application_uri) noexcept;
void clear_certificate_verification(UA_CertificateVerification* slot) noexcept;

}  // namespace opcua_binding::detail
