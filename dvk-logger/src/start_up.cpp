/*
 * Logs the start-up banner in a fixed order: a dashed rule, the name and version, the system
 * details read through the probe, then the command line and the settings, the last two at debug
 * level.
 */
#include "dvk_logger/start_up.hpp"

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_tracing.hpp"
#include "process.hpp"

namespace dvk_logger {

void log_start_up(const std::function<std::string()>& settings_text, std::string_view name,
                  std::string_view version, const SystemProbe& probe) {
    using dvk_tracing::Level;
    DVK_INFO(kStartUpTarget, std::string(71, '-'));
    DVK_INFO(kStartUpTarget, "Starting up " + std::string(name) + " v" + std::string(version));
    log_system_info(probe);
    if (dvk_tracing::enabled(Level::Debug, kStartUpTarget)) {
        const auto arguments = detail::process_arguments();
        dvk_tracing::emit(Level::Debug, kStartUpTarget,
                          "With cli args: " + dvk_common::debug_list(arguments, [](const auto& a) {
                              return dvk_common::debug_quoted(a);
                          }));
    }
    // settings_text is called only when debug output is enabled, so a caller pays nothing to build
    // the text otherwise.
    if (dvk_tracing::enabled(Level::Debug, kStartUpTarget)) {
        dvk_tracing::emit(Level::Debug, kStartUpTarget, "With settings: " + settings_text());
    }
}

}  // namespace dvk_logger
