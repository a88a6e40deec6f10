#pragma once

// The OffNormal alarm condition a sink keeps on its main object node, driven
// by the text of one observed field: one text raises it, a second marks it
// acknowledged, any other clears it. The library reacts to some of the writes
// with its own state texts, messages and events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "dvk_common/result.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/server.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_sink_opcua/config.hpp"
#include "vantic_sink_opcua/error.hpp"
#include "vantic_sink_opcua/retry.hpp"
#include "vantic_sink_opcua/server_pool.hpp"

namespace vantic_sink_opcua {

// OffNormalAlarmType.
inline constexpr std::uint32_t kOffNormalAlarmType = 10637;

// A field reference resolved against a data description: the component as
// the description lists it, and the field's id.
struct ResolvedFieldRef {
    vantic_core_job::FqComponentId component;
    vantic_core_job::FieldId field;

    friend bool operator==(const ResolvedFieldRef&, const ResolvedFieldRef&) = default;
};

// The condition's message: a fixed text, or the text of a field of each data point.
using ConditionMessage = std::variant<std::string, ResolvedFieldRef>;

// A client's acknowledgement of a raised alarm that the observed field does
// not show yet: it travels to the monitoring server and comes back with a
// later data point, and until then the field still holds the alarm text.
struct AwaitedAcknowledgement {
    TimePoint since;           // the acknowledgement's moment, in the clock's time
    std::uint32_t points = 0;  // the data points after the first that found it, up to the grace's
};

// How long an acknowledgement is waited for: its road (the alarm source's
// publishing interval, a read of the sensor and the acknowledgement's
// request, each bounded by 5 s), and at least two update intervals, so that
// a reading taken after it arrived is seen.
inline constexpr std::chrono::seconds kAcknowledgementGrace{15};
inline constexpr std::uint32_t kAcknowledgementGracePoints = 2;

struct ManagedCondition {
    ResolvedFieldRef observed_field;
    std::string alarm_condition;
    std::string acknowledged_condition;
    ConditionMessage message;
    opcua_binding::NodeId condition_id;
    // The "Id" properties of ActiveState and AckedState, found once: the
    // condition's children stay, and finding them by browse path for every
    // data point took more time than all of the point's value writes.
    opcua_binding::NodeId active_state_id;
    opcua_binding::NodeId acked_state_id;
    // "Time", which holds a client's acknowledgement's moment once it is made.
    opcua_binding::NodeId time_id;
    // The display name of the main node, which names the monitored object in the log.
    std::string source_name;
    std::optional<AwaitedAcknowledgement> awaited_acknowledgement;
    // The observed field held the acknowledged text at the last update: an
    // acknowledgement the alarm then has is the monitoring server's own, and
    // the alarm text after it is a new alarm at once.
    bool acknowledged_by_source = false;
};

struct ResolvedAlarmFields {
    ResolvedFieldRef observed;
    std::optional<ResolvedFieldRef> message;  // for a "ref" message
};

// Nothing when the observed field, or a referenced message field, is not in
// the description.
[[nodiscard]] std::optional<ResolvedAlarmFields> resolve_alarm_fields(
    const AlarmConfig& alarm, const vantic_core_job::DataPointDescription& description);

// The condition "<main identifier>.SensorDown" (browse name 1:"SensorDown")
// on the main node, with the configured severity. A condition node left by
// an earlier sink of the same main node (a replaced job) is taken over as it
// is, so that its alarm and its acknowledgements go on.
[[nodiscard]] dvk_common::Result<ManagedCondition, OpcUaSinkError> create_managed_condition(
    const SharedServer& server, const opcua_binding::NodeId& main_node,
    std::string_view main_node_name, const vantic_core_job::DataPointDescription& description,
    const AlarmConfig& alarm);

// Updates the condition from a data point whose observed field holds a text;
// anything else leaves it alone.
[[nodiscard]] dvk_common::Result<void, OpcUaSinkError> check_condition(
    std::optional<ManagedCondition>& condition, opcua_binding::ServerLock& server,
    const vantic_core_job::DataPoint& data_point, const Clock& clock);

// Reads the active and acknowledged states and makes the writes of the first
// rule that matches. The reads and the writes share the caller's one hold of
// the lock, so that a client's action cannot fall between the decision and
// the writes it leads to. An alarm that a client acknowledged while it was
// raised is not raised again while its acknowledgement may still be on its
// way: for `kAcknowledgementGrace` from the acknowledgement's moment and
// `kAcknowledgementGracePoints` data points after the first that found it,
// whichever ends later.
[[nodiscard]] dvk_common::Result<void, OpcUaSinkError> update_condition_state(
    ManagedCondition& condition, opcua_binding::ServerLock& server, std::string_view value,
    std::string_view message, const Clock& clock);

// The Boolean value of `property` of the two-state variable `variable`
// (browse names in namespace 0) below the condition.
[[nodiscard]] dvk_common::Result<bool, opcua_binding::Error> read_condition_state_id(
    opcua_binding::ServerLock& server, const opcua_binding::NodeId& condition,
    std::string_view variable, std::string_view property);

}  // namespace vantic_sink_opcua
