#include "access_control.hpp"

#include <array>

#include "opcua_binding/ns0.hpp"

namespace opcua_binding::detail {

namespace {

template <class Item>
UA_Boolean refuse_item(UA_Server* /*server*/, UA_AccessControl* /*access_control*/,
                       const UA_NodeId* /*session*/, void* /*session_context*/,
                       const Item* /*item*/) noexcept {
    return false;
}

// Whether the reference files a subscription's diagnostics variable in the
// server's SubscriptionDiagnosticsArray. The library adds it when a client
// creates a subscription, and under that client's session, so it asks the
// access control; refused, the subscription's diagnostics stay unfilled and
// the library warns for each subscription. A client that adds it itself adds
// what the library keeps anyway.
bool files_subscription_diagnostics(UA_Server* server, const UA_AddReferencesItem& item) noexcept {
    const UA_NodeId array =
        UA_NODEID_NUMERIC(0, ns0::Server_ServerDiagnostics_SubscriptionDiagnosticsArray);
    const UA_NodeId has_component = UA_NODEID_NUMERIC(0, ns0::HasComponent);
    if (!item.isForward || !UA_NodeId_equal(&item.sourceNodeId, &array) ||
        !UA_NodeId_equal(&item.referenceTypeId, &has_component) ||
        item.targetNodeId.serverIndex != 0 || item.targetNodeId.namespaceUri.length != 0) {
        return false;
    }
    UA_BrowseDescription type_of_target;
    UA_BrowseDescription_init(&type_of_target);
    type_of_target.nodeId = item.targetNodeId.nodeId;
    type_of_target.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    type_of_target.referenceTypeId = UA_NODEID_NUMERIC(0, ns0::HasTypeDefinition);
    UA_BrowseResult found = UA_Server_browse(server, 1, &type_of_target);
    const UA_NodeId diagnostics_type = UA_NODEID_NUMERIC(0, ns0::SubscriptionDiagnosticsType);
    const bool filed = found.statusCode == UA_STATUSCODE_GOOD && found.referencesSize == 1 &&
                       UA_NodeId_equal(&found.references[0].nodeId.nodeId, &diagnostics_type);
    UA_BrowseResult_clear(&found);
    return filed;
}

UA_Boolean allow_add_reference(UA_Server* server, UA_AccessControl* /*access_control*/,
                               const UA_NodeId* /*session*/, void* /*session_context*/,
                               const UA_AddReferencesItem* item) noexcept {
    return files_subscription_diagnostics(server, *item);
}

UA_StatusCode refuse_call(UA_Server* /*server*/, const UA_NodeId* /*session*/,
                          void* /*session_context*/, const UA_NodeId* /*method*/,
                          void* /*method_context*/, const UA_NodeId* /*object*/,
                          void* /*object_context*/, size_t /*input_size*/,
                          const UA_Variant* /*input*/, size_t /*output_size*/,
                          UA_Variant* /*output*/) noexcept {
    return UA_STATUSCODE_BADUSERACCESSDENIED;
}

}  // namespace

void refuse_node_management(UA_AccessControl& access_control) noexcept {
    access_control.allowAddNode = refuse_item<UA_AddNodesItem>;
    access_control.allowAddReference = allow_add_reference;
    access_control.allowDeleteNode = refuse_item<UA_DeleteNodesItem>;
    access_control.allowDeleteReference = refuse_item<UA_DeleteReferencesItem>;
}

UA_StatusCode refuse_condition_enabling(UA_Server* server) noexcept {
    for (const std::uint32_t method :
         std::array{ns0::ConditionType_Enable, ns0::ConditionType_Disable}) {
        if (const UA_StatusCode status =
                UA_Server_setMethodNodeCallback(server, UA_NODEID_NUMERIC(0, method), refuse_call);
            status != UA_STATUSCODE_GOOD) {
            return status;
        }
    }
    return UA_STATUSCODE_GOOD;
}

}  // namespace opcua_binding::detail
