/*
 * Reads a server's address space over a loopback connection held for the reader's whole lifetime.
 * Both public listings go through one private browse, which parses the text node id, asks the
 * server for the matching references and hands each to a callback that copies out what it needs.
 * Failures to connect, parse or browse surface as std::runtime_error.
 */
#include "ua_reader.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <open62541/client.h>
#include <open62541/client_config_default.h>
#include <open62541/client_highlevel.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "opcua_binding/testing/server_fixture.hpp"

namespace mevra_opcua_server::testing {

namespace {

// A UA_String carries a length and no terminating NUL, so the length must be passed; an empty one
// may have a null data pointer, which is never read here.
std::string text_of(const UA_String& text) {
    return text.length == 0 ? std::string()
                            : std::string(reinterpret_cast<const char*>(text.data), text.length);
}

// Printing into a null string makes the library allocate the buffer, so it is copied and then
// cleared here.
std::string node_id_text(const UA_NodeId& id) {
    UA_String out = UA_STRING_NULL;
    UA_NodeId_print(&id, &out);
    std::string text = text_of(out);
    UA_String_clear(&out);
    return text;
}

}  // namespace

UaReader::UaReader(std::uint16_t port) : client_(UA_Client_new()) {
    UA_ClientConfig* config = UA_Client_getConfig(client_);
    UA_ClientConfig_setDefault(config);
    // Must follow setDefault, which fills in the config, and precede the connect that uses it.
    config->timeout = static_cast<UA_UInt32>(opcua_binding::testing::kClientRequestLimit.count());
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    if (UA_Client_connect(client_, url.c_str()) != UA_STATUSCODE_GOOD) {
        // The destructor does not run when a constructor throws, so the client is released here.
        UA_Client_delete(client_);
        throw std::runtime_error("cannot connect to " + url);
    }
}

UaReader::~UaReader() {
    UA_Client_disconnect(client_);
    UA_Client_delete(client_);
}

void UaReader::browse_children(const std::string& node_id,
                               const std::function<void(const UA_ReferenceDescription&)>& visit) {
    UA_BrowseRequest request;
    UA_BrowseRequest_init(&request);
    UA_BrowseDescription description;
    UA_BrowseDescription_init(&description);
    if (UA_NodeId_parse(&description.nodeId,
                        UA_String{node_id.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(
                                                      node_id.data()))}) != UA_STATUSCODE_GOOD) {
        throw std::runtime_error("not a node id: " + node_id);
    }
    description.browseDirection = UA_BROWSEDIRECTION_FORWARD;
    description.referenceTypeId = UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES);
    // Only exact Organizes references match; children attached by HasComponent, for example, are
    // not listed.
    description.includeSubtypes = false;
    description.resultMask = UA_BROWSERESULTMASK_ALL;
    request.nodesToBrowse = &description;
    request.nodesToBrowseSize = 1;
    UA_BrowseResponse response = UA_Client_Service_browse(client_, request);
    // The request points at this description, so the parsed id may be freed only after the call
    // returns.
    UA_NodeId_clear(&description.nodeId);

    // The service can succeed while the single node fails, as with an unknown id, so both statuses
    // count; the size check guards results[0].
    const bool ok = response.responseHeader.serviceResult == UA_STATUSCODE_GOOD &&
                    response.resultsSize == 1 &&
                    response.results[0].statusCode == UA_STATUSCODE_GOOD;
    if (ok) {
        const UA_BrowseResult& result = response.results[0];
        for (std::size_t i = 0; i < result.referencesSize; ++i) {
            visit(result.references[i]);
        }
    }
    // Frees the references given to visit, so callbacks must not keep pointers into them.
    UA_BrowseResponse_clear(&response);
    if (!ok) {
        throw std::runtime_error("cannot browse " + node_id);
    }
}

std::vector<BrowsedChild> UaReader::children(const std::string& node_id) {
    std::vector<BrowsedChild> found;
    browse_children(node_id, [&](const UA_ReferenceDescription& reference) {
        // A browse name "Pump" in namespace 2 becomes "2:Pump".
        found.push_back(BrowsedChild{node_id_text(reference.nodeId.nodeId),
                                     std::to_string(reference.browseName.namespaceIndex) + ":" +
                                         text_of(reference.browseName.name),
                                     text_of(reference.displayName.text)});
    });
    return found;
}

std::vector<std::string> UaReader::child_type_definitions(const std::string& node_id) {
    std::vector<std::string> found;
    browse_children(node_id, [&](const UA_ReferenceDescription& reference) {
        found.push_back(node_id_text(reference.typeDefinition.nodeId));
    });
    return found;
}

}  // namespace mevra_opcua_server::testing
