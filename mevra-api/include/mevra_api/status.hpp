#pragma once

// The status and the kind that the Mevra server states for every monitored
// object, as texts inside its JSON records.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/result.hpp"

namespace mevra_api {

// The numeric value of a status is its index (0 to 22); the sources publish it,
// so the order of the values must never change.
enum class ObjectStatus : std::uint64_t {
    None,
    Unknown,
    Collecting,
    Up,
    Warning,
    Down,
    DownAcknowledged,
    DownPartial,
    Unusual,
    ProbeDisconnected,
    PausedByUser,
    PausedByDependency,
    PausedBySchedule,
    PausedByLicense,
    PausedByUserUntil,
    PausedByParent,
    SummedInfoDown,
    SummedInfoDownAcknowledge,
    SummedInfoWarning,
    SummedInfoUnusual,
    SummedInfoPaused,
    SummedInfoUp,
    SummedInfoUnknown,
};

inline constexpr std::size_t kObjectStatusCount = 23;

enum class ObjectKind : std::uint8_t { Root, Probe, Device, Group, Sensor, Channel };

// A text that names no value: the message names the text and lists every
// accepted text.
struct UnrecognisedName {
    std::string text;
    std::vector<std::string_view> expected;

    friend bool operator==(const UnrecognisedName&, const UnrecognisedName&) = default;
};
std::string to_string(const UnrecognisedName& error);

// Exact, case-sensitive comparison with the 23 wire names.
dvk_common::Result<ObjectStatus, UnrecognisedName> status_from_name(std::string_view text);
std::string_view status_name(ObjectStatus status) noexcept;
constexpr std::uint64_t status_value(ObjectStatus status) noexcept {
    return static_cast<std::uint64_t>(status);
}

// Exact, case-sensitive comparison with the 25 accepted kind texts.
dvk_common::Result<ObjectKind, UnrecognisedName> kind_from_name(std::string_view text);
// The kind's name as written in code: "Root", "Probe", ...
std::string_view kind_name(ObjectKind kind) noexcept;
std::string kind_type_name(ObjectKind kind);

inline std::string to_string(ObjectStatus status) {
    return std::string(status_name(status));
}
inline std::string to_string(ObjectKind kind) {
    return std::string(kind_name(kind));
}
std::ostream& operator<<(std::ostream& out, ObjectStatus status);
std::ostream& operator<<(std::ostream& out, ObjectKind kind);

}  // namespace mevra_api
