#include "mevra_opcua_server/server_status.hpp"

#include <utility>
#include <variant>

#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_common/try.hpp"
#include "dvk_tracing.hpp"
#include "vantic_sink_opcua/server_build.hpp"

namespace mevra_opcua_server {
namespace {

namespace cm = dvk_certificate_manager;
using opcua_binding::SecurityMode;
using opcua_binding::SecurityPolicy;
using vantic_sink_opcua::OpcUaSinkError;
using vantic_sink_opcua::ServerConfig;

constexpr std::string_view kServerStatusTarget = "mevra_opcua_server::server_status";

template <class T>
using SinkResult = dvk_common::Result<T, OpcUaSinkError>;

OpcUaSinkError store_failure(cm::CertificateManagerError error) {
    return OpcUaSinkError::failed_to_interact_with_certificate_store(std::move(error));
}

// The thumbprint of the own bucket's first certificate; a bucket without one
// gets a new certificate and key for `config` first.
SinkResult<cm::Thumbprint> own_certificate_thumbprint(const cm::StoreLocation& location,
                                                      const ServerConfig& config) {
    DVK_TRY_ASSIGN(const auto store,
                   cm::CertificateStore::open(location).transform_error(store_failure));
    DVK_TRY_ASSIGN(const auto bucket, cm::open_own_bucket(store).transform_error(store_failure));
    DVK_TRY_ASSIGN(
        const auto found,
        cm::find_certificate(bucket, cm::CertificateQuery::any()).transform_error(store_failure));
    if (found) {
        return cm::certificate_thumbprint(*found);
    }
    DVK_TRY_ASSIGN(const auto created, vantic_sink_opcua::create_server_certificate(config));
    DVK_TRY(cm::add_certificate(bucket, created.certificate, &created.private_key)
                .transform_error(store_failure));
    return cm::certificate_thumbprint(created.certificate);
}

}  // namespace

SinkResult<ServerConfig> application_description(const OpcUaSettings& settings) {
    std::vector<SecurityPolicy> policies;
    std::vector<SecurityMode> modes;
    if (settings.enable_unencrypted_endpoint) {
        policies.push_back(SecurityPolicy::None);
        modes.push_back(SecurityMode::None);
    }
    policies.insert(policies.end(),
                    {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep});
    modes.insert(modes.end(), {SecurityMode::Sign, SecurityMode::SignAndEncrypt});

    auto security = vantic_sink_opcua::SecurityConfig::make_default();
    security.policies = std::move(policies);
    security.modes = std::move(modes);
    security.dns_name = settings.dns_name;

    ServerConfig config{
        settings.port,
        std::move(security),
        vantic_sink_opcua::BuildInfo{std::string(kProductUri), std::string(kManufacturerName),
                                     std::string(kProductName), std::string(kSoftwareVersion),
                                     std::string(kBuildNumber)},
        vantic_sink_opcua::ApplicationConfig{std::string(kApplicationUri),
                                             std::string(kApplicationName)},
    };

    const auto& certificate = settings.certificate;
    if (!certificate.store_path) {
        return config;
    }
    std::vector<std::uint8_t> fingerprint;
    if (certificate.fingerprint) {
        fingerprint = *certificate.fingerprint;
    } else {
        DVK_TRY_ASSIGN(const auto thumbprint,
                       own_certificate_thumbprint(*certificate.store_path, config));
        fingerprint.assign(thumbprint.begin(), thumbprint.end());
    }
    config.security.certificate =
        vantic_sink_opcua::LoadFromStore{*certificate.store_path, std::move(fingerprint),
                                         certificate.accept_all_client_certificates};
    return config;
}

OpcUaSettings with_resolved_certificate(OpcUaSettings settings, const ServerConfig& config) {
    const auto* store = std::get_if<vantic_sink_opcua::LoadFromStore>(&config.security.certificate);
    if (store != nullptr && settings.certificate.store_path && !settings.certificate.fingerprint) {
        settings.certificate.fingerprint = store->fingerprint;
    }
    return settings;
}

void warn_if_every_client_accepted(const OpcUaSettings& settings) {
    if (settings.certificate.store_path && !settings.certificate.accept_all_client_certificates) {
        return;
    }
    DVK_WARN(kServerStatusTarget,
             "The OPC UA server accepts every client certificate and anonymous users: any client "
             "can read data and acknowledge alarms. Configure a certificate store without "
             "accept_all_client_certificates to admit only trusted clients");
}

}  // namespace mevra_opcua_server
