#pragma once

// The settings tree of the program: one record read once at start-up from the
// merged configuration sources (file, environment, command line) and handed
// out in sections. A setting is named by one key path in every source: the
// nesting of the YAML file, the environment variable MEVRA_OPCUA_SERVER__
// followed by the keys joined by "__", and one command-line option. Defaults
// live only in the readers below, never in a source.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_certificate_manager/store_location.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_logger/config.hpp"
#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"
#include "mevra_api/config.hpp"

namespace mevra_opcua_server {

// Name templates of the object nodes; the application core replaces their
// placeholders (%TYPE, %NAME, %ID and the %PARENT_ forms) per object.
struct BrowseNameTemplate {
    std::string text;
    friend bool operator==(const BrowseNameTemplate&, const BrowseNameTemplate&) = default;
};
struct DisplayNameTemplate {
    std::string text;
    friend bool operator==(const DisplayNameTemplate&, const DisplayNameTemplate&) = default;
};
struct NodeIdTemplate {
    std::string text;
    friend bool operator==(const NodeIdTemplate&, const NodeIdTemplate&) = default;
};

// Key `certificate` of `opcua`.
struct OpcUaCertificateSettings {
    // Absent: the server uses a self-signed certificate made in memory.
    std::optional<dvk_certificate_manager::StoreLocation> store_path;
    // SHA-1 thumbprint of the server certificate in the store.
    std::optional<std::vector<std::uint8_t>> fingerprint;
    bool accept_all_client_certificates = false;

    friend bool operator==(const OpcUaCertificateSettings&,
                           const OpcUaCertificateSettings&) = default;
};

// Section `opcua`.
struct OpcUaSettings {
    std::uint16_t port = 4840;
    bool enable_unencrypted_endpoint = false;
    std::optional<std::string> dns_name;  // absent: reverse look-up of the interfaces
    OpcUaCertificateSettings certificate;
    BrowseNameTemplate browse_name{"%TYPE"};
    DisplayNameTemplate display_name{"%NAME"};
    NodeIdTemplate node_id{"%ID"};

    // Every key absent takes its value from here.
    static OpcUaSettings default_value() { return {}; }
    friend bool operator==(const OpcUaSettings&, const OpcUaSettings&) = default;
};

// Section `mevra`; the keys of `app_server` stand directly in the section.
struct MevraSettings {
    mevra_api::MevraApiConfig app_server;
    std::uint64_t update_interval = 30;  // seconds
    bool disable_tag_inheritance = false;
    std::uint64_t tag_check_interval = 600;  // seconds

    friend bool operator==(const MevraSettings&, const MevraSettings&) = default;
};

// Section `export`.
struct FileExportSettings {
    std::filesystem::path path;
    bool enable = false;

    friend bool operator==(const FileExportSettings&, const FileExportSettings&) = default;
};

struct Settings {
    OpcUaSettings opcua;
    dvk_logger::Config logging;
    MevraSettings mevra;
    FileExportSettings export_;  // key `export`

    // The example configuration that print-config-file-example prints; also
    // the settings of the error mode when loading failed.
    static Settings default_value();
    friend bool operator==(const Settings&, const Settings&) = default;
};

// The log folder of the example configuration.
inline constexpr std::string_view kExampleLogDirectory = "/var/log/mevra-opcua-server";

// Reads the tree from the merged configuration. Unknown keys are ignored at
// every level; `mevra` is required, and inside it `address` (reported first)
// and `api_key`. Wrong values are named by key path and kind, never by value.
dvk_yaml::Result<Settings> read_settings(const dvk_yaml::Node& root);
dvk_yaml::Result<OpcUaSettings> read_opcua_settings(const dvk_yaml::Node& node);
dvk_yaml::Result<OpcUaCertificateSettings> read_certificate_settings(const dvk_yaml::Node& node);
dvk_yaml::Result<MevraSettings> read_mevra_settings(const dvk_yaml::Node& node);
dvk_yaml::Result<FileExportSettings> read_export_settings(const dvk_yaml::Node& node);

// Hexadecimal digits (either case) to bytes, the first digit the high half:
// "Odd number of digits", or "Invalid character 'z' at position 0".
dvk_common::Result<std::vector<std::uint8_t>, std::string> deserialize_fingerprint(
    std::string_view text);
// Lower-case hexadecimal, two digits per byte.
std::string serialize_fingerprint(const std::vector<std::uint8_t>& bytes);

// The tree as one YAML mapping: opcua, logging, mevra, export. Fails for an
// export path or log directory that is not valid UTF-8.
dvk_yaml::Result<dvk_yaml::Node> serialize_settings(const Settings& settings);
// The YAML text of serialize_settings.
dvk_yaml::Result<std::string> settings_to_yaml(const Settings& settings);

// The output did not take the whole example (a full disk, a closed pipe).
struct ExampleNotWritten {};
inline std::string to_string(const ExampleNotWritten& /*error*/) {
    return "Failed to write the example configuration";
}

// Writes the text of Settings::default_value() and one line end to `out` and
// flushes it. Fails with the YAML writer's error when the text cannot be made
// (nothing is written then), or with ExampleNotWritten when `out` does not
// take it.
dvk_common::Result<void, dvk_common::Cause> print_config_file_example(std::ostream& out);

// Settings { opcua: OpcUaSettings { ... }, ... }; the API key as "******".
std::string to_debug_string(const Settings& settings);
std::string to_debug_string(const OpcUaSettings& settings);
std::string to_debug_string(const OpcUaCertificateSettings& settings);
std::string to_debug_string(const MevraSettings& settings);
std::string to_debug_string(const FileExportSettings& settings);

}  // namespace mevra_opcua_server
