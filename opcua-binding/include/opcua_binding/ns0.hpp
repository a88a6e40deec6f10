#pragma once

// The well-known nodes of namespace 0 by name, so that no code or test spells
// a bare number: `ns0_node_id(ns0::ObjectsFolder)`. The numbers are the
// standard's; the library's own list is checked against them when the binding
// is built.

#include <cstdint>

namespace opcua_binding::ns0 {

// Objects.
inline constexpr std::uint32_t ObjectsFolder = 85;
inline constexpr std::uint32_t Server = 2253;

// Reference types.
inline constexpr std::uint32_t Organizes = 35;
inline constexpr std::uint32_t HasEventSource = 36;
inline constexpr std::uint32_t HasComponent = 47;

// Object, variable and data types.
inline constexpr std::uint32_t BaseDataType = 24;
inline constexpr std::uint32_t BaseObjectType = 58;
inline constexpr std::uint32_t BaseDataVariableType = 63;

// Event types.
inline constexpr std::uint32_t BaseEventType = 2041;
inline constexpr std::uint32_t OffNormalAlarmType = 10637;

}  // namespace opcua_binding::ns0
