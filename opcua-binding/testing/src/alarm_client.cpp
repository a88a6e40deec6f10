/*
 * Puts sensors with alarm conditions on a test server and plays the client that receives,
 * refreshes and acknowledges them. Events come in through Publish requests and are decoded into
 * plain copies, whose event id and condition name are what an acknowledgement sends back. Decoding
 * goes by position, so the subscription's item must select the event id, the event type and the
 * condition id first, in that order.
 */
#include "opcua_binding/testing/alarm_client.hpp"

#include <stdexcept>
#include <string>

#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/ns0.hpp"

namespace opcua_binding::testing {
namespace {

// Null unless the variant holds a single value of exactly this type, so a field that is empty or
// of another type is left at its default.
template <class T>
const T* scalar(const UA_Variant& field, const UA_DataType& type) {
    return UA_Variant_hasScalarType(&field, &type) ? static_cast<const T*>(field.data) : nullptr;
}

// Copies what it keeps, because the fields are valid only during the callback. With fewer than
// three fields the event stays at its defaults; a condition id that is not a string leaves the
// condition empty.
AlarmEvent decode(const UA_EventFieldList& list) {
    AlarmEvent event;
    const std::span fields(list.eventFields, list.eventFieldsSize);
    if (fields.size() < 3) {
        return event;
    }
    if (const auto* id = scalar<UA_ByteString>(fields[0], UA_TYPES[UA_TYPES_BYTESTRING])) {
        event.event_id.assign(id->data, id->data + id->length);
    }
    if (const auto* type = scalar<UA_NodeId>(fields[1], UA_TYPES[UA_TYPES_NODEID])) {
        event.type = type->identifier.numeric;
    }
    if (const auto* condition = scalar<UA_NodeId>(fields[2], UA_TYPES[UA_TYPES_NODEID]);
        condition != nullptr && condition->identifierType == UA_NODEIDTYPE_STRING) {
        event.condition.assign(reinterpret_cast<const char*>(condition->identifier.string.data),
                               condition->identifier.string.length);
    }
    return event;
}

// The status name is appended directly, so `what` brings its own separator, as in "could not be
// copied: ".
void throw_unless_good(UA_StatusCode status, std::string_view what) {
    if (status != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(std::string(what) + UA_StatusCode_name(status));
    }
}

}  // namespace

std::vector<NodeId> add_raised_sensor_alarms(Server& running, std::size_t count) {
    return add_sensor_alarms(running, count, count);
}

// Every sensor gets an alarm with a message, but only the first `raised` go active: with count 3
// and raised 1, Sensor0.Down is active and Sensor1.Down and Sensor2.Down are not. Names start at
// Sensor0 in each call, so a second call on the same server asks for ids already taken. The lock
// is held until all are made.
std::vector<NodeId> add_sensor_alarms(Server& running, std::size_t count, std::size_t raised) {
    ServerLock server = running.lock();
    std::vector<NodeId> alarms;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "Sensor" + std::to_string(i);
        const NodeId sensor = *node_id_string(1, name);
        if (!add_object_node(server, sensor, ns0_node_id(ns0::ObjectsFolder), name, name, "")) {
            throw std::runtime_error("the sensor " + name + " could not be added");
        }
        auto alarm =
            create_condition(server, *node_id_string(1, name + ".Down"), sensor,
                             ns0_node_id(ns0::OffNormalAlarmType), *qualified_name(1, "Down"));
        // Evaluated left to right: the alarm is dereferenced only if it was created, and its
        // message is set before it goes active.
        if (!alarm || !set_condition_message(server, *alarm, "sensor " + name + " is down") ||
            (i < raised && !set_condition_active(server, *alarm))) {
            throw std::runtime_error("the alarm of " + name + " could not be raised");
        }
        alarms.push_back(std::move(*alarm));
    }
    return alarms;
}

std::vector<AlarmEvent> receive_alarm_events(
    RawClient& client, const std::function<bool(const std::vector<AlarmEvent>&)>& done,
    std::chrono::seconds limit) {
    std::vector<AlarmEvent> received;
    // `done` is asked between answers, not between events, so the result can hold more events than
    // `done` needed. Events of all the session's subscriptions land in the same list.
    const bool whole = publish_until(
        client, [&] { return done(received); },
        [&](std::uint32_t /*subscription*/, const UA_EventFieldList& fields) {
            received.push_back(decode(fields));
        },
        limit);
    if (!whole) {
        throw std::runtime_error("the client did not get the events it waited for");
    }
    return received;
}

// Looks at the newest event alone: one that follows the refresh's end in the same answer makes
// this false again.
bool ends_a_refresh(const std::vector<AlarmEvent>& events) {
    return !events.empty() && events.back().type == ns0::RefreshEndEventType;
}

// Returns the status of the method itself; a failure of the Call service throws instead.
UA_StatusCode condition_refresh(RawClient& client, std::uint32_t subscription) {
    Owned<UA_CallRequest> request(UA_TYPES[UA_TYPES_CALLREQUEST]);
    request.value.methodsToCall = UA_CallMethodRequest_new();
    request.value.methodsToCallSize = 1;
    UA_CallMethodRequest& method = request.value.methodsToCall[0];
    method.objectId = UA_NODEID_NUMERIC(0, ns0::ConditionType);
    method.methodId = UA_NODEID_NUMERIC(0, ns0::ConditionType_ConditionRefresh);
    method.inputArguments = UA_Variant_new();
    method.inputArgumentsSize = 1;
    // The variant gets its own copy, since the request frees its arguments when it goes and must
    // not free a local variable.
    throw_unless_good(
        UA_Variant_setScalarCopy(method.inputArguments, &subscription, &UA_TYPES[UA_TYPES_UINT32]),
        "the subscription id could not be copied: ");
    Owned<UA_CallResponse> response(UA_TYPES[UA_TYPES_CALLRESPONSE]);
    call(client, request, response);
    if (response.value.resultsSize != 1) {
        throw std::runtime_error("ConditionRefresh was not answered");
    }
    return response.value.results[0].statusCode;
}

// Sends one Call with a method per event, so the results stand in the order of the events. An
// event is refused on its own, without a throw. The namespace is fixed at 1, where
// add_sensor_alarms puts its conditions.
std::vector<UA_StatusCode> acknowledge(RawClient& client, std::span<const AlarmEvent> events) {
    Owned<UA_CallRequest> request(UA_TYPES[UA_TYPES_CALLREQUEST]);
    request.value.methodsToCall = static_cast<UA_CallMethodRequest*>(
        UA_Array_new(events.size(), &UA_TYPES[UA_TYPES_CALLMETHODREQUEST]));
    // The new array is zeroed, so a throw halfway through the loop still leaves a request that can
    // be cleared.
    request.value.methodsToCallSize = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
        UA_CallMethodRequest& method = request.value.methodsToCall[i];
        method.objectId = UA_NODEID_STRING_ALLOC(1, events[i].condition.c_str());
        method.methodId = UA_NODEID_NUMERIC(0, ns0::AcknowledgeableConditionType_Acknowledge);
        method.inputArguments =
            static_cast<UA_Variant*>(UA_Array_new(2, &UA_TYPES[UA_TYPES_VARIANT]));
        method.inputArgumentsSize = 2;
        // Only borrows the event's bytes; the copy below is what the request owns.
        UA_ByteString id{events[i].event_id.size(),
                         const_cast<UA_Byte*>(events[i].event_id.data())};
        const UA_LocalizedText comment =
            UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>("seen"));
        throw_unless_good(UA_Variant_setScalarCopy(&method.inputArguments[0], &id,
                                                   &UA_TYPES[UA_TYPES_BYTESTRING]),
                          "the event id could not be copied: ");
        throw_unless_good(UA_Variant_setScalarCopy(&method.inputArguments[1], &comment,
                                                   &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]),
                          "the comment could not be copied: ");
    }
    Owned<UA_CallResponse> response(UA_TYPES[UA_TYPES_CALLRESPONSE]);
    call(client, request, response);
    std::vector<UA_StatusCode> results;
    for (std::size_t i = 0; i < response.value.resultsSize; ++i) {
        results.push_back(response.value.results[i].statusCode);
    }
    return results;
}

}  // namespace opcua_binding::testing
