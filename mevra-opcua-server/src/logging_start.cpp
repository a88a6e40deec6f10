/*
 * Loads the logging configuration from the sources the arguments select, adds a filter directive
 * for the HTTP library and starts the logger; a settings error is passed through and the logger is
 * then not started.
 */
#include "mevra_opcua_server/logging_start.hpp"

#include <string>

namespace mevra_opcua_server {

// With no filter set the result is "trace," followed by the target and "=error"; a filter that is
// set stays in front.
dvk_logger::Config with_http_library_directive(dvk_logger::Config config) {
    std::string filter = config.global_filter.value_or("trace");
    filter += ',';
    filter += kHttpLibraryTarget;
    filter += "=error";
    config.global_filter = std::move(filter);
    return config;
}

dvk_common::Result<dvk_logger::Config, SettingsError> logging_config(const ClArgs& args) {
    return configuration_sources(args)
        .and_then([](const ConfigLayers& layers) { return load_logging_config(layers); })
        .transform(with_http_library_directive);
}

dvk_common::Result<std::optional<dvk_logger::LoggerGuard>, SettingsError> init_logging(
    const ClArgs& args) {
    return logging_config(args).transform(
        [](dvk_logger::Config config) { return dvk_logger::init(std::move(config)); });
}

}  // namespace mevra_opcua_server
