#pragma once

// The logging start of the program, before and apart from the settings: only
// the key `logging` of the configuration sources is read, so that logging can
// report why the rest of the settings could not be loaded.

#include <optional>
#include <string_view>

#include "dvk_common/result.hpp"
#include "dvk_logger/config.hpp"
#include "dvk_logger/logger.hpp"
#include "mevra_opcua_server/settings/args.hpp"
#include "mevra_opcua_server/settings/sources.hpp"

namespace mevra_opcua_server {

// The module of the HTTP client under the API client; its own events are
// limited to errors, so that they never flood the log.
inline constexpr std::string_view kHttpLibraryTarget = "mevra_api::http";

// The configured global filter (or "trace") followed by the directive that
// limits the HTTP client library to errors.
[[nodiscard]] dvk_logger::Config with_http_library_directive(dvk_logger::Config config);

// The `logging` section of the configuration sources, with the directive
// above; the sources or the section failing give their error and no logger.
[[nodiscard]] dvk_common::Result<dvk_logger::Config, SettingsError> logging_config(
    const ClArgs& args);

// logging_config, then the process-wide logger.
[[nodiscard]] dvk_common::Result<std::optional<dvk_logger::LoggerGuard>, SettingsError>
init_logging(const ClArgs& args);

}  // namespace mevra_opcua_server
