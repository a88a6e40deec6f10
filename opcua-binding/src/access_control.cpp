#include "access_control.hpp"

#include <algorithm>
#include <array>

#include "opcua_binding/ns0.hpp"
#include "own_clients.hpp"
#include "subscription_transfer.hpp"

namespace opcua_binding::detail {

namespace {

constexpr std::array callable_methods = {
    ns0::AcknowledgeableConditionType_Acknowledge,
    ns0::ConditionType_AddComment,
    ns0::ConditionType_ConditionRefresh,
    ns0::ConditionType_ConditionRefresh2,
    ns0::Server_GetMonitoredItems,
    ns0::Server_ResendData,
};

template <class Item>
UA_Boolean refuse_item(UA_Server* /*server*/, UA_AccessControl* /*access_control*/,
                       const UA_NodeId* /*session*/, void* /*session_context*/,
                       const Item* /*item*/) noexcept {
    return false;
}

// Up to two of the nodes that `node` is a component of: enough to tell
// whether it has exactly one.
UA_BrowseResult components_of(UA_Server* server, const UA_NodeId& node) noexcept {
    UA_BrowseDescription parents;
    UA_BrowseDescription_init(&parents);
    parents.nodeId = node;
    parents.browseDirection = UA_BROWSEDIRECTION_INVERSE;
    parents.referenceTypeId = UA_NODEID_NUMERIC(0, ns0::HasComponent);
    return UA_Server_browse(server, 2, &parents);
}

bool has_type(UA_Server* server, const UA_NodeId& node, std::uint32_t type) noexcept {
    UA_BrowseDescription type_of_node;
    UA_BrowseDescription_init(&type_of_node);
    type_of_node.nodeId = node;
    type_of_node.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    type_of_node.referenceTypeId = UA_NODEID_NUMERIC(0, ns0::HasTypeDefinition);
    UA_BrowseResult found = UA_Server_browse(server, 1, &type_of_node);
    const UA_NodeId wanted = UA_NODEID_NUMERIC(0, type);
    const bool typed = found.statusCode == UA_STATUSCODE_GOOD && found.referencesSize == 1 &&
                       UA_NodeId_equal(&found.references[0].nodeId.nodeId, &wanted);
    UA_BrowseResult_clear(&found);
    return typed;
}

// Whether `target` is the diagnostics variable that the library has just
// made for a subscription of `session`: it lies in the server's namespace,
// has the diagnostics type, and is so far filed only in the session's own
// SubscriptionDiagnosticsArray, not yet in the server's.
bool is_new_subscription_diagnostics(UA_Server* server, const UA_NodeId& session,
                                     const UA_NodeId& target) noexcept {
    if (target.namespaceIndex == 0 || !has_type(server, target, ns0::SubscriptionDiagnosticsType)) {
        return false;
    }
    const UA_QualifiedName array_name =
        UA_QUALIFIEDNAME(0, const_cast<char*>("SubscriptionDiagnosticsArray"));
    UA_BrowsePathResult own_array =
        UA_Server_browseSimplifiedBrowsePath(server, session, 1, &array_name);
    UA_BrowseResult filed = components_of(server, target);
    const bool new_of_session =
        own_array.statusCode == UA_STATUSCODE_GOOD && own_array.targetsSize == 1 &&
        filed.statusCode == UA_STATUSCODE_GOOD && filed.referencesSize == 1 &&
        UA_NodeId_equal(&filed.references[0].nodeId.nodeId, &own_array.targets[0].targetId.nodeId);
    UA_BrowseResult_clear(&filed);
    UA_BrowsePathResult_clear(&own_array);
    return new_of_session;
}

// The library files a client's new subscription in the server's
// SubscriptionDiagnosticsArray with a reference it adds under that client's
// session, so it asks the access control; refused, the subscription's
// diagnostics stay unfilled and the library warns for each subscription.
// Only that reference passes, for the subscription just made.
UA_Boolean allow_add_reference(UA_Server* server, UA_AccessControl* /*access_control*/,
                               const UA_NodeId* session, void* /*session_context*/,
                               const UA_AddReferencesItem* item) noexcept {
    const UA_NodeId array =
        UA_NODEID_NUMERIC(0, ns0::Server_ServerDiagnostics_SubscriptionDiagnosticsArray);
    const UA_NodeId has_component = UA_NODEID_NUMERIC(0, ns0::HasComponent);
    return item->isForward && UA_NodeId_equal(&item->sourceNodeId, &array) &&
           UA_NodeId_equal(&item->referenceTypeId, &has_component) &&
           item->targetNodeId.serverIndex == 0 && item->targetNodeId.namespaceUri.length == 0 &&
           is_new_subscription_diagnostics(server, *session, item->targetNodeId.nodeId);
}

bool is_callable_method(const UA_NodeId& method) noexcept {
    return method.namespaceIndex == 0 && method.identifierType == UA_NODEIDTYPE_NUMERIC &&
           std::ranges::find(callable_methods, method.identifier.numeric) != callable_methods.end();
}

UA_Boolean allow_method(UA_Server* /*server*/, UA_AccessControl* /*access_control*/,
                        const UA_NodeId* /*session*/, void* /*session_context*/,
                        const UA_NodeId* method, void* /*method_context*/) noexcept {
    return is_callable_method(*method);
}

UA_Boolean allow_method_on_object(UA_Server* /*server*/, UA_AccessControl* /*access_control*/,
                                  const UA_NodeId* /*session*/, void* /*session_context*/,
                                  const UA_NodeId* method, void* /*method_context*/,
                                  const UA_NodeId* /*object*/, void* /*object_context*/) noexcept {
    return is_callable_method(*method);
}

}  // namespace

void restrict_sessions(UA_AccessControl& access_control) noexcept {
    access_control.allowAddNode = refuse_item<UA_AddNodesItem>;
    access_control.allowAddReference = allow_add_reference;
    access_control.allowDeleteNode = refuse_item<UA_DeleteNodesItem>;
    access_control.allowDeleteReference = refuse_item<UA_DeleteReferencesItem>;
    // The first answers the UserExecutable attribute, the second the call.
    access_control.getUserExecutable = allow_method;
    access_control.getUserExecutableOnObject = allow_method_on_object;
    access_control.exemptFromSessionLimits = is_own_client;
    access_control.allowTransferSubscription = allow_transfer_subscription;
}

}  // namespace opcua_binding::detail
