/*
 * Adds object and variable nodes to the server, writes and looks up nodes, and gives access to the
 * certificates and the user token kept with the server's configuration. Both kinds of node are
 * added the same way: node_texts builds the owned names, the library's attribute structure borrows
 * them for the call, and after success the type's reference back to the new node is dropped. The
 * certificate operations first find the installed verifier and then change its list in place. Each
 * operation works through the ServerLock passed in.
 */
#include <open62541/server.h>

#include <algorithm>
#include <array>
#include <utility>

#include "dvk_common/try.hpp"
#include "dvk_tracing.hpp"
#include "lib_access.hpp"
#include "lib_status.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "own_clients.hpp"
#include "server_internal.hpp"
#include "verification_slots.hpp"

namespace opcua_binding {

namespace {

using detail::checked;
using detail::parsing_string;

// The names of namespace 0 are the library's numbers.
static_assert(ns0::ObjectsFolder == UA_NS0ID_OBJECTSFOLDER);
// A number that differs from the library's header stops the build here, instead of addressing
// another node at run time.
static_assert(ns0::Server == UA_NS0ID_SERVER);
static_assert(ns0::Server_ServerDiagnostics_SubscriptionDiagnosticsArray ==
              UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SUBSCRIPTIONDIAGNOSTICSARRAY);
static_assert(ns0::Organizes == UA_NS0ID_ORGANIZES);
static_assert(ns0::HasEventSource == UA_NS0ID_HASEVENTSOURCE);
static_assert(ns0::HasTypeDefinition == UA_NS0ID_HASTYPEDEFINITION);
static_assert(ns0::HasComponent == UA_NS0ID_HASCOMPONENT);
static_assert(ns0::BaseDataType == UA_NS0ID_BASEDATATYPE);
static_assert(ns0::BaseObjectType == UA_NS0ID_BASEOBJECTTYPE);
static_assert(ns0::BaseDataVariableType == UA_NS0ID_BASEDATAVARIABLETYPE);
static_assert(ns0::SubscriptionDiagnosticsType == UA_NS0ID_SUBSCRIPTIONDIAGNOSTICSTYPE);
static_assert(ns0::BaseEventType == UA_NS0ID_BASEEVENTTYPE);
static_assert(ns0::OffNormalAlarmType == UA_NS0ID_OFFNORMALALARMTYPE);
static_assert(ns0::RefreshStartEventType == UA_NS0ID_REFRESHSTARTEVENTTYPE);
static_assert(ns0::RefreshEndEventType == UA_NS0ID_REFRESHENDEVENTTYPE);
static_assert(ns0::EventQueueOverflowEventType == UA_NS0ID_EVENTQUEUEOVERFLOWEVENTTYPE);
static_assert(ns0::ConditionType_Enable == UA_NS0ID_CONDITIONTYPE_ENABLE);
static_assert(ns0::ConditionType_Disable == UA_NS0ID_CONDITIONTYPE_DISABLE);
static_assert(ns0::PublishSubscribe == UA_NS0ID_PUBLISHSUBSCRIBE);
static_assert(ns0::Server_ServerStatus_CurrentTime == UA_NS0ID_SERVER_SERVERSTATUS_CURRENTTIME);
static_assert(ns0::ConditionType_AddComment == UA_NS0ID_CONDITIONTYPE_ADDCOMMENT);
static_assert(ns0::ConditionType_ConditionRefresh == UA_NS0ID_CONDITIONTYPE_CONDITIONREFRESH);
static_assert(ns0::ConditionType_ConditionRefresh2 == UA_NS0ID_CONDITIONTYPE_CONDITIONREFRESH2);
static_assert(ns0::AcknowledgeableConditionType_Acknowledge ==
              UA_NS0ID_ACKNOWLEDGEABLECONDITIONTYPE_ACKNOWLEDGE);
static_assert(ns0::AcknowledgeableConditionType_Confirm ==
              UA_NS0ID_ACKNOWLEDGEABLECONDITIONTYPE_CONFIRM);
static_assert(ns0::Server_GetMonitoredItems == UA_NS0ID_SERVER_GETMONITOREDITEMS);
static_assert(ns0::Server_ResendData == UA_NS0ID_SERVER_RESENDDATA);
static_assert(ns0::PublishSubscribe_PublishedDataSets ==
              UA_NS0ID_PUBLISHSUBSCRIBE_PUBLISHEDDATASETS);
static_assert(ns0::SubscriptionDiagnosticsArrayType_SubscriptionDiagnostics ==
              UA_NS0ID_SUBSCRIPTIONDIAGNOSTICSARRAYTYPE_SUBSCRIPTIONDIAGNOSTICS);
static_assert(ns0::PublishSubscribe_AddConnection == UA_NS0ID_PUBLISHSUBSCRIBE_ADDCONNECTION);
static_assert(ns0::DataSetFolderType_AddDataSetFolder ==
              UA_NS0ID_DATASETFOLDERTYPE_ADDDATASETFOLDER);
static_assert(ns0::DataSetFolderType_RemoveDataSetFolder ==
              UA_NS0ID_DATASETFOLDERTYPE_REMOVEDATASETFOLDER);

// The texts every added node has.
struct NodeTexts {
    // These members own the text. The attribute structures take shallow views of them, so a
    // NodeTexts must stay alive until the library call that adds the node has returned.
    LocalizedText display_name;
    LocalizedText description;
    QualifiedName browse_name;
};

// Converts the three texts before the server is touched, so a text that cannot be converted leaves
// no half-made node behind. The first failure, in the order description, display name, browse
// name, is the one reported.
dvk_common::Result<NodeTexts, Error> node_texts(const NodeId& requested,
                                                std::string_view browse_name,
                                                std::string_view display_name,
                                                std::string_view description) {
    auto description_text = localized_text_new(description);
    if (!description_text) {
        return dvk_common::unexpected(parsing_string(std::move(description_text).error()));
    }
    auto display_text = localized_text_new(display_name);
    if (!display_text) {
        return dvk_common::unexpected(parsing_string(std::move(display_text).error()));
    }
    // The browse name takes the namespace of the requested id: a node requested as "ns=2;s=pump"
    // gets a browse name in namespace 2.
    auto name = qualified_name(detail::raw(requested).namespaceIndex, browse_name);
    if (!name) {
        return dvk_common::unexpected(parsing_string(std::move(name).error()));
    }
    return NodeTexts{std::move(*display_text), std::move(*description_text), std::move(*name)};
}

// Shared by both add_variable_node overloads. The value is only viewed during the call and stays
// the caller's. Data type, value rank and array dimensions are all derived from it, so that the
// node's description agrees with its first value.
dvk_common::Result<void, Error> add_variable(ServerLock& server, const NodeId& requested,
                                             const NodeId& parent, std::string_view browse_name,
                                             std::string_view display_name,
                                             std::string_view description, const Variant& value) {
    DVK_TRY_ASSIGN(const auto texts, node_texts(requested, browse_name, display_name, description));
    const UA_Variant& lib_value = detail::raw(value);
    // An array has one dimension of unknown length; the library copies it.
    std::array<UA_UInt32, 1> dimensions{0};
    UA_VariableAttributes attributes = UA_VariableAttributes_default;
    attributes.specifiedAttributes = 0;
    attributes.displayName = detail::raw(texts.display_name);
    attributes.description = detail::raw(texts.description);
    attributes.writeMask = 0;
    attributes.userWriteMask = 0;
    attributes.value = lib_value;
    // An empty variant has no type to take the id from; BaseDataType, the root of all data types,
    // then admits a value of whatever type is written later.
    attributes.dataType = lib_value.type != nullptr ? lib_value.type->typeId
                                                    : UA_NODEID_NUMERIC(0, ns0::BaseDataType);
    attributes.valueRank = variant_value_rank(value);
    if (variant_check_array(value)) {
        attributes.arrayDimensionsSize = dimensions.size();
        // Points into the local array above, which therefore has to be declared outside this
        // branch and live until the node is added.
        attributes.arrayDimensions = dimensions.data();
    } else {
        attributes.arrayDimensionsSize = 0;
        attributes.arrayDimensions = nullptr;
    }
    // Lets clients read the value but not write it; the write functions below change it from the
    // server's side.
    attributes.accessLevel = UA_ACCESSLEVELMASK_READ;
    attributes.userAccessLevel = 0;
    attributes.minimumSamplingInterval = 0.0;
    attributes.historizing = false;
    const UA_NodeId type = UA_NODEID_NUMERIC(0, ns0::BaseDataVariableType);
    // Receives the id the node really got. It can differ from the requested one, because the
    // library chooses an id itself when the numeric identifier asked for is 0.
    NodeId added;
    return checked(UA_Server_addVariableNode(
                       detail::lib(server), detail::raw(requested), detail::raw(parent),
                       UA_NODEID_NUMERIC(0, ns0::Organizes), detail::raw(texts.browse_name), type,
                       attributes, nullptr, &detail::raw(added)))
        .transform([&] {
            // Runs only once the node exists, and uses `added` because that is the id the type's
            // reference points to.
            detail::drop_type_back_reference(detail::lib(server), detail::raw(added), type);
        });
}

dvk_common::Result<void, Error> write(ServerLock& server, const NodeId& node,
                                      const Variant& value) {
    return checked(
        UA_Server_writeValue(detail::lib(server), detail::raw(node), detail::raw(value)));
}

// The verifier whose in-memory list the server's certificate operations change.
dvk_common::Result<CertificateVerification*, Error> in_memory_list_owner(ServerLock& server) {
    // The verifier belongs to the server's configuration, so the returned pointer is borrowed and
    // meant for use under the same lock. A missing configuration and a missing verifier give
    // different errors.
    const UA_ServerConfig* config = UA_Server_getConfig(detail::lib(server));
    if (config == nullptr) {
        return dvk_common::unexpected(Error::no_server_config());
    }
    CertificateVerification* verifier = detail::installed_verification(*config);
    if (verifier == nullptr) {
        return dvk_common::unexpected(Error::certificate_store_not_accessible());
    }
    return verifier;
}

}  // namespace

namespace detail {

// Adding an instance leaves a HasTypeDefinition reference on both nodes. This deletes just the
// inverse one stored on the type, which would otherwise gather one entry for each node added; the
// instance keeps its forward reference and thus its type.
void drop_type_back_reference(UA_Server* server, const UA_NodeId& instance,
                              const UA_NodeId& type) noexcept {
    UA_ExpandedNodeId target;
    UA_ExpandedNodeId_init(&target);
    // A shallow view of the caller's id, so `target` must not be cleared here.
    target.nodeId = instance;
    // The first false selects the inverse direction, the last one keeps the deletion from reaching
    // the instance's own reference. The outcome is ignored, since the node has been added and is
    // usable either way.
    static_cast<void>(UA_Server_deleteReference(
        server, type, UA_NODEID_NUMERIC(0, UA_NS0ID_HASTYPEDEFINITION), false, target, false));
}

}  // namespace detail

dvk_common::Result<void, Error> add_object_node(ServerLock& server, const NodeId& requested,
                                                const NodeId& parent, std::string_view browse_name,
                                                std::string_view display_name,
                                                std::string_view description) {
    DVK_TRY_ASSIGN(const auto texts, node_texts(requested, browse_name, display_name, description));
    // Zeroed as a whole, so the write masks and the other attributes not set below are 0.
    UA_ObjectAttributes attributes{};
    attributes.displayName = detail::raw(texts.display_name);
    attributes.description = detail::raw(texts.description);
    const UA_NodeId type = UA_NODEID_NUMERIC(0, ns0::BaseObjectType);
    NodeId added;
    return checked(UA_Server_addObjectNode(
                       detail::lib(server), detail::raw(requested), detail::raw(parent),
                       UA_NODEID_NUMERIC(0, ns0::Organizes), detail::raw(texts.browse_name), type,
                       attributes, nullptr, &detail::raw(added)))
        .transform([&] {
            detail::drop_type_back_reference(detail::lib(server), detail::raw(added), type);
        });
}

// `initial_value` is taken by value but only viewed by add_variable; it is released when this
// function returns, after the library has stored its own copy.
dvk_common::Result<void, Error> add_variable_node(
    ServerLock& server, const NodeId& requested, const NodeId& parent, std::string_view browse_name,
    std::string_view display_name, std::string_view description, Variant initial_value) {
    return add_variable(server, requested, parent, browse_name, display_name, description,
                        initial_value);
}

dvk_common::Result<void, Error> add_variable_node(ServerLock& server, const NodeId& requested,
                                                  const NodeId& parent,
                                                  std::string_view browse_name,
                                                  std::string_view display_name,
                                                  std::string_view description,
                                                  const std::vector<UaString>& initial_value) {
    // The temporary variant lives until the end of the full expression, which covers the whole
    // call that borrows it.
    return add_variable(server, requested, parent, browse_name, display_name, description,
                        variant_from_ua_strings(initial_value));
}

dvk_common::Result<void, Error> write_value(ServerLock& server, const NodeId& node, Variant value) {
    return write(server, node, value);
}

dvk_common::Result<void, Error> write_value(ServerLock& server, const NodeId& node,
                                            const std::vector<UaString>& value) {
    return write(server, node, variant_from_ua_strings(value));
}

// Asks for the NodeId attribute because nodes of every class have it, so the answer does not
// depend on what kind of node it is.
dvk_common::Result<bool, Error> node_exists(ServerLock& server, const NodeId& node) {
    // Owns the id the library copies out, so that it is released on return; its content is not
    // used.
    NodeId scratch;
    const UA_StatusCode status =
        UA_Server_readNodeId(detail::lib(server), detail::raw(node), &detail::raw(scratch));
    // Just this code means "no such node". Another bad status says nothing about existence and is
    // returned as an error.
    if (status == UA_STATUSCODE_BADNODEIDUNKNOWN) {
        return false;
    }
    return checked(status).transform([] { return true; });
}

// Looks one level down: the path has a single browse name, and the library follows forward
// hierarchical references from `start`. The name must match in its namespace index as well as its
// text.
dvk_common::Result<NodeId, StatusCode> find_child_by_browse_name(ServerLock& server, NodeId start,
                                                                 QualifiedName name) {
    UA_BrowsePathResult found = UA_Server_browseSimplifiedBrowsePath(
        detail::lib(server), detail::raw(start), 1, &detail::raw(name));
    dvk_common::Result<NodeId, StatusCode> child =
        check_status(found.statusCode)
            .and_then([&found]() -> dvk_common::Result<NodeId, StatusCode> {
                // Guards the access to the first target below against a good status that comes
                // with an empty list.
                if (found.targetsSize == 0) {
                    return dvk_common::unexpected(StatusCode::Badnomatch);
                }
                // When several children share the name, the first one the library lists is taken.
                return detail::adopt<NodeId>(found.targets[0].targetId.nodeId);
            });
    // Frees the targets on success and failure alike, so the id has to be taken out before this
    // point.
    UA_BrowsePathResult_clear(&found);
    return child;
}

dvk_common::Result<void, Error> add_in_memory_client_certificate(
    ServerLock& server, dvk_certificate_manager::Certificate certificate) {
    return in_memory_list_owner(server).transform([&](CertificateVerification* verifier) {
        DVK_DEBUG(detail::server_target, "adding new in-memory client certificate");
        // Appends without looking for an equal entry; a certificate added twice is in the list
        // twice until it is removed.
        verifier->in_memory_certificates.push_back(std::move(certificate));
    });
}

dvk_common::Result<void, Error> remove_in_memory_client_certificate(
    ServerLock& server, dvk_certificate_manager::Certificate certificate) {
    return in_memory_list_owner(server).transform([&](CertificateVerification* verifier) {
        DVK_DEBUG(detail::server_target, "removing in-memory client certificate");
        // Removes every equal entry, so one call undoes repeated additions. A certificate that is
        // not in the list changes nothing and still counts as success.
        std::erase(verifier->in_memory_certificates, certificate);
    });
}

// Returns the first certificate that parses, looking through the endpoints before the security
// policies. Without one in either place the result is empty, as on a server set up without a
// certificate.
std::optional<dvk_certificate_manager::Certificate> own_certificate(ServerLock& server) {
    const UA_ServerConfig* config = UA_Server_getConfig(detail::lib(server));
    // Empty and unreadable bytes both give nothing, so the loops below simply go on to the next
    // candidate instead of failing.
    const auto parsed =
        [](const UA_ByteString& der) -> std::optional<dvk_certificate_manager::Certificate> {
        if (der.length == 0) {
            return std::nullopt;
        }
        auto chain = dvk_certificate_manager::parse_certificates({der.data, der.length});
        if (!chain) {
            return std::nullopt;
        }
        // The bytes may hold a chain; just its first certificate is returned.
        return dvk_certificate_manager::first_certificate(std::move(*chain));
    };
    for (std::size_t i = 0; i < config->endpointsSize; ++i) {
        if (auto certificate = parsed(config->endpoints[i].serverCertificate)) {
            return certificate;
        }
    }
    // The endpoints get their certificate only when the server starts; the
    // security policies hold it from the configuration on.
    for (std::size_t i = 0; i < config->securityPoliciesSize; ++i) {
        if (auto certificate = parsed(config->securityPolicies[i].localCertificate)) {
            return certificate;
        }
    }
    return std::nullopt;
}

// Returns a copy of the token, password included. Before install_own_clients has run there is
// nothing to copy and the token is a default one. After it, the password is still empty if the
// random generator failed, and activate_session then refuses the own user name.
UserToken own_client_token(ServerLock& server) {
    const detail::OwnClients* own = detail::own_clients(detail::lib(server));
    return own != nullptr ? own->token : UserToken{};
}

}  // namespace opcua_binding
