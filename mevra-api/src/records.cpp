/*
 * Renders API records as text: a readable line for the version, and debug forms with field names
 * for the rest. The stream operators format the whole text first and insert it once, so a width
 * set on the stream applies to the record and not to its first field.
 */
#include "mevra_api/records.hpp"

#include <fmt/format.h>

namespace mevra_api {

// Nothing separates version and channel: "7.2" and "x" print as "7.2x".
std::string to_string(const Version& version) {
    return fmt::format("Mevra Application Server Version: {}, Mevra Version: {}{}",
                       version.application_server_version, version.mevra_version,
                       version.mevra_release_channel);
}

// Arguments match the placeholders by position, so a new counter must go in at the same place in
// both lists. Doubled braces print as single ones.
std::string to_debug_string(const SensorStatusSummary& s) {
    return fmt::format(
        "SensorStatusSummary {{ total: {}, down: {}, down_acknowledged: {}, down_partial: {}, "
        "collecting: {}, none: {}, paused_by_dependency: {}, paused_by_license: {}, "
        "paused_by_parent: {}, paused_by_schedule: {}, paused_by_user: {}, "
        "paused_by_user_until: {}, probe_disconnected: {}, unknown: {}, unusual: {}, up: {}, "
        "warning: {} }}",
        s.total, s.down, s.down_acknowledged, s.down_partial, s.collecting, s.none,
        s.paused_by_dependency, s.paused_by_license, s.paused_by_parent, s.paused_by_schedule,
        s.paused_by_user, s.paused_by_user_until, s.probe_disconnected, s.unknown, s.unusual, s.up,
        s.warning);
}

std::ostream& operator<<(std::ostream& out, const ReferencedObject& object) {
    return out << fmt::format(
               "ReferencedObject {{ id: \"{}\", type: {}, name: \"{}\", href: \"{}\" }}", object.id,
               kind_name(object.type), object.name, object.href);
}

std::ostream& operator<<(std::ostream& out, const NewChannelRaw& channel) {
    return out << fmt::format("NewChannelRaw {{ id: \"{}\", name: \"{}\" }}", channel.id,
                              channel.name);
}

}  // namespace mevra_api
