#pragma once

// One ServerConfig turned into a running OPC UA server, and the server's
// application-instance certificate: from the own bucket of a certificate
// store (by SHA-1 thumbprint), or self-signed. Everything here blocks the
// calling thread (store reads, a 4096-bit key for a self-signed
// certificate, the server start): run it on the runtime's blocking pool.

#include <cstdint>
#include <optional>
#include <string>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_common/result.hpp"
#include "opcua_binding/certificate.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_builder.hpp"
#include "vantic_sink_opcua/error.hpp"
#include "vantic_sink_opcua/server_config.hpp"

namespace vantic_sink_opcua {

// The fixed parts of a self-signed certificate's subject.
inline constexpr std::string_view kCertificateCountry = "DE";
inline constexpr std::string_view kCertificateOrganization = "Dravik GmbH";
inline constexpr std::string_view kCertificateOrganizationalUnit = "Monitoring";

// The builder steps in order: application URI and name, build information,
// certificate, client-certificate verification (only for a store certificate
// without accept-all), policies and modes (defaults for empty lists),
// anonymous access, start.
[[nodiscard]] dvk_common::Result<opcua_binding::Server, OpcUaSinkError> build_server(
    const ServerConfig& config);

// The same steps up to the start: the builder `build_server` starts.
[[nodiscard]] dvk_common::Result<opcua_binding::ServerBuilder, OpcUaSinkError> configure_server(
    const ServerConfig& config);

// Self-signed: the request only, nothing is made yet. From a store: the
// certificate with its key out of the own bucket.
[[nodiscard]] dvk_common::Result<opcua_binding::ServerCertificate, OpcUaSinkError>
load_server_certificate(const ServerConfig& config);

[[nodiscard]] opcua_binding::CertificateRequest self_signed_certificate_request(
    const ServerConfig& config);

// Country, organisation and organisational unit of this build; the common
// name is the application name, the URI goes into the subject alternative names.
[[nodiscard]] opcua_binding::CertificateRequest certificate_subject_defaults(
    std::string application_name, std::string application_uri, std::uint16_t port,
    std::optional<std::string> dns_name);

struct ServerCredentials {
    dvk_certificate_manager::Certificate certificate;
    dvk_certificate_manager::PrivateKey private_key;
};

// A self-signed certificate and key made now and parsed, for a caller that
// puts them into a certificate store.
[[nodiscard]] dvk_common::Result<ServerCredentials, OpcUaSinkError> create_server_certificate(
    const ServerConfig& config);

}  // namespace vantic_sink_opcua
