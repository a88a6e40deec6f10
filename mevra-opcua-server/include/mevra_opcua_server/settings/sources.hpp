#pragma once

// Where the settings come from: the configuration file, the environment and
// the command line, merged in this order (a later source wins key by key,
// lists are replaced whole), and the loading of the settings tree from them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "dvk_certificate_manager/store_errors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_logger/config.hpp"
#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"
#include "mevra_opcua_server/settings.hpp"
#include "mevra_opcua_server/settings/args.hpp"

namespace mevra_opcua_server {

inline constexpr std::string_view kEnvPrefix = "MEVRA_OPCUA_SERVER__";

// No configuration needs more: a larger file, or a device without end, is
// refused before it is read whole.
inline constexpr std::size_t kMaxConfigFileSize = std::size_t{16} * 1024 * 1024;

// A failed file-system operation on the configuration file.
struct IoError {
    // "read metadata of", "open", "read", "read more than 16 MiB of"
    std::string operation;
    std::filesystem::path path;
    std::error_code code;

    friend bool operator==(const IoError&, const IoError&) = default;
};
// "Failed to <operation> <path>: <system message>"
std::string to_string(const IoError& error);

class SettingsError {
  public:
    enum class Kind {
        ConfigFileDoesNotExist,
        Io,
        ExtractionError,
        CertificateError,
        MissingFieldError,
    };

    static SettingsError config_file_does_not_exist(const std::filesystem::path& path);
    static SettingsError io(IoError error);
    static SettingsError extraction_error(dvk_yaml::Error error);
    static SettingsError certificate_error(
        const dvk_certificate_manager::CertificateManagerError& error);
    static SettingsError missing_field_error(std::string key);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The path, the key name, or the display text of the wrapped error.
    [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
    // Io: the I/O error; ExtractionError: the loader's error; CertificateError:
    // the wrapped error's cause; none for the other two.
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return cause_; }

    friend std::string to_string(const SettingsError& error);
    friend std::string to_debug_string(const SettingsError& error);

  private:
    SettingsError(Kind kind, std::string detail, dvk_common::Cause cause, std::string debug)
        : kind_(kind),
          detail_(std::move(detail)),
          cause_(std::move(cause)),
          debug_(std::move(debug)) {}

    Kind kind_;
    std::string detail_;
    dvk_common::Cause cause_;
    std::string debug_;  // the payload's debug text
};

// The sources in order of precedence, lowest first. A layer that cannot
// produce its tree (YAML that does not parse, command-line values that cannot
// be written) holds its error until the settings are loaded.
struct ConfigLayers {
    std::vector<dvk_yaml::Result<dvk_yaml::Node>> layers;
};

// The environment as name and value pairs, in the order the system lists them.
using Environment = std::vector<std::pair<std::string, std::string>>;
Environment process_environment();

// The file from --config, else from MEVRA_OPCUA_SERVER__CONFIG_FILE (no file
// when the variable is not set); the environment layer; the command-line
// layer. Fails with ConfigFileDoesNotExist when the named file is not found,
// with Io when it cannot be examined, opened or read, or holds more than
// kMaxConfigFileSize bytes.
dvk_common::Result<ConfigLayers, SettingsError> configuration_sources(const ClArgs& args,
                                                                      const Environment& env);
dvk_common::Result<ConfigLayers, SettingsError> configuration_sources(const ClArgs& args);

// The layers merged into one tree, or the first layer's error.
dvk_yaml::Result<dvk_yaml::Node> merged(const ConfigLayers& layers);

// Reads the settings from the merged layers. A missing key gives
// MissingFieldError and logs ERROR "Incomplete settings"; every other failure
// gives ExtractionError.
dvk_common::Result<Settings, SettingsError> load_settings(const ConfigLayers& layers);

// Only the `logging` section, for the logging start before the settings are
// loaded: ExtractionError or MissingFieldError (nothing is logged here).
dvk_common::Result<dvk_logger::Config, SettingsError> load_logging_config(
    const ConfigLayers& layers);

// The bytes of a configuration file as text: a UTF-8 mark (EF BB BF) or a
// UTF-16 mark (FF FE little endian, FE FF big endian) selects the encoding and
// is dropped, otherwise UTF-8; malformed sequences become U+FFFD.
std::string decode_config_text(std::string_view bytes);

// The environment layer: variables named MEVRA_OPCUA_SERVER__ followed by key
// names joined by "__" (prefix matched ignoring case, keys lowered), values
// read as literals (true, false, numbers, [a, b], {k=v}, "text", else text).
dvk_yaml::Node environment_layer(const Environment& env);

// One environment value as a literal.
dvk_yaml::Node parse_env_literal(std::string_view text);

}  // namespace mevra_opcua_server
