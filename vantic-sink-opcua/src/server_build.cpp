/*
 * Turns a server configuration into a configured builder and then into an OPC UA server. The
 * builder passes from step to step by move, and the first failure ends the chain as an
 * OpcUaSinkError. The certificate comes either from a certificate store or from a self-signed
 * request, and only the store case can bring verification of client certificates with it. A
 * separate path creates a self-signed certificate with its key and hands both to the caller in
 * parsed form. The configuration is only read, and no state is shared between calls.
 */
#include "vantic_sink_opcua/server_build.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/certificate_store.hpp"

namespace vantic_sink_opcua {

namespace {

namespace cm = dvk_certificate_manager;
using opcua_binding::SecurityMode;
using opcua_binding::SecurityPolicy;

// An empty list means "not configured", not "none allowed". A list with entries replaces the
// defaults completely, so naming one policy offers just that one.
std::vector<SecurityPolicy> policies_or_default(const std::vector<SecurityPolicy>& policies) {
    if (policies.empty()) {
        return {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep};
    }
    return policies;
}

// Follows the same rule as the policies. Both defaults sign the messages, so a mode without
// signing is offered only when the configuration lists it.
std::vector<SecurityMode> modes_or_default(const std::vector<SecurityMode>& modes) {
    if (modes.empty()) {
        return {SecurityMode::Sign, SecurityMode::SignAndEncrypt};
    }
    return modes;
}

// Opens the store anew on each call: load_from_store needs it just for its lookup, while
// client_verification gives its own away to the server.
dvk_common::Result<cm::CertificateStore, OpcUaSinkError> open_store(const LoadFromStore& store) {
    return cm::CertificateStore::open(store.path)
        .transform_error(OpcUaSinkError::failed_to_interact_with_certificate_store);
}

dvk_common::Result<opcua_binding::ServerCertificate, OpcUaSinkError> load_from_store(
    const LoadFromStore& store) {
    // The opened store is a temporary that ends with this statement; only the bucket is used from
    // here on.
    auto bucket = open_store(store).and_then([](const cm::CertificateStore& opened) {
        return cm::open_own_bucket(opened).transform_error(
            OpcUaSinkError::failed_to_interact_with_certificate_store);
    });
    if (!bucket) {
        return dvk_common::unexpected(std::move(bucket).error());
    }
    // One query serves both lookups, so certificate and key are sought by the same thumbprint.
    const auto query = cm::CertificateQuery::thumbprint(store.fingerprint);
    auto certificate = cm::find_certificate(*bucket, query);
    // The lookup answers in two layers: a failed result means the store could not be searched, an
    // empty optional means that the search found nothing. Each gets an error of its own, and the
    // key below is treated the same way.
    if (!certificate) {
        return dvk_common::unexpected(
            OpcUaSinkError::failed_to_interact_with_certificate_store(certificate.error()));
    }
    if (!*certificate) {
        return dvk_common::unexpected(
            OpcUaSinkError::certificate_not_found(fingerprint_text(store.fingerprint)));
    }
    // The certificate's bytes are zeroed when it is released on the paths below.
    auto key = cm::find_private_key(*bucket, query);
    if (!key) {
        return dvk_common::unexpected(
            OpcUaSinkError::failed_to_interact_with_certificate_store(key.error()));
    }
    // A certificate without its private key can't serve as the server's own, so this ends the
    // loading although the certificate was found.
    if (!*key) {
        return dvk_common::unexpected(
            OpcUaSinkError::private_key_not_available(fingerprint_text(store.fingerprint)));
    }
    // The first dereference opens the result, the second the optional; both were checked above.
    return opcua_binding::ServerCertificate::given(std::move(**certificate), std::move(**key));
}

// Only a store certificate without accept-all checks client certificates:
// against a store of its own, kept open by the server.
dvk_common::Result<std::optional<opcua_binding::CertificateVerification>, OpcUaSinkError>
client_verification(const ServerConfig& config) {
    // An empty optional is a success and means that no verification is set up: either the
    // certificate is self-signed or the store entry accepts all clients.
    const auto* store = std::get_if<LoadFromStore>(&config.security.certificate);
    if (store == nullptr || store->accept_all_client_certificates) {
        return std::optional<opcua_binding::CertificateVerification>();
    }
    return open_store(*store).transform([](cm::CertificateStore opened) {
        return std::optional<opcua_binding::CertificateVerification>(
            opcua_binding::CertificateVerification{{}, std::move(opened)});
    });
}

}  // namespace

// Adds the fixed country, organisation and unit to the caller's values. The initialisers go by
// position, so their order has to follow that of CertificateRequest; swapping two strings would
// still compile.
opcua_binding::CertificateRequest certificate_subject_defaults(
    std::string application_name, std::string application_uri, std::uint16_t port,
    std::optional<std::string> dns_name) {
    return opcua_binding::CertificateRequest{
        std::string(kCertificateCountry),
        std::string(kCertificateOrganization),
        std::move(application_name),
        std::move(application_uri),
        std::string(kCertificateOrganizationalUnit),
        std::move(dns_name),
        port,
    };
}

// Used both for the server's own self-signed certificate and by create_server_certificate, which
// keeps the two subjects alike.
opcua_binding::CertificateRequest self_signed_certificate_request(const ServerConfig& config) {
    return certificate_subject_defaults(config.application_info.name, config.application_info.uri,
                                        config.port, config.security.dns_name);
}

dvk_common::Result<opcua_binding::ServerCertificate, OpcUaSinkError> load_server_certificate(
    const ServerConfig& config) {
    if (const auto* store = std::get_if<LoadFromStore>(&config.security.certificate)) {
        return load_from_store(*store);
    }
    return opcua_binding::ServerCertificate::self_signed(self_signed_certificate_request(config));
}

dvk_common::Result<opcua_binding::ServerBuilder, OpcUaSinkError> configure_server(
    const ServerConfig& config) {
    // Creating the builder for the port and setting the URI can each fail; the error mapping at
    // the end of the chain covers both.
    auto builder = opcua_binding::ServerBuilder::create(config.port)
                       .and_then([&](opcua_binding::ServerBuilder made) {
                           return std::move(made).application_uri(config.application_info.uri);
                       })
                       .transform_error(OpcUaSinkError::opcua_server_config_failed);
    if (!builder) {
        return dvk_common::unexpected(std::move(builder).error());
    }
    // Loaded only after port and URI were accepted, so a configuration that fails there never
    // opens the store.
    auto certificate = load_server_certificate(config);
    if (!certificate) {
        return dvk_common::unexpected(std::move(certificate).error());
    }
    auto certified = std::move(*builder)
                         .application_name(config.application_info.name)
                         .build_info(config.build_info)
                         .certificate(std::move(*certificate))
                         .transform_error(OpcUaSinkError::opcua_server_config_failed);
    if (!certified) {
        return dvk_common::unexpected(std::move(certified).error());
    }
    // For a store certificate this opens the store a second time, so it can fail even though
    // loading the certificate went well.
    auto verification = client_verification(config);
    if (!verification) {
        return dvk_common::unexpected(std::move(verification).error());
    }
    // The remaining steps return the builder itself and not a result, so there is nothing more to
    // check. Empty policy and mode lists are replaced here, and anonymous access is switched on
    // for every configuration.
    return std::move(*certified)
        .certificate_verification(std::move(*verification))
        .security_policies(policies_or_default(config.security.policies))
        .security_modes(modes_or_default(config.security.modes))
        .allow_anonymous(true);
}

// Keeps two kinds of error apart: a refused configuration arrives from configure_server unchanged,
// a failing build is reported as an OPC UA failure.
dvk_common::Result<opcua_binding::Server, OpcUaSinkError> build_server(const ServerConfig& config) {
    return configure_server(config).and_then([](opcua_binding::ServerBuilder builder) {
        return std::move(builder).build().transform_error(OpcUaSinkError::opcua_failure);
    });
}

// Creates a new pair whatever certificate source the configuration names, and stores nothing: the
// caller owns the result.
dvk_common::Result<ServerCredentials, OpcUaSinkError> create_server_certificate(
    const ServerConfig& config) {
    auto created = opcua_binding::create_self_signed_certificate(
        self_signed_certificate_request(config), opcua_binding::SystemHostLookup{});
    if (!created) {
        return dvk_common::unexpected(
            OpcUaSinkError::opcua_certificate_creation(std::move(created).error()));
    }
    // The two DER buffers zero themselves when they are released, on every path.
    auto certificate = cm::parse_certificates(created->certificate)
                           .transform(cm::first_certificate)
                           .transform_error(OpcUaSinkError::failed_to_parse_certificate);
    if (!certificate) {
        return dvk_common::unexpected(std::move(certificate).error());
    }
    // A key that can't be parsed is reported with the same error kind as a certificate that can't.
    auto key = cm::parse_private_key(created->private_key)
                   .transform_error(OpcUaSinkError::failed_to_parse_certificate);
    if (!key) {
        return dvk_common::unexpected(std::move(key).error());
    }
    return ServerCredentials{std::move(*certificate), std::move(*key)};
}

}  // namespace vantic_sink_opcua
