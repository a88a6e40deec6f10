#include "opcua_binding/alarm_condition.hpp"

#include <open62541/server.h>

#include <utility>

#include "dvk_common/try.hpp"
#include "lib_access.hpp"
#include "lib_status.hpp"
#include "opcua_binding/ns0.hpp"
#include "server_internal.hpp"

namespace opcua_binding {

namespace {

constexpr UA_Byte subscribe_to_events = 1;

using detail::checked;
using detail::parsing_string;

dvk_common::Result<QualifiedName, Error> field_name(std::string_view name) {
    return qualified_name_ns0(name).transform_error(parsing_string<Error>);
}

// The child of `start` along the browse names, in namespace 0.
dvk_common::Result<NodeId, Error> field_node(ServerLock& server, const NodeId& start,
                                             std::initializer_list<std::string_view> path) {
    NodeId node = start;
    for (const std::string_view step : path) {
        DVK_TRY_ASSIGN(auto name, field_name(step));
        DVK_TRY_ASSIGN(node, find_child_by_browse_name(server, std::move(node), std::move(name))
                                 .transform_error(&Error::bad_or_uncertain_sc));
    }
    return node;
}

// The library's hooks on state Ids and Severity copy the write's source time
// stamp into the condition's "Time"; a write without one would set it to
// 1601-01-01. So these fields are written with the current time.
dvk_common::Result<void, Error> write_now(ServerLock& server, const NodeId& node,
                                          const Variant& value) {
    UA_DataValue data;
    UA_DataValue_init(&data);
    data.value = detail::raw(value);
    data.hasValue = true;
    data.sourceTimestamp = UA_DateTime_now();
    data.hasSourceTimestamp = true;
    return checked(UA_Server_writeDataValue(detail::lib(server), detail::raw(node), data));
}

// Whether the write would leave "ActiveState" as it is. The library's hook
// does nothing for such a write but loses the node ids it has copied (a
// leak on every reset of an inactive condition), so it is not made.
dvk_common::Result<bool, Error> keeps_active_state(ServerLock& server, std::string_view variable,
                                                   const NodeId& id, bool state) {
    if (variable != "ActiveState") {
        return false;
    }
    Variant current;
    return checked(UA_Server_readValue(detail::lib(server), detail::raw(id), &detail::raw(current)))
        .and_then([&] {
            return variant_to_bool(std::move(current)).transform_error(Error::variant_conversion);
        })
        .transform([state](bool active) { return active == state; });
}

// Drops the types' back references to the condition and to every field the
// library made for it, at any depth (objects and variables in the
// condition's namespace; the type's methods are only referred to): 32 of
// them, about 1.5 KB a condition.
void drop_field_type_back_references(UA_Server* lib, const UA_NodeId& node, const UA_NodeId& type) {
    detail::drop_type_back_reference(lib, node, type);
    UA_BrowseDescription description;
    UA_BrowseDescription_init(&description);
    description.nodeId = node;
    description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_AGGREGATES);
    description.includeSubtypes = true;
    description.nodeClassMask = UA_NODECLASS_OBJECT | UA_NODECLASS_VARIABLE;
    description.resultMask = UA_BROWSERESULTMASK_TYPEDEFINITION;
    UA_BrowseResult fields = UA_Server_browse(lib, 0, &description);
    const UA_NodeId property_type = UA_NODEID_NUMERIC(0, UA_NS0ID_PROPERTYTYPE);
    for (std::size_t i = 0; i < fields.referencesSize; ++i) {
        const UA_ReferenceDescription& field = fields.references[i];
        if (field.nodeId.nodeId.namespaceIndex != node.namespaceIndex) {
            continue;
        }
        // A property has no fields of its own: no browse for it.
        if (UA_NodeId_equal(&field.typeDefinition.nodeId, &property_type)) {
            detail::drop_type_back_reference(lib, field.nodeId.nodeId, property_type);
        } else {
            drop_field_type_back_references(lib, field.nodeId.nodeId, field.typeDefinition.nodeId);
        }
    }
    UA_BrowseResult_clear(&fields);
}

dvk_common::Result<void, Error> set_time_now(ServerLock& server, const NodeId& condition) {
    return set_condition_field(server, condition, "Time", variant_from_date_time(date_time_now()));
}

// The library sets no "Time" when a client acknowledges, so the event of
// the acknowledgement would carry the time of the activation. It calls this
// on entering AckedState, before that event, with its lock released.
UA_StatusCode time_the_acknowledgement(UA_Server* server, const UA_NodeId* condition) noexcept {
    UA_DateTime now = UA_DateTime_now();
    UA_Variant value;
    UA_Variant_setScalar(&value, &now, &UA_TYPES[UA_TYPES_DATETIME]);
    UA_QualifiedName time;
    time.namespaceIndex = 0;
    time.name = UA_STRING_STATIC("Time");
    return UA_Server_setConditionField(server, *condition, &value, time);
}

dvk_common::Result<bool, Error> is_enabled(ServerLock& server, const NodeId& condition) {
    return field_node(server, condition, {"EnabledState", "Id"}).and_then([&](const NodeId& id) {
        Variant current;
        return checked(
                   UA_Server_readValue(detail::lib(server), detail::raw(id), &detail::raw(current)))
            .and_then([&] {
                return variant_to_bool(std::move(current))
                    .transform_error(Error::variant_conversion);
            });
    });
}

// The library takes an activation of a retained condition only, and clears
// "Retain" when a client disables the condition without setting it again on
// enabling: an enabled condition is retained before it is raised.
dvk_common::Result<void, Error> retain_if_enabled(ServerLock& server, const NodeId& condition) {
    return is_enabled(server, condition).and_then([&](bool enabled) {
        if (!enabled) {
            return dvk_common::Result<void, Error>{};
        }
        return set_condition_field(server, condition, "Retain", variant_from_bool(true));
    });
}

}  // namespace

dvk_common::Result<void, Error> set_condition_field(ServerLock& server, const NodeId& condition,
                                                    std::string_view field, Variant value) {
    return field_name(field).and_then([&](const QualifiedName& name) {
        return checked(UA_Server_setConditionField(detail::lib(server), detail::raw(condition),
                                                   &detail::raw(value), detail::raw(name)));
    });
}

dvk_common::Result<void, Error> set_condition_two_state_id(ServerLock& server,
                                                           const NodeId& condition,
                                                           std::string_view variable, bool state) {
    return field_node(server, condition, {variable, "Id"}).and_then([&](const NodeId& id) {
        return keeps_active_state(server, variable, id, state)
            .and_then([&](bool unchanged) -> dvk_common::Result<void, Error> {
                if (unchanged) {
                    return {};
                }
                return write_now(server, id, variant_from_bool(state));
            });
    });
}

dvk_common::Result<NodeId, Error> create_condition(ServerLock& server, NodeId requested,
                                                   const NodeId& source,
                                                   const NodeId& condition_type,
                                                   const QualifiedName& name) {
    UA_Server* lib = detail::lib(server);
    DVK_TRY(checked(UA_Server_writeEventNotifier(lib, detail::raw(source), subscribe_to_events)));
    NodeId created = ns0_node_id(0);
    const UA_StatusCode creation = UA_Server_createCondition(
        lib, detail::raw(requested), detail::raw(condition_type), detail::raw(name),
        detail::raw(source), UA_NODEID_NUMERIC(0, ns0::HasComponent), &detail::raw(created));
    DVK_TRY(checked(creation));
    drop_field_type_back_references(lib, detail::raw(created), detail::raw(condition_type));
    DVK_TRY(checked(UA_Server_setConditionTwoStateVariableCallback(
        lib, detail::raw(created), detail::raw(source), false, &time_the_acknowledgement,
        UA_ENTERING_ACKEDSTATE)));
    return set_condition_two_state_id(server, created, "EnabledState", true).transform([&] {
        return std::move(created);
    });
}

dvk_common::Result<void, Error> reset_condition(ServerLock& server, const NodeId& condition) {
    return set_time_now(server, condition)
        .and_then([&] {
            return set_condition_field(server, condition, "Comment",
                                       variant_from_localized_text(default_locale()));
        })
        .and_then(
            [&] { return set_condition_two_state_id(server, condition, "ActiveState", false); })
        .and_then(
            [&] { return set_condition_two_state_id(server, condition, "AckedState", false); })
        .and_then([&] {
            return set_condition_field(server, condition, "Retain", variant_from_bool(false));
        });
}

dvk_common::Result<void, Error> set_condition_active(ServerLock& server, const NodeId& condition) {
    return retain_if_enabled(server, condition)
        .and_then([&] { return set_time_now(server, condition); })
        .and_then(
            [&] { return set_condition_two_state_id(server, condition, "ActiveState", true); });
}

dvk_common::Result<void, Error> set_condition_acknowledged(ServerLock& server,
                                                           const NodeId& condition) {
    return set_time_now(server, condition).and_then([&] {
        return set_condition_two_state_id(server, condition, "AckedState", true);
    });
}

dvk_common::Result<void, Error> set_condition_message(ServerLock& server, const NodeId& condition,
                                                      std::string_view message) {
    auto text = localized_text_new(message);
    if (!text) {
        return dvk_common::unexpected(parsing_string(std::move(text).error()));
    }
    return set_condition_field(server, condition, "Message", variant_from_localized_text(*text));
}

dvk_common::Result<void, Error> set_condition_severity(ServerLock& server, const NodeId& condition,
                                                       std::uint16_t severity) {
    return field_node(server, condition, {"Severity"}).and_then([&](const NodeId& node) {
        return write_now(server, node, variant_from_uint16(severity));
    });
}

dvk_common::Result<void, Error> trigger_condition_event(ServerLock& server,
                                                        const NodeId& condition) {
    DVK_TRY_ASSIGN(const auto property, field_node(server, condition, {"SourceNode"}));
    Variant value;
    DVK_TRY(checked(
        UA_Server_readValue(detail::lib(server), detail::raw(property), &detail::raw(value))));
    auto source = variant_to_node_id(std::move(value));
    if (!source) {
        return dvk_common::unexpected(Error::variant_conversion(std::move(source).error()));
    }
    return checked(UA_Server_triggerConditionEvent(detail::lib(server), detail::raw(condition),
                                                   detail::raw(*source), nullptr));
}

}  // namespace opcua_binding
