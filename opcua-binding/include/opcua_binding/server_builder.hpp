#pragma once

// Turns the choices for one OPC UA server (TCP port, security policies and
// modes, certificate, client-certificate verification, anonymous access,
// application description, build information) into a configured library
// server and starts it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_common/result.hpp"
#include "opcua_binding/certificate.hpp"
#include "opcua_binding/certificate_verification.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/security.hpp"
#include "opcua_binding/server.hpp"

namespace opcua_binding {

struct BuildInfo {
    std::string product_uri;
    std::string manufacturer_name;
    std::string product_name;
    std::string software_version;
    std::string build_number;

    friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

// The server's certificate: given with its key (DER), or self-signed, created
// while the server is built.
class ServerCertificate {
  public:
    struct Given {
        dvk_certificate_manager::Certificate certificate;
        dvk_certificate_manager::PrivateKey private_key;
    };
    struct SelfSigned {
        CertificateRequest request;
    };

    [[nodiscard]] static ServerCertificate given(dvk_certificate_manager::Certificate certificate,
                                                 dvk_certificate_manager::PrivateKey private_key) {
        return ServerCertificate(Given{std::move(certificate), std::move(private_key)});
    }
    [[nodiscard]] static ServerCertificate self_signed(CertificateRequest request) {
        return ServerCertificate(SelfSigned{std::move(request)});
    }

    [[nodiscard]] const std::variant<Given, SelfSigned>& choice() const noexcept { return choice_; }
    [[nodiscard]] std::variant<Given, SelfSigned>& choice() noexcept { return choice_; }

  private:
    explicit ServerCertificate(std::variant<Given, SelfSigned> choice)
        : choice_(std::move(choice)) {}
    std::variant<Given, SelfSigned> choice_;
};

// For `Given` the first URI entry of the certificate's subject alternative
// names, for `SelfSigned` the request's application URI.
[[nodiscard]] std::optional<std::string> certificate_application_uri(
    const ServerCertificate& certificate);

namespace detail {
struct ServerBuilderAccess;
}

// Used once: each setter takes the builder and gives it back (a failing one
// releases it, and with it the library server); `build` consumes it.
class ServerBuilder {
  public:
    ServerBuilder(ServerBuilder&&) noexcept;
    ServerBuilder& operator=(ServerBuilder&&) noexcept;
    ServerBuilder(const ServerBuilder&) = delete;
    ServerBuilder& operator=(const ServerBuilder&) = delete;
    ~ServerBuilder();

    // A library server with the basic configuration, whose log reaches the
    // program's log with the source "server".
    [[nodiscard]] static dvk_common::Result<ServerBuilder, ServerBuilderError> create(
        std::uint16_t port);

    // `InconsistentApplicationUri` when the certificate has another URI.
    [[nodiscard]] dvk_common::Result<ServerBuilder, ServerBuilderError> application_uri(
        std::string uri) &&;
    [[nodiscard]] ServerBuilder application_name(std::string name) &&;
    [[nodiscard]] ServerBuilder build_info(BuildInfo info) &&;
    // Adopts the certificate's application URI when none is set;
    // `InconsistentApplicationUri` when the one set differs.
    [[nodiscard]] dvk_common::Result<ServerBuilder, ServerBuilderError> certificate(
        ServerCertificate certificate) &&;
    // Without a verifier the server accepts every client certificate.
    [[nodiscard]] ServerBuilder certificate_verification(
        std::optional<CertificateVerification> verification) &&;
    [[nodiscard]] ServerBuilder security_policies(std::vector<SecurityPolicy> policies) &&;
    [[nodiscard]] ServerBuilder security_modes(std::vector<SecurityMode> modes) &&;
    [[nodiscard]] ServerBuilder allow_anonymous(bool allow) &&;

    // Configures endpoints, access control, certificate verification and
    // application description, then starts the server. Blocks while a
    // self-signed certificate (a 4096-bit key) is made.
    [[nodiscard]] dvk_common::Result<Server, Error> build() &&;

    [[nodiscard]] const std::optional<std::string>& current_application_uri() const noexcept;

  private:
    friend struct detail::ServerBuilderAccess;
    struct Fields;
    explicit ServerBuilder(std::unique_ptr<Fields> fields) noexcept;
    std::unique_ptr<Fields> fields_;
};

}  // namespace opcua_binding
