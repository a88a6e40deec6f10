/*
 * Translates the API's names for object statuses and kinds to enum values and back, driven by
 * constant tables. For statuses one table serves both directions, with the index as the enum
 * value. Kinds have several accepted spellings but one printed name, so reading searches a list of
 * pairs and writing indexes a second table. A text that matches nothing yields an UnrecognisedName
 * with the accepted spellings, which to_string turns into a message.
 */
#include "mevra_api/status.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace mevra_api {
namespace {

// The order must follow ObjectStatus: "UP" at index 3 stands for the status with value 3. A
// surplus name does not compile, but a missing one leaves an empty view at the end.
constexpr std::array<std::string_view, kObjectStatusCount> kStatusNames = {
    "NONE",
    "UNKNOWN",
    "COLLECTING",
    "UP",
    "WARNING",
    "DOWN",
    "DOWN_ACKNOWLEDGED",
    "DOWN_PARTIAL",
    "UNUSUAL",
    "PROBE_DISCONNECTED",
    "PAUSED_BY_USER",
    "PAUSED_BY_DEPENDENCY",
    "PAUSED_BY_SCHEDULE",
    "PAUSED_BY_LICENSE",
    "PAUSED_BY_USER_UNTIL",
    "PAUSED_BY_PARENT",
    "SUMMED_INFO_DOWN",
    "SUMMED_INFO_DOWN_ACKNOWLEDGE",  // without the final D, as the server sends it
    "SUMMED_INFO_WARNING",
    "SUMMED_INFO_UNUSUAL",
    "SUMMED_INFO_PAUSED",
    "SUMMED_INFO_UP",
    "SUMMED_INFO_UNKNOWN",
};

// In the order the error message lists them.
constexpr std::array<std::pair<std::string_view, ObjectKind>, 25> kKindTexts = {{
    {"REFERENCED_ROOT", ObjectKind::Root},
    {"ROOT", ObjectKind::Root},
    {"Root", ObjectKind::Root},
    {"PROBE", ObjectKind::Probe},
    {"Probe", ObjectKind::Probe},
    {"REFERENCED_PROBE", ObjectKind::Probe},
    {"osk.probe", ObjectKind::Probe},
    {"DEVICE", ObjectKind::Device},
    {"Device", ObjectKind::Device},
    {"REFERENCED_DEVICE", ObjectKind::Device},
    {"osk.device", ObjectKind::Device},
    {"GROUP", ObjectKind::Group},
    {"Group", ObjectKind::Group},
    {"REFERENCED_GROUP", ObjectKind::Group},
    {"group", ObjectKind::Group},
    {"osk.group", ObjectKind::Group},
    {"rootgroup", ObjectKind::Group},
    {"REFERENCED_SENSOR", ObjectKind::Sensor},
    {"SENSOR", ObjectKind::Sensor},
    {"Sensor", ObjectKind::Sensor},
    {"osk.sensor", ObjectKind::Sensor},
    {"CHANNEL", ObjectKind::Channel},
    {"Channel", ObjectKind::Channel},
    {"REFERENCED_CHANNEL", ObjectKind::Channel},
    {"osk.channel", ObjectKind::Channel},
}};

// Indexed by the value of ObjectKind, so the order must follow the enum. Each name is also listed
// in kKindTexts, which lets kind_from_name read what kind_name writes.
constexpr std::array<std::string_view, 6> kKindNames = {"Root",  "Probe",  "Device",
                                                        "Group", "Sensor", "Channel"};

}  // namespace

// For the text "X" with "A" and "B" expected, the result is: unknown variant `X`, expected one of
// `A`, `B`.
std::string to_string(const UnrecognisedName& error) {
    std::string text = "unknown variant `" + error.text + "`, expected one of ";
    for (std::size_t i = 0; i < error.expected.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        text += "`";
        text += error.expected[i];
        text += "`";
    }
    return text;
}

// The match is exact and case-sensitive: "up" is refused although "UP" is known.
dvk_common::Result<ObjectStatus, UnrecognisedName> status_from_name(std::string_view text) {
    const auto* found = std::find(kStatusNames.begin(), kStatusNames.end(), text);
    if (found == kStatusNames.end()) {
        return dvk_common::unexpected(
            UnrecognisedName{std::string(text), {kStatusNames.begin(), kStatusNames.end()}});
    }
    return static_cast<ObjectStatus>(found - kStatusNames.begin());
}

// The view refers to static text and stays valid. A value outside the table makes at() throw,
// which ends the program because the function is noexcept.
std::string_view status_name(ObjectStatus status) noexcept {
    return kStatusNames.at(static_cast<std::size_t>(status));
}

// Spellings are compared exactly, so "group" is accepted because it has its own entry, while
// "device" is not.
dvk_common::Result<ObjectKind, UnrecognisedName> kind_from_name(std::string_view text) {
    for (const auto& [accepted, kind] : kKindTexts) {
        if (accepted == text) {
            return kind;
        }
    }
    UnrecognisedName error{std::string(text), {}};
    for (const auto& entry : kKindTexts) {
        error.expected.push_back(entry.first);
    }
    return dvk_common::unexpected(std::move(error));
}

std::string_view kind_name(ObjectKind kind) noexcept {
    return kKindNames.at(static_cast<std::size_t>(kind));
}

// Drops "REFERENCED_" and joins the words in camel case: "REFERENCED_GROUP" would become "Group".
// The current kind names have neither prefix nor underscore and come out unchanged.
std::string kind_type_name(ObjectKind kind) {
    std::string name(kind_name(kind));
    constexpr std::string_view kReferenced = "REFERENCED_";
    // Each search starts at the front again, since an erasure can join the text around it into a
    // new match; every pass shortens the name, so the loop ends.
    for (auto at = name.find(kReferenced); at != std::string::npos; at = name.find(kReferenced)) {
        name.erase(at, kReferenced.size());
    }
    std::string type_name;
    bool upper_next = true;
    for (const char c : name) {
        if (c == '_') {
            upper_next = true;
            continue;
        }
        // toupper and tolower are undefined for negative values, which a plain char can hold.
        const auto byte = static_cast<unsigned char>(c);
        type_name += static_cast<char>(upper_next ? std::toupper(byte) : std::tolower(byte));
        upper_next = false;
    }
    return type_name;
}

std::ostream& operator<<(std::ostream& out, ObjectStatus status) {
    return out << status_name(status);
}
std::ostream& operator<<(std::ostream& out, ObjectKind kind) {
    return out << kind_name(kind);
}

}  // namespace mevra_api
