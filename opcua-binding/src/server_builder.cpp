/*
 * Collects the settings of an OPC UA server and turns them into a running one. A library server is
 * created first, with basic settings and restricted sessions; the chained setters then only store
 * values beside it, checking no more than that the application URI and the certificate agree. The
 * build step writes limits, URL, security, certificate verification and descriptions into the
 * library configuration, stopping at the first failure, and hands the server over to be started.
 * Settings that depend on each other, such as policies and modes, are therefore judged only at
 * build time.
 */
#include "opcua_binding/server_builder.hpp"

#include <fmt/format.h>
#include <open62541/plugin/accesscontrol_default.h>
#include <open62541/server_config_default.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "access_control.hpp"
#include "dvk_common/try.hpp"
#include "dvk_tracing.hpp"
#include "lib_access.hpp"
#include "lib_bytes.hpp"
#include "lib_status.hpp"
#include "line_episodes.hpp"
#include "log_bridge.hpp"
#include "server_builder_internal.hpp"
#include "server_internal.hpp"
#include "server_limits.hpp"
#include "verification_slots.hpp"

namespace opcua_binding {

namespace {

constexpr std::string_view builder_target = "opcua_binding::server::builder";

using detail::LibBytes;

struct CertificateAndKey {
    LibBytes certificate;
    LibBytes key;
};

// An empty list counts as None only, so a builder on which nothing was set ends up with the
// unencrypted setup. A list that names None twice does not count, because only a single entry is
// compared.
bool is_none_only(const std::vector<SecurityPolicy>& policies) {
    return policies.empty() || (policies.size() == 1 && policies.front() == SecurityPolicy::None);
}

bool is_none_only(const std::vector<SecurityMode>& modes) {
    return modes.empty() || (modes.size() == 1 && modes.front() == SecurityMode::None);
}

// The library's enum reserves 0 for an invalid mode, so each value shifts by one: None goes from 0
// to 1, Sign from 1 to 2 and SignAndEncrypt from 2 to 3. Reordering SecurityMode would break this
// as well as the name table.
UA_MessageSecurityMode library_mode(SecurityMode mode) {
    return static_cast<UA_MessageSecurityMode>(static_cast<int>(mode) + 1);
}

dvk_common::Result<void, ServerBuilderError> add_security_policy(
    UA_ServerConfig& config, const CertificateAndKey& credentials, SecurityPolicy policy) {
    const UA_ByteString* certificate = credentials.certificate.get();
    const UA_ByteString* key = credentials.key.get();
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    switch (policy) {
        case SecurityPolicy::None:
            // The None policy takes no private key, as it neither signs nor decrypts anything.
            status = UA_ServerConfig_addSecurityPolicyNone(&config, certificate);
            break;
        case SecurityPolicy::Basic128Rsa15:
            status = UA_ServerConfig_addSecurityPolicyBasic128Rsa15(&config, certificate, key);
            break;
        case SecurityPolicy::Basic256:
            status = UA_ServerConfig_addSecurityPolicyBasic256(&config, certificate, key);
            break;
        case SecurityPolicy::Basic256Sha256:
            status = UA_ServerConfig_addSecurityPolicyBasic256Sha256(&config, certificate, key);
            break;
        case SecurityPolicy::Aes128Sha256RsaOaep:
            status =
                UA_ServerConfig_addSecurityPolicyAes128Sha256RsaOaep(&config, certificate, key);
            break;
    }
    return detail::checked_with_context<ServerBuilderError>(
               status, "add security policy " + to_string(policy))
        .transform([policy] {
            DVK_DEBUG(builder_target, "Added security policy", {"policy", policy});
        });
}

// The library finds the policy of an endpoint by its URI among those already added, so
// add_security_policy must have run for this policy first.
dvk_common::Result<void, ServerBuilderError> add_endpoint(UA_ServerConfig& config,
                                                          SecurityPolicy policy,
                                                          SecurityMode mode) {
    const UaString uri = security_policy_uri(policy);
    return detail::checked_with_context<ServerBuilderError>(
               UA_ServerConfig_addEndpoint(&config, detail::raw(uri), library_mode(mode)),
               fmt::format("add endpoint {}-{}", to_string(policy), to_string(mode)))
        .transform([policy, mode] {
            DVK_INFO(builder_target, "Added endpoint", {"policy", policy}, {"mode", mode});
        });
}

// Anonymous (when allowed) and X.509 user tokens; no user names but the
// own clients' (own_clients.hpp); no node management and only the allowed
// methods for any session.
dvk_common::Result<void, ServerBuilderError> init_access_control(UA_ServerConfig& config,
                                                                 SecurityPolicy policy,
                                                                 bool anonymous) {
    const UaString uri = security_policy_uri(policy);
    // The zero count and null pointer mean that the library gets no user name logins. This call
    // sets up the access control anew, so the restrictions that create() put on the earlier one
    // have to be applied again afterwards.
    return detail::checked_with_context<ServerBuilderError>(
               UA_AccessControl_default(&config, anonymous, &detail::raw(uri), 0, nullptr),
               "AccessControl init")
        .transform([&config] { detail::restrict_sessions(config.accessControl); });
}

// The one URL the server listens on: every interface, the builder's port.
dvk_common::Result<void, ServerBuilderError> configure_tcp(UA_ServerConfig& config,
                                                           std::uint16_t port) {
    // Frees the URLs that the basic configuration brought along. Pointer and size are reset
    // together, and the size becomes 1 only once the copy has succeeded, so a failure leaves an
    // empty list and no pointer to freed memory.
    UA_Array_delete(config.serverUrls, config.serverUrlsSize, &UA_TYPES[UA_TYPES_STRING]);
    config.serverUrls = nullptr;
    config.serverUrlsSize = 0;
    const std::string url = fmt::format("opc.tcp://:{}", port);
    // Only borrows the characters of `url`, so it must not be cleared. The array copy below makes
    // the configuration's own string before `url` goes away.
    const UA_String shallow = UA_STRING(const_cast<char*>(url.c_str()));
    return detail::checked_with_context<ServerBuilderError>(
               UA_Array_copy(&shallow, 1, reinterpret_cast<void**>(&config.serverUrls),
                             &UA_TYPES[UA_TYPES_STRING]),
               "Configuring TCP layer")
        .transform([&config] { config.serverUrlsSize = 1; });
}

dvk_common::Result<UaString, ServerBuilderError> lib_text(const std::string& text) {
    return ua_string_from_str(text).transform_error(detail::parsing_string<ServerBuilderError>);
}

// Moves a made library string into a configuration field.
void replace(UA_String& field, UaString value) {
    UA_String_clear(&field);
    field = detail::raw(value);
    // Leaves the field as the one owner of the buffer; otherwise it could be freed twice.
    detail::raw(value) = UA_STRING_NULL;
}

}  // namespace

// Gives the application URI that the certificate carries or will carry: read from a given
// certificate, or taken from the request for a self-signed one that does not exist yet. With no
// value, the callers have nothing to compare and accept the certificate.
std::optional<std::string> certificate_application_uri(const ServerCertificate& certificate) {
    return std::visit(
        [](const auto& choice) -> std::optional<std::string> {
            if constexpr (std::is_same_v<std::decay_t<decltype(choice)>,
                                         ServerCertificate::Given>) {
                return certificate_uri(choice.certificate);
            } else {
                return choice.request.application_uri;
            }
        },
        certificate.choice());
}

// The settings gathered so far, next to the library server they are meant for. They reach its
// configuration only in build(), which moves `server` out at the end; a builder dropped before
// that deletes the server with this struct.
struct ServerBuilder::Fields {
    detail::LibServer server;
    std::uint16_t port = 0;
    std::vector<SecurityPolicy> security_policies;
    std::vector<SecurityMode> security_modes;
    std::optional<std::string> application_name;
    std::optional<std::string> application_uri;
    std::optional<BuildInfo> build_info;
    std::optional<ServerCertificate> certificate;
    std::optional<CertificateVerification> certificate_verification;
    bool allow_anonymous = false;

    dvk_common::Result<CertificateAndKey, ServerBuilderError> prepare_server_certificate();
    dvk_common::Result<void, ServerBuilderError> configure_security(UA_ServerConfig& config);
    dvk_common::Result<void, ServerBuilderError> describe(UA_ServerConfig& config);
};

// Hands out the certificate and key as library byte strings, from the given bytes or from a
// self-signed pair created at this moment. It empties `certificate`, so it works once: a second
// call would report that there is no certificate.
dvk_common::Result<CertificateAndKey, ServerBuilderError>
ServerBuilder::Fields::prepare_server_certificate() {
    if (!certificate) {
        return dvk_common::unexpected(
            ServerBuilderError::requested_secure_endpoints_without_certs());
    }
    // The builder's copies are released (zeroed) here, whatever happens.
    const ServerCertificate chosen = *std::exchange(certificate, std::nullopt);
    if (const auto* given = std::get_if<ServerCertificate::Given>(&chosen.choice())) {
        return CertificateAndKey{LibBytes(given->certificate.bytes()),
                                 LibBytes(given->private_key.bytes())};
    }
    auto created = create_self_signed_certificate(
        std::get<ServerCertificate::SelfSigned>(chosen.choice()).request, SystemHostLookup{});
    if (!created) {
        return dvk_common::unexpected(ServerBuilderError::cert_error(std::move(created).error()));
    }
    return CertificateAndKey{LibBytes(created->certificate), LibBytes(created->private_key)};
}

// Sets up policies, then access control, then endpoints. The order matters because access control
// and endpoints refer to policies by URI.
dvk_common::Result<void, ServerBuilderError> ServerBuilder::Fields::configure_security(
    UA_ServerConfig& config) {
    // The fully unencrypted case: anonymous users are admitted whatever `allow_anonymous` says,
    // since this setup has no certificate to offer, and a certificate that was set is not looked
    // at.
    if (is_none_only(security_policies) && is_none_only(security_modes)) {
        return detail::checked_with_context<ServerBuilderError>(
                   UA_ServerConfig_addSecurityPolicyNone(&config, nullptr), "add policy None")
            .and_then([&] { return init_access_control(config, SecurityPolicy::None, true); })
            .and_then(
                [&] { return add_endpoint(config, SecurityPolicy::None, SecurityMode::None); });
    }
    // Comes before the two checks below, so a missing certificate is reported first.
    // Basic256Sha256 with no modes and no certificate, for example, fails for the certificate and
    // not for the missing mode.
    DVK_TRY_ASSIGN(const auto credentials, prepare_server_certificate());
    if (is_none_only(security_policies)) {
        return dvk_common::unexpected(ServerBuilderError::requested_secure_mode_but_no_policy());
    }
    if (is_none_only(security_modes)) {
        return dvk_common::unexpected(ServerBuilderError::requested_secure_policy_but_no_mode());
    }
    const bool none_listed =
        std::ranges::find(security_policies, SecurityPolicy::None) != security_policies.end();
    if (!none_listed) {
        // Discovery needs the None policy; sessions over it stay refused,
        // since no unencrypted endpoint was asked for.
        DVK_TRY(add_security_policy(config, credentials, SecurityPolicy::None));
        config.securityPolicyNoneDiscoveryOnly = true;
    }
    for (const SecurityPolicy policy : security_policies) {
        DVK_TRY(add_security_policy(config, credentials, policy));
    }
    // The enum's order decides what counts as highest: of None, Basic256 and Basic256Sha256 it
    // picks the last. The list cannot be empty here, which std::ranges::max requires, because an
    // empty one was turned away above.
    const SecurityPolicy highest = std::ranges::max(security_policies);
    DVK_TRY(init_access_control(config, highest, allow_anonymous));
    // Pairs each policy with the modes that make sense for it. Policies None and Basic256Sha256
    // with modes None, Sign and SignAndEncrypt give three endpoints: None-None,
    // Basic256Sha256-Sign and Basic256Sha256-SignAndEncrypt. A listed None policy gets its
    // endpoint even when the modes leave None out, while a None mode without the None policy adds
    // nothing.
    for (const SecurityPolicy policy : security_policies) {
        if (policy == SecurityPolicy::None) {
            DVK_TRY(add_endpoint(config, policy, SecurityMode::None));
            continue;
        }
        for (const SecurityMode mode : security_modes) {
            if (mode == SecurityMode::None) {
                continue;
            }
            DVK_TRY(add_endpoint(config, policy, mode));
        }
    }
    return {};
}

// Overwrites only what was set on the builder; for the rest the values already in the
// configuration stay.
dvk_common::Result<void, ServerBuilderError> ServerBuilder::Fields::describe(
    UA_ServerConfig& config) {
    UA_ApplicationDescription& description = config.applicationDescription;
    if (application_name) {
        auto name = localized_text_new(*application_name);
        if (!name) {
            return dvk_common::unexpected(
                detail::parsing_string<ServerBuilderError>(std::move(name).error()));
        }
        UA_LocalizedText_clear(&description.applicationName);
        // The field was just cleared, so the swap gives it the new text and leaves `name` holding
        // an empty one.
        std::swap(description.applicationName, detail::raw(*name));
    }
    if (application_uri) {
        DVK_TRY_ASSIGN(auto uri, lib_text(*application_uri));
        replace(description.applicationUri, std::move(uri));
    }
    if (!build_info) {
        return {};
    }
    const std::array<std::pair<const std::string*, UA_String*>, 5> fields = {{
        {&build_info->product_uri, &config.buildInfo.productUri},
        {&build_info->manufacturer_name, &config.buildInfo.manufacturerName},
        {&build_info->product_name, &config.buildInfo.productName},
        {&build_info->software_version, &config.buildInfo.softwareVersion},
        {&build_info->build_number, &config.buildInfo.buildNumber},
    }};
    // All the texts are converted before the first is stored, so one that cannot be converted
    // leaves the build information as it was and not half replaced.
    std::vector<UaString> texts;
    for (const auto& [text, field] : fields) {
        DVK_TRY_ASSIGN(auto made, lib_text(*text));
        texts.push_back(std::move(made));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        replace(*fields.at(i).second, std::move(texts.at(i)));
    }
    // The product URI appears in two places of the configuration. It is copied and not shared,
    // because each place frees its own string.
    UA_String_clear(&description.productUri);
    return detail::checked_with_context<ServerBuilderError>(
        UA_String_copy(&config.buildInfo.productUri, &description.productUri), "copy product URI");
}

ServerBuilder::ServerBuilder(std::unique_ptr<Fields> fields) noexcept
    : fields_(std::move(fields)) {}
ServerBuilder::ServerBuilder(ServerBuilder&&) noexcept = default;
ServerBuilder& ServerBuilder::operator=(ServerBuilder&&) noexcept = default;
ServerBuilder::~ServerBuilder() = default;

dvk_common::Result<ServerBuilder, ServerBuilderError> ServerBuilder::create(std::uint16_t port) {
    UA_ServerConfig config{};
    // Ownership of the logger passes to the configuration, which is why the failure path below
    // cleans the configuration and does not free the logger itself.
    config.logging = detail::create_logger(detail::server_log_callback).release();
    if (auto basics = detail::checked_with_context<ServerBuilderError>(
            UA_ServerConfig_setBasics(&config), "Setup basic server config");
        !basics) {
        UA_ServerConfig_clean(&config);
        return dvk_common::unexpected(std::move(basics).error());
    }
    // The library moves the contents of `config` into the new server. From here on the local
    // variable must not be used, and changes go through UA_Server_getConfig.
    detail::LibServer server(UA_Server_newWithConfig(&config));
    if (!server) {
        return dvk_common::unexpected(ServerBuilderError::no_server());
    }
    // Instances made from a type keep no HasModellingRule reference of their
    // own: OPC UA does not ask for it on instances, and an alarm condition has
    // 30 children, each of which would keep one (about 1.9 KB a condition).
    // Namespace 0 is built by now and keeps its references.
    UA_Server_getConfig(server.get())->modellingRulesOnInstances = false;
    // The basics install the library's access control, which admits all;
    // sessions get the gateway's restrictions from the first moment on.
    detail::restrict_sessions(UA_Server_getConfig(server.get())->accessControl);
    auto fields = std::make_unique<Fields>();
    fields->server = std::move(server);
    fields->port = port;
    return ServerBuilder(std::move(fields));
}

// Fails when a certificate set earlier names another URI. certificate() makes the same check from
// its side, so the two setters can be called in either order.
dvk_common::Result<ServerBuilder, ServerBuilderError> ServerBuilder::application_uri(
    std::string uri) && {
    if (fields_->certificate) {
        if (const auto own = certificate_application_uri(*fields_->certificate);
            own && *own != uri) {
            return dvk_common::unexpected(ServerBuilderError::inconsistent_application_uri());
        }
    }
    fields_->application_uri = std::move(uri);
    return std::move(*this);
}

ServerBuilder ServerBuilder::application_name(std::string name) && {
    fields_->application_name = std::move(name);
    return std::move(*this);
}

ServerBuilder ServerBuilder::build_info(BuildInfo info) && {
    fields_->build_info = std::move(info);
    return std::move(*this);
}

// Adopts the certificate's URI when none is set. After a certificate for "urn:a",
// application_uri("urn:b") fails, and so does a second certificate for "urn:b", because the
// adopted URI stays.
dvk_common::Result<ServerBuilder, ServerBuilderError> ServerBuilder::certificate(
    ServerCertificate certificate) && {
    if (auto own = certificate_application_uri(certificate)) {
        if (!fields_->application_uri) {
            fields_->application_uri = std::move(own);
        } else if (*fields_->application_uri != *own) {
            return dvk_common::unexpected(ServerBuilderError::inconsistent_application_uri());
        }
    }
    fields_->certificate = std::move(certificate);
    return std::move(*this);
}

ServerBuilder ServerBuilder::certificate_verification(
    std::optional<CertificateVerification> verification) && {
    fields_->certificate_verification = std::move(verification);
    return std::move(*this);
}

// Replaces the whole list. Whether it fits the modes is checked in build(), so the order of the
// two setters does not matter.
ServerBuilder ServerBuilder::security_policies(std::vector<SecurityPolicy> policies) && {
    fields_->security_policies = std::move(policies);
    return std::move(*this);
}

ServerBuilder ServerBuilder::security_modes(std::vector<SecurityMode> modes) && {
    fields_->security_modes = std::move(modes);
    return std::move(*this);
}

ServerBuilder ServerBuilder::allow_anonymous(bool allow) && {
    fields_->allow_anonymous = allow;
    return std::move(*this);
}

// May be a URI adopted from the certificate. The reference points into the builder's fields and
// lasts no longer than they do.
const std::optional<std::string>& ServerBuilder::current_application_uri() const noexcept {
    return fields_->application_uri;
}

dvk_common::Result<Server, Error> ServerBuilder::build() && {
    return detail::ServerBuilderAccess::build(std::move(*this), detail::start_std_thread);
}

namespace detail {

dvk_common::Result<Server, Error> ServerBuilderAccess::build(ServerBuilder builder,
                                                             const ThreadStarter& start_thread) {
    return build(std::move(builder), start_thread, server_limits);
}

// Consumes the builder. Until the server is handed to start_server, `fields` owns it, so an early
// return deletes it along with the remaining settings.
dvk_common::Result<Server, Error> ServerBuilderAccess::build(ServerBuilder builder,
                                                             const ThreadStarter& start_thread,
                                                             const ServerLimits& limits) {
    const std::unique_ptr<ServerBuilder::Fields> fields = std::move(builder.fields_);
    // Refers into the library server itself, so it stays valid while `fields->server` is only
    // configured, and must not be used once that has been moved on.
    UA_ServerConfig& config = *UA_Server_getConfig(fields->server.get());
    apply_server_limits(config, limits);
    // One object shared by the log filter and the certificate verification, so both work with the
    // same episodes; the shared pointer lets either of them keep it.
    const auto episodes = std::make_shared<LineEpisodes>(
        std::chrono::milliseconds(static_cast<std::int64_t>(limits.log_episode_quiet_ms)),
        limits.log_episodes, server_target);
    if (config.logging != nullptr) {
        tell_peer_lines_once(*config.logging, episodes);
    }
    // Each step runs only if the one before succeeded, and the first error comes back wrapped as
    // an invalid builder. Failures of the start itself are reported by start_server in their own
    // form.
    auto configured =
        configure_tcp(config, fields->port)
            .and_then([&] { return fields->configure_security(config); })
            .and_then([&] {
                install_certificate_verification(
                    config, std::exchange(fields->certificate_verification, std::nullopt),
                    episodes);
                return fields->describe(config);
            });
    if (!configured) {
        return dvk_common::unexpected(Error::invalid_server_builder(std::move(configured).error()));
    }
    return start_server(std::move(fields->server), fields->port, start_thread);
}

// The pointer is only borrowed: the builder keeps ownership, and build() takes the server away
// from it.
UA_Server* ServerBuilderAccess::lib(ServerBuilder& builder) noexcept {
    return builder.fields_->server.get();
}

}  // namespace detail

}  // namespace opcua_binding
