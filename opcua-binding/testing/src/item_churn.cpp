/*
 * Drives an OPC UA server over real connections as a low-level test client, and measures the CPU
 * time its thread spends on making and deleting monitored items. Helpers build one request each,
 * pass it through RawClient, whose call() throws when the whole service fails, and then read what
 * they need from the response. A subscription has to exist before items are made in it, and their
 * notifications come back only through Publish requests. The cost measurement joins these parts:
 * it fills a subscription, swaps batches of items and reads the server thread's own clock around
 * each step.
 */
#include "opcua_binding/testing/item_churn.hpp"

#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <open62541/plugin/log_stdout.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <future>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client_internal.hpp"
#include "lib_access.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/strings.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "server_internal.hpp"

namespace opcua_binding::testing {
namespace {

// In milliseconds, the unit of both its uses: the sampling interval of items that should hardly
// ever be sampled, and the session timeout asked for by UnactivatedSession.
constexpr double hour_ms = 3'600'000.0;

// A server that holds many items of an unmended library takes minutes for
// the requests that fill it; the library's five seconds would cut them off.
constexpr UA_UInt32 request_limit_ms = 600'000;

// Takes messages of at most `largest_message` bytes (0: the library's
// default), in chunks of that size, and logs from `least` on.
UA_Client* quiet_client(std::uint32_t largest_message = 0, UA_LogLevel least = UA_LOGLEVEL_ERROR) {
    // The logger goes in before the defaults, which supply one only where none is set. The time
    // limit and sizes follow the defaults so that these values are the ones that stand.
    UA_ClientConfig config{};
    config.logging = UA_Log_Stdout_new(least);
    UA_ClientConfig_setDefault(&config);
    config.timeout = request_limit_ms;
    // The chunk buffer and the message limit get the same value, so a message at the limit still
    // fits into a single chunk.
    if (largest_message != 0) {
        config.localConnectionConfig.recvBufferSize = largest_message;
        config.localConnectionConfig.localMaxMessageSize = largest_message;
    }
    // The client takes over what the configuration holds, the logger included, so nothing is
    // cleared here. The caller has to delete the client.
    return UA_Client_newWithConfig(&config);
}

// The node is the server's clock, so nearly every sample finds a new value. With a queue of one
// and the oldest discarded, only the newest sample waits for publishing.
void sampled(UA_MonitoredItemCreateRequest& item, double interval_ms) {
    item.itemToMonitor.nodeId = UA_NODEID_NUMERIC(0, ns0::Server_ServerStatus_CurrentTime);
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_VALUE;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    item.requestedParameters.samplingInterval = interval_ms;
    item.requestedParameters.queueSize = 1;
    item.requestedParameters.discardOldest = true;
}

// The event item selects the events' Message.
void event(UA_MonitoredItemCreateRequest& item) {
    // Events are subscribed to through the EventNotifier attribute of a node, not its Value, and a
    // sampling interval has no part in it.
    item.itemToMonitor.nodeId = UA_NODEID_NUMERIC(0, ns0::Server);
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    item.requestedParameters.queueSize = 1;
    constexpr std::string_view message[] = {"Message"};
    // The extension object takes over the filter allocated by base_event_filter(), so the filter
    // is freed together with the request and must not be freed here.
    UA_ExtensionObject_setValue(&item.requestedParameters.filter, base_event_filter(message),
                                &UA_TYPES[UA_TYPES_EVENTFILTER]);
}

// The handle does two jobs: it is the client handle of every kind of item, and for
// SampledOwnInterval it also sets the interval. Handles have to differ across batches there, or
// two items would share an interval.
void fill(UA_MonitoredItemCreateRequest& item, ItemKind kind, std::uint32_t handle) {
    switch (kind) {
        case ItemKind::Unsampled:
            sampled(item, hour_ms);
            // Has to follow sampled(), which sets the mode to reporting. A disabled item exists on
            // the server but is neither sampled nor reported.
            item.monitoringMode = UA_MONITORINGMODE_DISABLED;
            break;
        case ItemKind::Sampled:
            sampled(item, hour_ms);
            break;
        // Handle 0 asks for 3,600,000.0 ms and handle 25 for 3,600,002.5 ms.
        case ItemKind::SampledOwnInterval:
            // Tenths of a millisecond apart: no interval divides another.
            sampled(item, hour_ms + 0.1 * static_cast<double>(handle));
            break;
        case ItemKind::SampledEverySecond:
            sampled(item, server_limits.fastest_sampling_ms);
            break;
        case ItemKind::Event:
            event(item);
            break;
        case ItemKind::EventDeepQueue:
            event(item);
            // Replaces the queue size of one that event() has set. It asks for 4,294,967,295
            // entries, which the server may revise to its own limit.
            item.requestedParameters.queueSize = std::numeric_limits<UA_UInt32>::max();
            break;
    }
    item.requestedParameters.clientHandle = handle;
}

// A copy of the ids the library's request can own (an empty one for none).
UA_UInt32* ids_array(std::span<const std::uint32_t> ids) {
    // The library's allocator is used because the request that holds the array releases it by the
    // library's rules. For no ids the library gives a marker for an empty array instead of null,
    // and the copy below does nothing.
    auto* array = static_cast<UA_UInt32*>(UA_Array_new(ids.size(), &UA_TYPES[UA_TYPES_UINT32]));
    std::copy(ids.begin(), ids.end(), array);
    return array;
}

// Works on the results of creating and of modifying items alike, as both have a statusCode. It
// stops at the first bad one and names its code after the given text; an empty list passes.
template <class Results>
void require_each_good(const Results& results, std::string_view failure) {
    for (const auto& result : results) {
        if (result.statusCode != UA_STATUSCODE_GOOD) {
            throw std::runtime_error(std::string(failure) + UA_StatusCode_name(result.statusCode));
        }
    }
}

// Takes its own copy because it sorts. For an even count it gives the upper of the two middle
// values: 4, 1, 3, 2 sorts to 1, 2, 3, 4, and index 2 holds 3. No values give 0.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

// A good service result does not mean that the subscription is gone, since the server answers for
// each id separately. call() covers the first and the loop over the results the second; either
// failure throws.
void delete_subscription(RawClient& client, std::uint32_t subscription) {
    Owned<UA_DeleteSubscriptionsRequest> request(UA_TYPES[UA_TYPES_DELETESUBSCRIPTIONSREQUEST]);
    request.value.subscriptionIds = UA_UInt32_new();
    *request.value.subscriptionIds = subscription;
    request.value.subscriptionIdsSize = 1;
    Owned<UA_DeleteSubscriptionsResponse> response(UA_TYPES[UA_TYPES_DELETESUBSCRIPTIONSRESPONSE]);
    call(client, request, response);
    for (const UA_StatusCode result :
         std::span(response.value.results, response.value.resultsSize)) {
        if (result != UA_STATUSCODE_GOOD) {
            throw std::runtime_error(std::string("the subscription was not deleted: ") +
                                     UA_StatusCode_name(result));
        }
    }
}

// Makes one select clause per name, in the given order, which is also the order of the fields in
// each event received. A dot separates the steps of a path to a nested property. The caller owns
// the filter until it hands it on.
UA_EventFilter* base_event_filter(std::span<const std::string_view> fields) {
    auto* filter = UA_EventFilter_new();
    filter->selectClauses = static_cast<UA_SimpleAttributeOperand*>(
        UA_Array_new(fields.size(), &UA_TYPES[UA_TYPES_SIMPLEATTRIBUTEOPERAND]));
    filter->selectClausesSize = fields.size();
    for (std::size_t i = 0; i < fields.size(); ++i) {
        UA_SimpleAttributeOperand& clause = filter->selectClauses[i];
        // The name stands for no property: the clause reads the NodeId attribute and keeps an
        // empty browse path, so the path code below must be skipped.
        if (fields[i] == "ConditionId") {
            // The condition node itself, as alarm clients select it.
            clause.typeDefinitionId = UA_NODEID_NUMERIC(0, ns0::ConditionType);
            clause.attributeId = UA_ATTRIBUTEID_NODEID;
            continue;
        }
        clause.typeDefinitionId = UA_NODEID_NUMERIC(0, ns0::BaseEventType);
        clause.attributeId = UA_ATTRIBUTEID_VALUE;
        std::vector<std::string> path;
        // For "EnabledState.Id" the first pass finds the dot at 12, stores "EnabledState" and
        // leaves "Id". The second finds no dot, stores all of "Id" and empties the rest, which
        // ends the loop. An empty name gives no step at all.
        for (std::string_view rest = fields[i]; !rest.empty();) {
            const std::size_t dot = rest.find('.');
            path.emplace_back(rest.substr(0, dot));
            rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
        }
        clause.browsePath = static_cast<UA_QualifiedName*>(
            UA_Array_new(path.size(), &UA_TYPES[UA_TYPES_QUALIFIEDNAME]));
        clause.browsePathSize = path.size();
        for (std::size_t step = 0; step < path.size(); ++step) {
            // Each name is copied because the strings in path end with this pass of the loop.
            // Namespace 0 is fixed, so only fields with names from the standard namespace can be
            // selected.
            clause.browsePath[step] = UA_QUALIFIEDNAME_ALLOC(0, path[step].c_str());
        }
    }
    return filter;
}

// Makes a single event item on any node and returns its id with the queue size the server settled
// on, which may differ from the one asked for. Throws if the request or the item is refused.
MadeEventItem make_event_item(RawClient& client, std::uint32_t subscription, const NodeId& node,
                              std::uint32_t queue_size, std::span<const std::string_view> fields) {
    Owned<UA_CreateMonitoredItemsRequest> request(UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSREQUEST]);
    request.value.subscriptionId = subscription;
    request.value.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    request.value.itemsToCreate = UA_MonitoredItemCreateRequest_new();
    request.value.itemsToCreateSize = 1;
    UA_MonitoredItemCreateRequest& item = request.value.itemsToCreate[0];
    // A deep copy, since the request frees its node id while the caller's node keeps its own. A
    // string identifier shared by both would be freed twice.
    if (UA_NodeId_copy(&detail::raw(node), &item.itemToMonitor.nodeId) != UA_STATUSCODE_GOOD) {
        throw std::runtime_error("the node id could not be copied");
    }
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    item.requestedParameters.queueSize = queue_size;
    item.requestedParameters.discardOldest = true;
    UA_ExtensionObject_setValue(&item.requestedParameters.filter, base_event_filter(fields),
                                &UA_TYPES[UA_TYPES_EVENTFILTER]);
    Owned<UA_CreateMonitoredItemsResponse> response(
        UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE]);
    call(client, request, response);
    const std::span results(response.value.results, response.value.resultsSize);
    require_each_good(results, "the event item was refused: ");
    // An answer without results passes the check above, so the first element is read only when
    // there is one.
    return results.empty() ? MadeEventItem{}
                           : MadeEventItem{results[0].monitoredItemId, results[0].revisedQueueSize};
}

// For callers that want to see how the server revised the queue; the item's id is dropped, so the
// item then lives until its subscription ends.
std::uint32_t create_event_item(RawClient& client, std::uint32_t subscription, const NodeId& node,
                                std::uint32_t queue_size,
                                std::span<const std::string_view> fields) {
    return make_event_item(client, subscription, node, queue_size, fields).queue_size;
}

RawClient::RawClient(std::uint16_t port) : RawClient(port, 0) {}

RawClient::RawClient(std::uint16_t port, std::uint32_t largest_message)
    : client_(quiet_client(largest_message)) {
    // When a constructor throws, the destructor does not run, so the client has to be deleted by
    // hand before the exception leaves.
    if (UA_Client_connect(client_, endpoint_url(port).c_str()) != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client_);
        throw std::runtime_error("the client could not connect");
    }
}

// The channel is signed but not encrypted. Without a token the identity stays as the configuration
// has it.
RawClient::RawClient(std::uint16_t port, const Credentials& own, SecurityPolicy policy,
                     const UserToken* token) {
    UA_ClientConfig config = encrypted_client_config(own, policy, SecurityMode::Sign);
    config.timeout = request_limit_ms;
    client_ = UA_Client_newWithConfig(&config);
    // The identity must be in the configuration before connecting, because the session is
    // activated with it. If setting it fails, no connection is tried, and the same cleanup and
    // exception serve both cases.
    if ((token != nullptr &&
         detail::set_user_identity(*UA_Client_getConfig(client_), *token) != UA_STATUSCODE_GOOD) ||
        UA_Client_connect(client_, endpoint_url(port).c_str()) != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client_);
        throw std::runtime_error("the client could not connect");
    }
}

// Returns the status where the constructors throw, so a caller can tell one refusal from another.
// A client that did not connect is deleted here and never reaches a RawClient.
dvk_common::Result<std::unique_ptr<RawClient>, UA_StatusCode> RawClient::connect(
    std::uint16_t port, const UserToken* token) {
    UA_Client* client = quiet_client();
    UA_StatusCode status = UA_STATUSCODE_GOOD;
    if (token != nullptr) {
        status = detail::set_user_identity(*UA_Client_getConfig(client), *token);
    }
    if (status == UA_STATUSCODE_GOOD) {
        status = UA_Client_connect(client, endpoint_url(port).c_str());
    }
    if (status != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client);
        return dvk_common::unexpected(status);
    }
    // From here the new object owns the connected client, and its destructor disconnects and
    // deletes it.
    return std::unique_ptr<RawClient>(new RawClient(client));
}

// Tests refuse these from several threads at once: the library's console
// logger calls tzset(), which is not safe on two threads at once.
UnactivatedSession::UnactivatedSession(std::uint16_t port)
    : client_(quiet_client(0, UA_LOGLEVEL_FATAL)) {
    const std::string url = endpoint_url(port);
    // Opens the channel alone. A normal connect would go on to create and activate a session,
    // which is just what must not happen here.
    if (UA_Client_connectSecureChannel(client_, url.c_str()) != UA_STATUSCODE_GOOD) {
        UA_Client_delete(client_);
        throw std::runtime_error("the client could not open a channel");
    }
    // CreateSession is sent by hand and no ActivateSession follows, so a session the server grants
    // stays unactivated for as long as this object and the server keep it.
    Owned<UA_CreateSessionRequest> request(UA_TYPES[UA_TYPES_CREATESESSIONREQUEST]);
    // Strings in the request are allocated copies because the request frees them when it goes out
    // of scope; a literal must not be put there directly.
    request.value.clientDescription.applicationUri = UA_STRING_ALLOC("urn:test:unactivated");
    request.value.clientDescription.applicationType = UA_APPLICATIONTYPE_CLIENT;
    request.value.endpointUrl = UA_STRING_ALLOC(url.c_str());
    request.value.requestedSessionTimeout = hour_ms;
    Owned<UA_CreateSessionResponse> response(UA_TYPES[UA_TYPES_CREATESESSIONRESPONSE]);
    __UA_Client_Service(client_, &request.value, &request.type, &response.value, &response.type);
    // A refusal is no exception here: the constructor succeeds once the channel is open, and the
    // server's answer to CreateSession is kept for the caller to look at.
    created_ = response.value.responseHeader.serviceResult;
}

UA_StatusCode open_secure_channel(std::uint16_t port) {
    // Refused on purpose, by clients of several threads at once: the
    // library's console logger, which would tell each refusal at ERROR,
    // calls tzset(), and that is not safe on two threads at once.
    UA_Client* client = quiet_client(0, UA_LOGLEVEL_FATAL);
    // The status is saved before the teardown, which runs for an opened and a refused channel
    // alike. No session is asked for at any point.
    const UA_StatusCode status = UA_Client_connectSecureChannel(client, endpoint_url(port).c_str());
    UA_Client_disconnectSecureChannel(client);
    UA_Client_delete(client);
    return status;
}

// Closes the channel without sending a CloseSession request, so the end of the session is left to
// the server.
UnactivatedSession::~UnactivatedSession() {
    UA_Client_disconnectSecureChannel(client_);
    UA_Client_delete(client_);
}

// Drops the channel without closing the session, as a client that crashed or lost its network
// would. The server is not told to delete the session or its subscriptions. The client object
// itself remains and is still deleted by the destructor.
void RawClient::vanish() {
    UA_Client_disconnectSecureChannel(client_);
}

// Unlike vanish(), this closes the session in the ordinary way before the channel goes.
RawClient::~RawClient() {
    UA_Client_disconnect(client_);
    UA_Client_delete(client_);
}

// The types must match the structures behind the untyped pointers, since the library encodes and
// decodes by them alone. Failures of the service come back as a status and do not throw.
UA_StatusCode RawClient::send(const void* request, const UA_DataType& request_type, void* response,
                              const UA_DataType& response_type) {
    __UA_Client_Service(client_, request, &request_type, response, &response_type);
    // The cast holds because every OPC UA service response begins with its response header. The
    // library also reports its own failures, such as a timeout, in this field.
    return static_cast<UA_ResponseHeader*>(response)->serviceResult;
}

// Throws only when the service as a whole fails. A request for many items can succeed while single
// items are refused, so callers who care must check the results in the response too.
void RawClient::call(const void* request, const UA_DataType& request_type, void* response,
                     const UA_DataType& response_type) {
    const UA_StatusCode result = send(request, request_type, response, response_type);
    if (result != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(std::string("a request failed: ") + UA_StatusCode_name(result));
    }
}

// Only the id is returned; the intervals and counts the server may have revised are not passed on.
std::uint32_t create_subscription(RawClient& client, std::optional<double> publishing_ms) {
    Owned<UA_CreateSubscriptionRequest> request(UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONREQUEST]);
    request.value = subscription_request({.publishing_ms = publishing_ms});
    Owned<UA_CreateSubscriptionResponse> response(UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONRESPONSE]);
    call(client, request, response);
    return response.value.subscriptionId;
}

std::string_view item_kind_name(ItemKind kind) {
    switch (kind) {
        case ItemKind::Unsampled:
            return "unsampled data item";
        case ItemKind::Sampled:
            return "sampled data item";
        case ItemKind::SampledOwnInterval:
            return "sampled, own interval";
        case ItemKind::SampledEverySecond:
            return "sampled every second";
        case ItemKind::Event:
            return "event item on Server";
        case ItemKind::EventDeepQueue:
            return "event item on Server, deepest queue";
    }
    // Reached only by a value that is none of the enumerators. Leaving out a default case lets the
    // compiler warn when a new kind has no name yet.
    return "?";
}

namespace {

// The answer to a request that makes `count` items of the kind.
void request_items(RawClient& client, std::uint32_t subscription, ItemKind kind,
                   std::uint32_t first, std::uint32_t count,
                   Owned<UA_CreateMonitoredItemsResponse>& response) {
    Owned<UA_CreateMonitoredItemsRequest> request(UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSREQUEST]);
    request.value.subscriptionId = subscription;
    request.value.timestampsToReturn = UA_TIMESTAMPSTORETURN_NEITHER;
    request.value.itemsToCreate = static_cast<UA_MonitoredItemCreateRequest*>(
        UA_Array_new(count, &UA_TYPES[UA_TYPES_MONITOREDITEMCREATEREQUEST]));
    request.value.itemsToCreateSize = count;
    // Handles run on from first: with first 100 and count 3 the items get 100, 101 and 102. The
    // next batch should start at 103 to keep them distinct.
    for (std::uint32_t i = 0; i < count; ++i) {
        fill(request.value.itemsToCreate[i], kind, first + i);
    }
    call(client, request, response);
}

}  // namespace

// Returns one code per item, in the order of the request, and does not throw for refused items. A
// failure of the whole request still throws, through request_items().
std::vector<UA_StatusCode> try_create_items(RawClient& client, std::uint32_t subscription,
                                            ItemKind kind, std::uint32_t first,
                                            std::uint32_t count) {
    Owned<UA_CreateMonitoredItemsResponse> response(
        UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE]);
    request_items(client, subscription, kind, first, count, response);
    std::vector<UA_StatusCode> codes;
    for (const auto& result : std::span(response.value.results, response.value.resultsSize)) {
        codes.push_back(result.statusCode);
    }
    return codes;
}

// Throws if any item is refused, yet items accepted in the same request stay on the server, and
// their ids are lost to the caller. The ids returned are in the order of the handles.
std::vector<std::uint32_t> create_items(RawClient& client, std::uint32_t subscription,
                                        ItemKind kind, std::uint32_t first, std::uint32_t count) {
    Owned<UA_CreateMonitoredItemsResponse> response(
        UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE]);
    request_items(client, subscription, kind, first, count, response);
    const std::span results(response.value.results, response.value.resultsSize);
    require_each_good(results, "an item was refused: ");
    std::vector<std::uint32_t> ids;
    for (const auto& result : results) {
        ids.push_back(result.monitoredItemId);
    }
    return ids;
}

void modify_items(RawClient& client, std::uint32_t subscription, std::span<const std::uint32_t> ids,
                  double sampling_ms) {
    Owned<UA_ModifyMonitoredItemsRequest> request(UA_TYPES[UA_TYPES_MODIFYMONITOREDITEMSREQUEST]);
    request.value.subscriptionId = subscription;
    request.value.timestampsToReturn = UA_TIMESTAMPSTORETURN_NEITHER;
    request.value.itemsToModify = static_cast<UA_MonitoredItemModifyRequest*>(
        UA_Array_new(ids.size(), &UA_TYPES[UA_TYPES_MONITOREDITEMMODIFYREQUEST]));
    request.value.itemsToModifySize = ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        UA_MonitoredItemModifyRequest& item = request.value.itemsToModify[i];
        item.monitoredItemId = ids[i];
        // A modification carries the full set of parameters and not only the one that changes, so
        // the queue size and the discard rule are given again with the values sampled() uses.
        item.requestedParameters.samplingInterval = sampling_ms;
        item.requestedParameters.queueSize = 1;
        item.requestedParameters.discardOldest = true;
    }
    Owned<UA_ModifyMonitoredItemsResponse> response(
        UA_TYPES[UA_TYPES_MODIFYMONITOREDITEMSRESPONSE]);
    call(client, request, response);
    require_each_good(std::span(response.value.results, response.value.resultsSize),
                      "an item was not modified: ");
}

// Throws when the request as a whole fails; the results for the single ids are not looked at.
void delete_items(RawClient& client, std::uint32_t subscription,
                  std::span<const std::uint32_t> ids) {
    Owned<UA_DeleteMonitoredItemsRequest> request(UA_TYPES[UA_TYPES_DELETEMONITOREDITEMSREQUEST]);
    request.value.subscriptionId = subscription;
    request.value.monitoredItemIds = ids_array(ids);
    request.value.monitoredItemIdsSize = ids.size();
    Owned<UA_DeleteMonitoredItemsResponse> response(
        UA_TYPES[UA_TYPES_DELETEMONITOREDITEMSRESPONSE]);
    call(client, request, response);
}

void set_sampling_mode(RawClient& client, std::uint32_t subscription,
                       std::span<const std::uint32_t> ids) {
    Owned<UA_SetMonitoringModeRequest> request(UA_TYPES[UA_TYPES_SETMONITORINGMODEREQUEST]);
    request.value.subscriptionId = subscription;
    // In this mode an item goes on sampling into its queue but reports nothing by itself. Its
    // values are published when an item linked to it by set_triggering() triggers.
    request.value.monitoringMode = UA_MONITORINGMODE_SAMPLING;
    request.value.monitoredItemIds = ids_array(ids);
    request.value.monitoredItemIdsSize = ids.size();
    Owned<UA_SetMonitoringModeResponse> response(UA_TYPES[UA_TYPES_SETMONITORINGMODERESPONSE]);
    call(client, request, response);
}

// Links to add and to drop travel in one request, and either list may be empty. Linked items are
// reported when the triggering item has something to report.
void set_triggering(RawClient& client, std::uint32_t subscription, std::uint32_t trigger,
                    std::span<const std::uint32_t> add, std::span<const std::uint32_t> drop) {
    Owned<UA_SetTriggeringRequest> request(UA_TYPES[UA_TYPES_SETTRIGGERINGREQUEST]);
    request.value.subscriptionId = subscription;
    request.value.triggeringItemId = trigger;
    request.value.linksToAdd = ids_array(add);
    request.value.linksToAddSize = add.size();
    request.value.linksToRemove = ids_array(drop);
    request.value.linksToRemoveSize = drop.size();
    Owned<UA_SetTriggeringResponse> response(UA_TYPES[UA_TYPES_SETTRIGGERINGRESPONSE]);
    call(client, request, response);
    const std::span added(response.value.addResults, response.value.addResultsSize);
    const std::span removed(response.value.removeResults, response.value.removeResultsSize);
    // The server answers the two lists separately, so both are checked, the added links first. The
    // first bad status throws, though other links of the request may have been changed.
    for (const std::span<UA_StatusCode> results : {added, removed}) {
        for (const UA_StatusCode status : results) {
            if (status != UA_STATUSCODE_GOOD) {
                throw std::runtime_error(std::string("a link was refused: ") +
                                         UA_StatusCode_name(status));
            }
        }
    }
}

void raise_events(Server& running, std::size_t count, std::string_view text) {
    auto owned = localized_text_new(text);
    auto message_name = qualified_name_ns0("Message");
    auto source_name = qualified_name_ns0("SourceName");
    // The two property names are literals without a NUL, so only the caller's text can fail here,
    // as the exception says.
    if (!owned || !message_name || !source_name) {
        throw std::runtime_error("the events' text holds a NUL");
    }
    const UA_LocalizedText& message = detail::raw(*owned);
    // Taken once and kept until the last event is raised, so all of them go in under a single
    // lock.
    ServerLock server = running.lock();
    UA_Server* lib = detail::lib(server);
    // An empty text writes nothing and counts as success. Otherwise Message gets the localized
    // text and SourceName only the string inside it, because the two properties have different
    // types.
    const auto texts_set = [&](const UA_NodeId& event) {
        return text.empty() || (UA_Server_writeObjectProperty_scalar(
                                    lib, event, detail::raw(*message_name), &message,
                                    &UA_TYPES[UA_TYPES_LOCALIZEDTEXT]) == UA_STATUSCODE_GOOD &&
                                UA_Server_writeObjectProperty_scalar(
                                    lib, event, detail::raw(*source_name), &message.text,
                                    &UA_TYPES[UA_TYPES_STRING]) == UA_STATUSCODE_GOOD);
    };
    // The order matters: the event node is created, then given its texts, then triggered from the
    // Server object, as the filters read the properties at that moment. The final true makes the
    // library delete the node afterwards, so the nodes do not pile up.
    for (std::size_t i = 0; i < count; ++i) {
        UA_NodeId event;
        if (UA_Server_createEvent(lib, UA_NODEID_NUMERIC(0, ns0::BaseEventType), &event) !=
                UA_STATUSCODE_GOOD ||
            !texts_set(event) ||
            UA_Server_triggerEvent(lib, event, UA_NODEID_NUMERIC(0, ns0::Server), nullptr, true) !=
                UA_STATUSCODE_GOOD) {
            throw std::runtime_error("an event could not be raised");
        }
    }
}

// Sends one Publish and waits for its answer. A failure is reported in result and not thrown. The
// message may belong to any subscription of the session, so callers must look at subscription.
Published publish(RawClient& client, std::optional<PublishedAcknowledgement> acknowledge,
                  const PublishedEvent& on_event) {
    Owned<UA_PublishRequest> request(UA_TYPES[UA_TYPES_PUBLISHREQUEST]);
    if (acknowledge) {
        request.value.subscriptionAcknowledgements = UA_SubscriptionAcknowledgement_new();
        request.value.subscriptionAcknowledgementsSize = 1;
        request.value.subscriptionAcknowledgements[0] = {acknowledge->subscription,
                                                         acknowledge->sequence};
    }
    Owned<UA_PublishResponse> response(UA_TYPES[UA_TYPES_PUBLISHRESPONSE]);
    Published answer;
    answer.result = client.send(&request.value, request.type, &response.value, response.type);
    const UA_PublishResponse& published = response.value;
    const UA_NotificationMessage& message = published.notificationMessage;
    answer.subscription = published.subscriptionId;
    answer.sequence = message.sequenceNumber;
    // A message without notifications is a keep-alive. A failed Publish also brings none and looks
    // the same here, so result has to be checked first.
    answer.keep_alive = message.notificationDataSize == 0;
    answer.more = published.moreNotifications;
    // Copied out, since the response and its arrays are freed when this function returns.
    answer.available.assign(
        published.availableSequenceNumbers,
        published.availableSequenceNumbers + published.availableSequenceNumbersSize);
    for (std::size_t i = 0; i < message.notificationDataSize; ++i) {
        const UA_ExtensionObject& data = message.notificationData[i];
        // One notification can carry values of many items, so its item count is added instead of
        // one per notification.
        if (data.content.decoded.type == &UA_TYPES[UA_TYPES_DATACHANGENOTIFICATION]) {
            answer.values +=
                static_cast<const UA_DataChangeNotification*>(data.content.decoded.data)
                    ->monitoredItemsSize;
            continue;
        }
        // Other kinds, such as a change of the subscription's status, are neither counted nor
        // passed on.
        if (data.content.decoded.type != &UA_TYPES[UA_TYPES_EVENTNOTIFICATIONLIST]) {
            continue;
        }
        const auto* list = static_cast<const UA_EventNotificationList*>(data.content.decoded.data);
        answer.events += list->eventsSize;
        // Events are counted even with no callback, since the empty function is tested only in the
        // loop's condition. The event passed on lives in the response, so a callback must copy
        // what it wants to keep.
        for (std::size_t e = 0; on_event && e < list->eventsSize; ++e) {
            on_event(answer.subscription, list->events[e]);
        }
    }
    return answer;
}

namespace {

Published publish_good(RawClient& client, std::optional<PublishedAcknowledgement> acknowledge,
                       const PublishedEvent& on_event) {
    Published answer = publish(client, acknowledge, on_event);
    if (answer.result != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(std::string("a Publish failed: ") +
                                 UA_StatusCode_name(answer.result));
    }
    return answer;
}

}  // namespace

// Asks done() before each Publish, so a condition already met sends nothing. The limit is checked
// only between requests: a Publish the server holds back can overrun it. Returns false on timeout
// and throws when a Publish fails.
bool publish_until(RawClient& client, const std::function<bool()>& done,
                   const PublishedEvent& on_event, std::chrono::seconds limit) {
    std::optional<PublishedAcknowledgement> acknowledge;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        // Each message is acknowledged with the following Publish, and the exchange empties the
        // slot so that it is done only once. After message 7 the next request acknowledges 7. The
        // last message before returning stays unacknowledged.
        const Published message =
            publish_good(client, std::exchange(acknowledge, std::nullopt), on_event);
        // A keep-alive delivers no message of its own, so its sequence number must not be
        // acknowledged.
        if (!message.keep_alive) {
            acknowledge = PublishedAcknowledgement{message.subscription, message.sequence};
        }
    }
    return true;
}

// Publishes until the subscription reports nothing more waiting, always at least once. Two
// messages with 1000 events and then 200, the second without more, give 1200. Nothing is
// acknowledged.
Drained drain(RawClient& client, std::uint32_t subscription) {
    Drained drained;
    for (bool more = true; more;) {
        const Published message = publish_good(client, std::nullopt, {});
        // Messages of other subscriptions are taken from the server and dropped uncounted. Their
        // flag must not end the loop, so more stays true.
        if (message.subscription != subscription) {
            continue;
        }
        drained.events += message.events;
        drained.values += message.values;
        more = message.more;
    }
    return drained;
}

std::size_t drain_events(RawClient& client, std::uint32_t subscription) {
    return drain(client, subscription).events;
}

// Returns the item's id, or 0 if the answer holds no result; a refused item throws.
std::uint32_t create_value_item(RawClient& client, std::uint32_t subscription, const NodeId& node,
                                std::uint32_t queue_size) {
    Owned<UA_CreateMonitoredItemsRequest> request(UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSREQUEST]);
    request.value.subscriptionId = subscription;
    request.value.itemsToCreate = UA_MonitoredItemCreateRequest_new();
    request.value.itemsToCreateSize = 1;
    UA_MonitoredItemCreateRequest& item = request.value.itemsToCreate[0];
    if (UA_NodeId_copy(&detail::raw(node), &item.itemToMonitor.nodeId) != UA_STATUSCODE_GOOD) {
        throw std::runtime_error("the node id could not be copied");
    }
    item.itemToMonitor.attributeId = UA_ATTRIBUTEID_VALUE;
    item.monitoringMode = UA_MONITORINGMODE_REPORTING;
    // Zero asks for the fastest rate the server can offer for the node, which may revise it.
    item.requestedParameters.samplingInterval = 0.0;
    item.requestedParameters.queueSize = queue_size;
    item.requestedParameters.discardOldest = true;
    Owned<UA_CreateMonitoredItemsResponse> response(
        UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSRESPONSE]);
    call(client, request, response);
    const std::span results(response.value.results, response.value.resultsSize);
    require_each_good(results, "the value item was refused: ");
    return results.empty() ? 0 : results[0].monitoredItemId;
}

// Returns the median CPU time in microseconds per item, for creating and for deleting, while the
// server holds about `held` items. Each round adds a batch and removes one, so the number swings
// between held and held plus one batch.
ChurnCost churn_cost(ItemKind kind, std::uint32_t held, int rounds) {
    const std::uint32_t batch = server_limits.monitored_items_per_request;
    TestServer open = start_server({.policies = {}, .modes = {}, .limits = &one_session_limits});
    RawClient client(open.port);
    const std::uint32_t subscription = create_subscription(client);
    std::vector<std::uint32_t> ids;
    std::uint32_t made = 0;
    const auto make = [&](std::uint32_t count) {
        const auto more = create_items(client, subscription, kind, made, count);
        ids.insert(ids.end(), more.begin(), more.end());
        made += count;
    };
    // Fills in requests no larger than the server allows: holding 250 with a batch of 100 takes
    // requests of 100, 100 and 50.
    while (made < held) {
        make(std::min(batch, held - made));
    }
    std::vector<double> creates;
    std::vector<double> deletes;
    const clockid_t server = server_thread_clock(open.server);
    for (int round = 0; round < rounds; ++round) {
        // The clock counts only the server thread's CPU time, so the client's work and the waiting
        // on the network stay out of the figures.
        const double start = cpu_us(server);
        make(batch);
        const double made_at = cpu_us(server);
        // The oldest items go first, not those just made. With none held they are the same; the
        // batch just made ensures that there are enough ids.
        delete_items(client, subscription, std::span(ids).first(batch));
        const double deleted_at = cpu_us(server);
        // Done after the last reading, and needed so that the next round does not delete the same
        // ids again.
        ids.erase(ids.begin(), ids.begin() + batch);
        // Turns the batch's time into time per item: 50,000 microseconds for 100 items are 500
        // each.
        creates.push_back((made_at - start) / batch);
        deletes.push_back((deleted_at - made_at) / batch);
    }
    return {median(std::move(creates)), median(std::move(deletes))};
}

// A thread's CPU clock is easiest named by the thread itself, so a callback is queued on the
// server and its answer awaited. The server must be running, or the wait ends in an exception.
clockid_t server_thread_clock(Server& server) {
    // Shared with the callback, which may still come after a wait in vain.
    auto named = std::make_shared<std::promise<clockid_t>>();
    std::future<clockid_t> clock = named->get_future();
    // The library passes a callback one plain pointer, so the shared pointer is boxed on the heap
    // and the box's address is handed over.
    auto passed = std::make_unique<std::shared_ptr<std::promise<clockid_t>>>(named);
    {
        // The lock covers only the registration. It must be released before the wait below, as the
        // server's thread may need it to get to the callback.
        ServerLock lock = server.lock();
        const UA_StatusCode added = UA_Server_addTimedCallback(
            detail::lib(lock),
            [](UA_Server* /*server*/, void* data) {
                // Takes the box back into ownership, so it is freed when the callback ends.
                const std::unique_ptr<std::shared_ptr<std::promise<clockid_t>>> promise(
                    static_cast<std::shared_ptr<std::promise<clockid_t>>*>(data));
                clockid_t own{};
                pthread_getcpuclockid(pthread_self(), &own);
                (*promise)->set_value(own);
            },
            passed.get(), UA_DateTime_nowMonotonic(), nullptr);
        if (added != UA_STATUSCODE_GOOD) {
            throw std::runtime_error(std::string("the server took no callback: ") +
                                     UA_StatusCode_name(added));
        }
        // Only a registered callback will free the box, so ownership is given up after the check.
        // If the server took none, the exception above frees it.
        static_cast<void>(passed.release());
    }
    if (clock.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        throw std::runtime_error("the server's thread did not name its clock");
    }
    return clock.get();
}

// Gives the clock's reading in microseconds: 2 s and 500,000 ns make 2,000,500. Callers use the
// difference of two readings of the same clock.
double cpu_us(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace opcua_binding::testing
