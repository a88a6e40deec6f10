#pragma once

// The start-up banner: a separator line, the program's name and version, the
// system report and, at DEBUG, the raw command line and the settings, as
// events of the target `dvk_logger::start_up`.
//
//     dvk_logger::log_start_up(settings, "mevra-opcua-server", "2.0.0");

#include <concepts>
#include <functional>
#include <string>
#include <string_view>

#include "dvk_logger/system_info.hpp"

namespace dvk_logger {

inline constexpr std::string_view kStartUpTarget = "dvk_logger::start_up";

// `settings_text` gives the settings' debug text (secrets masked); it is
// called only when the settings line can be written.
void log_start_up(const std::function<std::string()>& settings_text, std::string_view name,
                  std::string_view version, const SystemProbe& probe = system_probe());

template <class Settings>
requires requires(const Settings& settings) {
    { to_debug_string(settings) } -> std::convertible_to<std::string>;
}
void log_start_up(const Settings& settings, std::string_view name, std::string_view version) {
    log_start_up([&settings] { return std::string(to_debug_string(settings)); }, name, version);
}

}  // namespace dvk_logger
