#pragma once

// The configuration of one OPC UA server: its port, security, build
// information and application identity. Its keys stand at the top level of
// every sink configuration; two sinks share a server only when their whole
// ServerConfig is equal (order and repetitions of the lists count).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dvk_certificate_manager/store_location.hpp"
#include "dvk_yaml/node.hpp"
#include "dvk_yaml/read.hpp"
#include "opcua_binding/security.hpp"
#include "opcua_binding/server_builder.hpp"

namespace vantic_sink_opcua {

inline constexpr std::uint16_t kDefaultPort = 4840;

// The server makes a self-signed certificate and key in memory when it is built.
struct CreateInMemorySelfSignedCertificate {
    friend bool operator==(const CreateInMemorySelfSignedCertificate&,
                           const CreateInMemorySelfSignedCertificate&) = default;
};

// The server's own certificate from a certificate store, by its SHA-1 thumbprint.
struct LoadFromStore {
    dvk_certificate_manager::StoreLocation path;
    std::vector<std::uint8_t> fingerprint;
    // Accept every client certificate without checking it.
    bool accept_all_client_certificates = false;

    friend bool operator==(const LoadFromStore&, const LoadFromStore&) = default;
};

// Written without a tag: null for the self-signed certificate, a mapping for the store.
using CertificateConfig = std::variant<CreateInMemorySelfSignedCertificate, LoadFromStore>;

struct SecurityConfig {
    CertificateConfig certificate;
    // An empty list stays empty here (the server builds its default endpoints for it).
    std::vector<opcua_binding::SecurityPolicy> policies;
    std::vector<opcua_binding::SecurityMode> modes;
    // An additional DNS name for the self-signed certificate.
    std::optional<std::string> dns_name;

    // Self-signed certificate, Basic256Sha256 and Aes128Sha256RsaOaep, Sign
    // and SignAndEncrypt, no DNS name.
    static SecurityConfig make_default();

    friend bool operator==(const SecurityConfig&, const SecurityConfig&) = default;
};

using BuildInfo = opcua_binding::BuildInfo;

struct ApplicationConfig {
    std::string uri;
    std::string name;

    friend bool operator==(const ApplicationConfig&, const ApplicationConfig&) = default;
};

struct ServerConfig {
    std::uint16_t port = kDefaultPort;
    SecurityConfig security = SecurityConfig::make_default();
    BuildInfo build_info;
    ApplicationConfig application_info;

    // Takes "port", "security", "build_info" and "application_info" (keys that
    // are texts) from the entries that the sink configuration reader set
    // aside; the other entries are left for that reader to refuse. An absent
    // port is 4840, an absent security the default; build_info, then
    // application_info, are required. `left`, when given, receives the
    // entries not taken.
    static dvk_yaml::Result<ServerConfig> deserialize(
        const dvk_yaml::Remaining& entries, std::optional<dvk_yaml::Remaining>* left = nullptr);

    // Appends the server keys to a mapping: port only when it is not 4840,
    // then security with all its keys, build_info and application_info.
    void serialize(dvk_yaml::Node& mapping) const;

    friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

// Lowercase hexadecimal, two digits per byte.
[[nodiscard]] std::string fingerprint_text(const std::vector<std::uint8_t>& fingerprint);

// Diagnostic texts: the record name with its fields in declaration order.
[[nodiscard]] std::string to_debug_string(const CertificateConfig& certificate);
[[nodiscard]] std::string to_debug_string(const SecurityConfig& security);
[[nodiscard]] std::string to_debug_string(const BuildInfo& info);
[[nodiscard]] std::string to_debug_string(const ApplicationConfig& application);
[[nodiscard]] std::string to_debug_string(const ServerConfig& config);

}  // namespace vantic_sink_opcua
