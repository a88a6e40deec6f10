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
inline constexpr std::uint32_t Server_ServerDiagnostics_SubscriptionDiagnosticsArray = 2290;
inline constexpr std::uint32_t PublishSubscribe = 14443;
inline constexpr std::uint32_t PublishSubscribe_PublishedDataSets = 17371;

// Variables.
inline constexpr std::uint32_t Server_ServerStatus_CurrentTime = 2258;
inline constexpr std::uint32_t SubscriptionDiagnosticsArrayType_SubscriptionDiagnostics = 12784;

// Reference types.
inline constexpr std::uint32_t Organizes = 35;
inline constexpr std::uint32_t HasEventSource = 36;
inline constexpr std::uint32_t HasTypeDefinition = 40;
inline constexpr std::uint32_t HasComponent = 47;

// Object, variable and data types.
inline constexpr std::uint32_t BaseDataType = 24;
inline constexpr std::uint32_t BaseObjectType = 58;
inline constexpr std::uint32_t BaseDataVariableType = 63;
inline constexpr std::uint32_t SubscriptionDiagnosticsType = 2172;

// Event types.
inline constexpr std::uint32_t BaseEventType = 2041;
inline constexpr std::uint32_t ConditionType = 2782;
inline constexpr std::uint32_t OffNormalAlarmType = 10637;
inline constexpr std::uint32_t RefreshStartEventType = 2787;
inline constexpr std::uint32_t RefreshEndEventType = 2788;
inline constexpr std::uint32_t EventQueueOverflowEventType = 3035;

// Methods.
inline constexpr std::uint32_t ConditionType_Enable = 9027;
inline constexpr std::uint32_t ConditionType_Disable = 9028;
inline constexpr std::uint32_t ConditionType_AddComment = 9029;
inline constexpr std::uint32_t ConditionType_ConditionRefresh = 3875;
inline constexpr std::uint32_t ConditionType_ConditionRefresh2 = 12912;
inline constexpr std::uint32_t AcknowledgeableConditionType_Acknowledge = 9111;
inline constexpr std::uint32_t AcknowledgeableConditionType_Confirm = 9113;
inline constexpr std::uint32_t Server_GetMonitoredItems = 11492;
inline constexpr std::uint32_t Server_ResendData = 12873;
inline constexpr std::uint32_t PublishSubscribe_AddConnection = 17366;
inline constexpr std::uint32_t DataSetFolderType_AddDataSetFolder = 16994;
inline constexpr std::uint32_t DataSetFolderType_RemoveDataSetFolder = 16997;

}  // namespace opcua_binding::ns0
