#pragma once

// Self-signed application-instance certificates, made by the library's
// certificate generator, with a DNS name found for the host when none is given.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dvk_certificate_manager/secure_bytes.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/strings.hpp"

namespace opcua_binding {

// What a self-signed certificate is made from.
struct CertificateRequest {
    std::string country;                             // subject "C="
    std::string organization;                        // subject "O="
    std::string common_name;                         // subject "CN=": the application name
    std::string application_uri;                     // subjectAltName "URI:"
    std::optional<std::string> organizational_unit;  // subject "OU=", when present
    std::optional<std::string> dns_name;             // subjectAltName "DNS:"; found when absent
    std::optional<std::uint16_t> port;               // for the reverse look-up; 4840 when absent
};

// Certificate and private key, both DER, in buffers that are overwritten with
// zeros before their memory is released.
struct SelfSignedCertificate {
    dvk_certificate_manager::SecureBytes certificate;
    dvk_certificate_manager::SecureBytes private_key;
};

// One address of one network interface of the host.
struct InterfaceAddress {
    std::string interface_name;
    asio::ip::address address;
};

// Where the host's DNS name comes from: its interfaces, the reverse look-up of
// an address and its host name.
class HostLookup {
  public:
    HostLookup() = default;
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;
    HostLookup(HostLookup&&) = delete;
    HostLookup& operator=(HostLookup&&) = delete;
    virtual ~HostLookup() = default;

    // The interfaces' addresses in the order the system lists them.
    [[nodiscard]] virtual dvk_common::Result<std::vector<InterfaceAddress>, IoError> interfaces()
        const = 0;
    // The host part of the reverse look-up of the address with the port (no flags).
    [[nodiscard]] virtual dvk_common::Result<std::string, LookupError> reverse_lookup(
        const asio::ip::address& address, std::uint16_t port) const = 0;
    // The host's own name, when it can be read.
    [[nodiscard]] virtual std::optional<std::string> host_name() const = 0;
};

// The operating system's interfaces, name service and host name.
class SystemHostLookup final : public HostLookup {
  public:
    [[nodiscard]] dvk_common::Result<std::vector<InterfaceAddress>, IoError> interfaces()
        const override;
    [[nodiscard]] dvk_common::Result<std::string, LookupError> reverse_lookup(
        const asio::ip::address& address, std::uint16_t port) const override;
    [[nodiscard]] std::optional<std::string> host_name() const override;
};

// "C=", "O=", "CN=" and, when present, "OU=" entries.
[[nodiscard]] dvk_common::Result<std::vector<UaString>, CertificateCreationError>
create_certificate_subject(const CertificateRequest& request);

// "DNS:" and "URI:" entries. Without a `dns_name` the first interface address
// that is neither loopback nor link-local is looked up in reverse; a failure is
// logged and the host name (or "localhost") taken instead.
[[nodiscard]] dvk_common::Result<std::vector<UaString>, CertificateCreationError>
create_certificate_subject_alt_names(const CertificateRequest& request, const HostLookup& host);

// Creates a 4096-bit RSA key and a certificate valid for 365 days. Blocks the
// calling thread (name look-up, key generation): call it from a blocking
// context, or use `create_self_signed_certificate_async`.
[[nodiscard]] dvk_common::Result<SelfSignedCertificate, CertificateCreationError>
create_self_signed_certificate(const CertificateRequest& request, const HostLookup& host);

// The same on the runtime's pool for blocking work, off its worker threads.
[[nodiscard]] dvk_runtime::Task<dvk_common::Result<SelfSignedCertificate, CertificateCreationError>>
create_self_signed_certificate_async(
    CertificateRequest request,
    std::shared_ptr<const HostLookup> host = std::make_shared<SystemHostLookup>());

}  // namespace opcua_binding
