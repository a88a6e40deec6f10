// Writes the seed corpus of fuzz_opcua_server into the folder given: each
// seed is one connection's bytes, HEL, OPN, CreateSession and
// ActivateSession (anonymous), then the requests the seed is named after,
// encoded by the library. The session's token and the subscriptions are
// named by the harness's placeholders; the anonymous token's policy is the
// one the server offers, learnt by sending CreateSession first.
//   build/asan/fuzz/opcua_server_seeds fuzz/corpus/opcua_server

#include <open62541/nodeids.h>
#include <open62541/types.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "opcua_binding/ns0.hpp"
#include "opcua_server_harness.hpp"

namespace {

namespace harness = fuzz::opcua;
using Bytes = std::vector<std::uint8_t>;

// 2026-01-01, in the library's 100 ns ticks since 1601.
constexpr UA_DateTime kRequestTime = 134116992000000000;

// Aborts instead of returning, so a function that must return a value, such as Connection::reply,
// can end on this call.
[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "opcua_server_seeds: %s\n", what.c_str());
    std::abort();
}

// Appends the value low byte first, whatever the host's byte order: 65535 becomes ff ff 00 00. The
// harness's read_u32 reads it back the same way.
void put_u32(Bytes& bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// A string goes out as its byte count, then its characters without a terminator; the 24 characters
// of the endpoint URL in hello() follow 18 00 00 00. An empty text gets length 0, which differs
// from the null string's length of -1.
void put_string(Bytes& bytes, std::string_view text) {
    put_u32(bytes, static_cast<std::uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

void put_encoded(Bytes& bytes, const void* value, const UA_DataType& type) {
    // Starting from a null byte string makes the library allocate a buffer of the right size. That
    // buffer belongs to this function and is released once its bytes are copied.
    UA_ByteString encoded = UA_BYTESTRING_NULL;
    if (UA_encodeBinary(value, &type, &encoded) != UA_STATUSCODE_GOOD) {
        give_up(std::string("encode ") + type.typeName);
    }
    bytes.insert(bytes.end(), encoded.data, encoded.data + encoded.length);
    UA_ByteString_clear(&encoded);
}

// A chunk: header (type, 'F', size), then the rest.
Bytes chunk(const char* type, const Bytes& rest) {
    // Takes exactly three characters and no terminator, so `type` must point at three or more.
    Bytes bytes(type, type + 3);
    bytes.push_back('F');
    // The size counts the 8 header bytes too: hello() passes 48 bytes, five numbers and a 28-byte
    // string, and gets a size of 56. split_chunks stops at a chunk whose size is below 8 or beyond
    // the input, so a wrong value here would hide the chunk and those after it.
    put_u32(bytes, static_cast<std::uint32_t>(8 + rest.size()));
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

Bytes hello() {
    Bytes rest;
    put_u32(rest, 0);        // protocol version
    put_u32(rest, 65535);    // receive buffer
    put_u32(rest, 65535);    // send buffer
    // 16777216 bytes, the largest message this client says it accepts.
    put_u32(rest, 1 << 24);  // message size
    put_u32(rest, 0);        // chunk count: any
    put_string(rest, "opc.tcp://localhost:4840");
    return chunk("HEL", rest);
}

// The fields must come in this order, as opn_sequence_header finds the sequence header by skipping
// three length-prefixed fields from offset 12. Here the policy takes 4 + 47 bytes and the two null
// fields 4 each, so the sequence number is at 71, the request id at 75 and the body at 79.
Bytes open_channel() {
    Bytes rest;
    put_u32(rest, 0);  // no channel yet
    put_string(rest, "http://opcfoundation.org/UA/SecurityPolicy#None");
    // Read as a signed length this is -1, the encoding of a null byte string, so no bytes follow
    // it.
    put_u32(rest, 0xffffffff);  // no certificate
    put_u32(rest, 0xffffffff);  // no thumbprint
    // The OPN uses up sequence number 1 and request id 1, which is why Connection counts on from
    // 2.
    put_u32(rest, 1);           // sequence number
    put_u32(rest, 1);           // request id
    UA_OpenSecureChannelRequest request;
    UA_OpenSecureChannelRequest_init(&request);
    request.requestType = UA_SECURITYTOKENREQUESTTYPE_ISSUE;
    request.securityMode = UA_MESSAGESECURITYMODE_NONE;
    // In milliseconds, so ten minutes.
    request.requestedLifetime = 600000;
    const UA_NodeId type = UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST].binaryEncodingId;
    // The node id of the request's binary encoding goes ahead of the body; the receiver picks the
    // decoder by it.
    put_encoded(rest, &type, UA_TYPES[UA_TYPES_NODEID]);
    put_encoded(rest, &request, UA_TYPES[UA_TYPES_OPENSECURECHANNELREQUEST]);
    return chunk("OPN", rest);
}

// Builds the MSG chunks of one connection, numbering sequence and request ids.
class Connection {
  public:
    // A connection starts with HEL and OPN already in its bytes, so send() can append MSG chunks
    // straight away.
    Connection() : bytes_(hello()) {
        const Bytes opened = open_channel();
        bytes_.insert(bytes_.end(), opened.begin(), opened.end());
    }

    // `request` is a request of `type` whose header this fills in.
    std::uint32_t send(void* request, const UA_DataType& type) {
        // This cast relies on the request header being the first member, as it is in the library's
        // service request structures. The compiler cannot check it through void*, and a pointer to
        // another structure would have its first fields overwritten.
        auto* header = static_cast<UA_RequestHeader*>(request);
        // A null token until open_session() has stored the placeholder, which is what
        // CreateSession itself has to carry.
        header->authenticationToken = token_;
        // Read before the increment below, so the handle equals the chunk's request id: both are 2
        // for the first request.
        header->requestHandle = next_request_;
        header->timeoutHint = 10000;
        // Any time will do; none is refused.
        header->timestamp = kRequestTime;
        Bytes rest;
        // With the 8-byte chunk header in front, the channel lands at offset 8 and the token at
        // 12, the two places where the harness's prepared() looks for the placeholders. The
        // sequence number follows at 16, the request id at 20 and the body's type at 24.
        put_u32(rest, harness::kChannelPlaceholder);
        put_u32(rest, harness::kTokenPlaceholder);
        put_u32(rest, next_sequence_++);
        const std::uint32_t request_id = next_request_++;
        put_u32(rest, request_id);
        put_encoded(rest, &type.binaryEncodingId, UA_TYPES[UA_TYPES_NODEID]);
        put_encoded(rest, request, type);
        const Bytes made = chunk("MSG", rest);
        bytes_.insert(bytes_.end(), made.begin(), made.end());
        // The header held a plain copy of token_; taking it out leaves the caller's request
        // without anything of the connection's.
        header->authenticationToken = UA_NODEID_NULL;
        return request_id;
    }

    // Runs the bytes so far and decodes the reply to `request_id` as `type`.
    template <class Response>
    Response reply(std::uint32_t request_id, const UA_DataType& type) const {
        // Replays the whole connection from HEL on, on a new connection of the harness, and the
        // harness closes the sessions afterwards. What comes back therefore describes a session
        // that is already gone, and just the parts that stay the same from run to run, such as a
        // policy id, are of use to the caller.
        const harness::Exchange exchange = harness::exchange(bytes_);
        for (const auto& reply : exchange.replies) {
            const auto chunks = harness::split_chunks(reply);
            // Passes over the answers to HEL and OPN, which are not MSG chunks, and the answers to
            // other requests. A reply is matched when its buffer holds a single chunk.
            if (chunks.size() != 1 || chunks[0].message_type != "MSG" ||
                chunks[0].request_id != request_id) {
                continue;
            }
            // The body starts after 28 bytes: 8 of chunk header, 8 of channel and token, 8 of
            // sequence number and request id, and 4 for the encoding's node id in its four-byte
            // form.
            const UA_ByteString view{reply.size() - 28,
                                     const_cast<std::uint8_t*>(reply.data() + 28)};  // NOLINT
            Response response{};
            // The type is compared first, so decoding is tried just on a body of the expected
            // type. A service fault has another encoding id and ends the program here.
            if (chunks[0].body_type != type.binaryEncodingId.identifier.numeric ||
                UA_decodeBinary(&view, &response, &type, nullptr) != UA_STATUSCODE_GOOD) {
                give_up(std::string("no ") + type.typeName);
            }
            // The decoded response owns its memory; the caller has to clear it, as open_session()
            // does.
            return response;
        }
        give_up(std::string("no reply for ") + type.typeName);
    }

    // CreateSession and an anonymous ActivateSession with the token it got.
    void open_session() {
        UA_CreateSessionRequest create;
        UA_CreateSessionRequest_init(&create);
        // UA_STRING points at the given characters without copying them. The request therefore
        // owns nothing and must not be cleared, which holds for the other requests built here from
        // literals and locals.
        create.sessionName = UA_STRING(const_cast<char*>("seed"));
        create.endpointUrl = UA_STRING(const_cast<char*>("opc.tcp://localhost:4840"));
        create.requestedSessionTimeout = 60000;
        create.clientDescription.applicationType = UA_APPLICATIONTYPE_CLIENT;
        create.clientDescription.applicationUri = UA_STRING(const_cast<char*>("urn:seed"));
        // This has to be sent while token_ is still null, and its reply fetched before anything
        // else is appended, as reply() runs the bytes gathered so far.
        const std::uint32_t id = send(&create, UA_TYPES[UA_TYPES_CREATESESSIONREQUEST]);
        auto created =
            reply<UA_CreateSessionResponse>(id, UA_TYPES[UA_TYPES_CREATESESSIONRESPONSE]);
        // The token in the reply is random and of no use in a stored seed, so later requests carry
        // the placeholder GUID instead. It is encoded as 55 5e 0d f0 and twelve zero bytes, which
        // prepared() searches for and overwrites with the token of the running session.
        token_ =
            UA_NODEID_GUID(harness::kNamespace, UA_Guid{harness::kSessionPlaceholder, 0, 0, {}});
        // Copied out because the response is cleared before the policy is used. The loops do not
        // stop at a match, so the last anonymous policy among the endpoints is kept; with none
        // offered the string stays empty.
        std::string policy;
        for (std::size_t e = 0; e < created.serverEndpointsSize; ++e) {
            const UA_EndpointDescription& endpoint = created.serverEndpoints[e];
            for (std::size_t t = 0; t < endpoint.userIdentityTokensSize; ++t) {
                if (endpoint.userIdentityTokens[t].tokenType == UA_USERTOKENTYPE_ANONYMOUS) {
                    const UA_String& found = endpoint.userIdentityTokens[t].policyId;
                    // A UA_String has a length and no terminator, so the length must be passed
                    // along.
                    policy.assign(reinterpret_cast<const char*>(found.data), found.length);
                }
            }
        }
        UA_CreateSessionResponse_clear(&created);
        UA_ActivateSessionRequest activate;
        UA_ActivateSessionRequest_init(&activate);
        UA_AnonymousIdentityToken anonymous;
        UA_AnonymousIdentityToken_init(&anonymous);
        anonymous.policyId = UA_STRING(policy.data());
        // The extension object refers to the local `anonymous`, which in turn points into
        // `policy`. Both must live until send() has encoded the request, and clearing `activate`
        // would try to free stack memory.
        UA_ExtensionObject_setValue(&activate.userIdentityToken, &anonymous,
                                    &UA_TYPES[UA_TYPES_ANONYMOUSIDENTITYTOKEN]);
        // The reply is not fetched here; the activation becomes part of the seed whatever the
        // server answers.
        send(&activate, UA_TYPES[UA_TYPES_ACTIVATESESSIONREQUEST]);
    }

    [[nodiscard]] const Bytes& bytes() const { return bytes_; }

  private:
    // Everything the client sends on this connection so far, in order; it is both what reply()
    // runs and what write_seed() stores.
    Bytes bytes_;
    UA_NodeId token_ = UA_NODEID_NULL;
    // Both counters start after the 1 that the OPN chunk used and rise together by one with each
    // send().
    std::uint32_t next_sequence_ = 2;
    std::uint32_t next_request_ = 2;
};

// The node id points into `text`, so the string must outlive the id. Callers keep the text in a
// named variable for this reason; a temporary would leave the id dangling.
UA_NodeId string_node(const std::string& text) {
    return UA_NODEID_STRING(harness::kNamespace, const_cast<char*>(text.c_str()));
}

UA_NodeId ns0(std::uint32_t id) {
    return UA_NODEID_NUMERIC(0, id);
}

// A subscription of the connection, its first two items: a data item on
// sensor 0's value and an event item on sensor 0 selecting the alarm's fields.
void subscribe(Connection& connection) {
    UA_CreateSubscriptionRequest subscription;
    UA_CreateSubscriptionRequest_init(&subscription);
    subscription.requestedPublishingInterval = 100;
    // A subscription's lifetime count has to be at least three times its keep-alive count, and 60
    // against 10 meets that. At the 100 ms interval asked for, this means a lifetime of 6 seconds
    // and a keep-alive after 1 second.
    subscription.requestedLifetimeCount = 60;
    subscription.requestedMaxKeepAliveCount = 10;
    subscription.publishingEnabled = true;
    // The id the server assigns is not read back; the requests that follow name the subscription
    // by its placeholder.
    connection.send(&subscription, UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONREQUEST]);

    const std::string value = harness::value_node(0);
    const std::string sensor = harness::sensor_node(0);
    std::array<UA_MonitoredItemCreateRequest, 2> items{};
    for (auto& item : items) {
        UA_MonitoredItemCreateRequest_init(&item);
        item.monitoringMode = UA_MONITORINGMODE_REPORTING;
        item.requestedParameters.samplingInterval = 100;
        item.requestedParameters.queueSize = 10;
        item.requestedParameters.discardOldest = true;
    }
    items[0].itemToMonitor.nodeId = string_node(value);
    items[0].itemToMonitor.attributeId = UA_ATTRIBUTEID_VALUE;
    items[0].requestedParameters.clientHandle = 1;
    items[1].itemToMonitor.nodeId = string_node(sensor);
    items[1].itemToMonitor.attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
    items[1].requestedParameters.clientHandle = 2;
    UA_EventFilter filter;
    UA_EventFilter_init(&filter);
    // Four selected fields share five path names: the first three take one name each, and the
    // fourth takes the last two as the path ActiveState, Id.
    std::array<UA_SimpleAttributeOperand, 4> selects{};
    std::array<UA_QualifiedName, 5> paths = {
        UA_QUALIFIEDNAME(0, const_cast<char*>("EventId")),
        UA_QUALIFIEDNAME(0, const_cast<char*>("Message")),
        UA_QUALIFIEDNAME(0, const_cast<char*>("Severity")),
        UA_QUALIFIEDNAME(0, const_cast<char*>("ActiveState")),
        UA_QUALIFIEDNAME(0, const_cast<char*>("Id")),
    };
    for (std::size_t i = 0; i < selects.size(); ++i) {
        UA_SimpleAttributeOperand_init(&selects[i]);
        selects[i].typeDefinitionId = ns0(opcua_binding::ns0::BaseEventType);
        selects[i].attributeId = UA_ATTRIBUTEID_VALUE;
        selects[i].browsePath = &paths[i];
        // For i = 3 the path covers paths[3] and paths[4]; the others are one name long.
        selects[i].browsePathSize = i == 3 ? 2 : 1;
    }
    filter.selectClauses = selects.data();
    filter.selectClausesSize = selects.size();
    // The item refers to the local filter, and the filter to `selects` and `paths`, so these have
    // to stay in place until the request below is encoded.
    UA_ExtensionObject_setValue(&items[1].requestedParameters.filter, &filter,
                                &UA_TYPES[UA_TYPES_EVENTFILTER]);
    UA_CreateMonitoredItemsRequest create;
    UA_CreateMonitoredItemsRequest_init(&create);
    // The placeholder plus n means the connection's n-th subscription, counted from 0, so this is
    // the one requested above. The harness can replace it because it has seen the reply to that
    // request before it delivers this chunk.
    create.subscriptionId = harness::kSubscriptionPlaceholder;
    create.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
    create.itemsToCreate = items.data();
    create.itemsToCreateSize = items.size();
    connection.send(&create, UA_TYPES[UA_TYPES_CREATEMONITOREDITEMSREQUEST]);
}

void publish(Connection& connection) {
    UA_PublishRequest request;
    UA_PublishRequest_init(&request);
    connection.send(&request, UA_TYPES[UA_TYPES_PUBLISHREQUEST]);
}

// The argument shapes a method call is tried with.
enum class Shape { Scalar, NullArray, EmptyArray, WrongType, Missing, Extra };
// The second part of each pair ends the seed's file name, so renaming one writes a new file beside
// the old one.
constexpr std::array<std::pair<Shape, const char*>, 6> kShapes = {{
    {Shape::Scalar, "scalar"},
    {Shape::NullArray, "null_array"},
    {Shape::EmptyArray, "empty_array"},
    {Shape::WrongType, "wrong_type"},
    {Shape::Missing, "missing"},
    {Shape::Extra, "extra"},
}};

// One method to call and how to call it. The arguments are a function because call() frees the
// variants it is given, so each shape needs a set of its own.
struct Method {
    const char* name;
    UA_NodeId object;
    std::uint32_t method;
    // The right arguments, as variants of scalars.
    std::function<std::vector<UA_Variant>()> arguments;
    // Set for methods that take a subscription id: without a subscription on the connection the
    // harness has nothing to put in the placeholder's place.
    bool needs_subscription;
};

// Makes a deep copy, so `value` may be a local of the caller. The variant owns the copy and has to
// be cleared by whoever ends up holding it, which is call() or shaped().
UA_Variant scalar(void* value, const UA_DataType& type) {
    UA_Variant variant;
    UA_Variant_setScalarCopy(&variant, value, &type);
    return variant;
}

// The EventId of the sensor's alarm (the harness's placeholder) and a comment.
std::vector<UA_Variant> event_and_comment(int sensor) {
    // For sensor 1 this is f0 0d e7 1d 01 and eleven zero bytes. The harness swaps it for the
    // alarm's current EventId just before delivery.
    std::vector<std::uint8_t> placeholder = harness::event_placeholder(sensor);
    UA_ByteString event_id{placeholder.size(), placeholder.data()};
    UA_LocalizedText comment =
        UA_LOCALIZEDTEXT(const_cast<char*>("en-US"), const_cast<char*>("seen"));
    return {scalar(&event_id, UA_TYPES[UA_TYPES_BYTESTRING]),
            scalar(&comment, UA_TYPES[UA_TYPES_LOCALIZEDTEXT])};
}

// The first argument is the subscription, and any further one is 1: with a count of 2 that is the
// monitored item id that ConditionRefresh2 takes besides the subscription.
std::vector<UA_Variant> subscription_ids(std::size_t count) {
    std::vector<UA_Variant> arguments;
    for (std::size_t i = 0; i < count; ++i) {
        UA_UInt32 id = i == 0 ? harness::kSubscriptionPlaceholder : 1;
        arguments.push_back(scalar(&id, UA_TYPES[UA_TYPES_UINT32]));
    }
    return arguments;
}

// Takes over the variants in `right` and hands ownership on with the result, so a variant that is
// replaced must be cleared first or its copy leaks.
std::vector<UA_Variant> shaped(std::vector<UA_Variant> right, Shape shape) {
    switch (shape) {
        case Shape::Scalar:
            return right;
        case Shape::NullArray:
        case Shape::EmptyArray:
            for (UA_Variant& argument : right) {
                // Saved first, as clearing the variant also resets its type and the array below
                // must keep the right one.
                const UA_DataType* type = argument.type;
                UA_Variant_clear(&argument);
                UA_Variant_setArray(&argument, nullptr, 0, type);
                if (shape == Shape::EmptyArray) {
                    // The sentinel marks an array that is present but has no elements, encoded
                    // with length 0; the null pointer set above is encoded as length -1.
                    argument.data = UA_EMPTY_ARRAY_SENTINEL;
                }
            }
            return right;
        case Shape::WrongType:
            for (UA_Variant& argument : right) {
                UA_Variant_clear(&argument);
                // Int32 is none of the types the methods here are given, which are ByteString,
                // LocalizedText and UInt32.
                UA_Int32 number = 7;
                argument = scalar(&number, UA_TYPES[UA_TYPES_INT32]);
            }
            return right;
        case Shape::Missing:
            for (UA_Variant& argument : right) {
                UA_Variant_clear(&argument);
            }
            // Needs a list that is not empty, which holds as the argument functions give one or
            // two variants. A method with a single argument is then called with none.
            right.pop_back();
            return right;
        case Shape::Extra: {
            UA_Boolean extra = true;
            right.push_back(scalar(&extra, UA_TYPES[UA_TYPES_BOOLEAN]));
            return right;
        }
    }
    return right;
}

void call(Connection& connection, const UA_NodeId& object, std::uint32_t method,
          std::vector<UA_Variant> arguments) {
    UA_CallMethodRequest item;
    UA_CallMethodRequest_init(&item);
    item.objectId = object;
    item.methodId = ns0(method);
    // Borrowed from `arguments` for the encoding. The item itself is not cleared, since the
    // variants are freed below and the object id belongs to the caller.
    item.inputArguments = arguments.data();
    item.inputArgumentsSize = arguments.size();
    UA_CallRequest request;
    UA_CallRequest_init(&request);
    request.methodsToCall = &item;
    request.methodsToCallSize = 1;
    connection.send(&request, UA_TYPES[UA_TYPES_CALLREQUEST]);
    // The request is encoded into the connection's bytes by now, so the variants this function
    // took over can go.
    for (UA_Variant& argument : arguments) {
        UA_Variant_clear(&argument);
    }
}

void write_seed(const std::filesystem::path& folder, const std::string& name,
                const Connection& connection) {
    // Replaces a seed of the same name; binary mode keeps bytes such as 0a from being translated.
    std::ofstream out(folder / name, std::ios::binary);
    const Bytes& bytes = connection.bytes();
    out.write(reinterpret_cast<const char*>(bytes.data()),  // NOLINT
              static_cast<std::streamsize>(bytes.size()));
    // One test covers both a file that could not be opened and a write that failed, as the stream
    // stays in its failed state.
    if (!out) {
        give_up("write " + name);
    }
}

void browse(Connection& connection, const UA_NodeId& node, std::size_t repetitions,
            std::uint32_t max_references) {
    // The same node is listed `repetitions` times in one request, so a small request can ask for a
    // large reply. A `max_references` of 0 sets no limit on the client's side.
    std::vector<UA_BrowseDescription> nodes(repetitions);
    for (auto& description : nodes) {
        UA_BrowseDescription_init(&description);
        description.nodeId = node;
        description.browseDirection = UA_BROWSEDIRECTION_BOTH;
        description.includeSubtypes = true;
        description.resultMask = UA_BROWSERESULTMASK_ALL;
    }
    UA_BrowseRequest request;
    UA_BrowseRequest_init(&request);
    request.requestedMaxReferencesPerNode = max_references;
    request.nodesToBrowse = nodes.data();
    request.nodesToBrowseSize = nodes.size();
    connection.send(&request, UA_TYPES[UA_TYPES_BROWSEREQUEST]);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        give_up("usage: opcua_server_seeds FOLDER");
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    namespace n0 = opcua_binding::ns0;
    // Kept in a variable for the whole of main because `alarm`, and the table entries copied from
    // it, point into it.
    const std::string alarm_text = harness::alarm_node(0);
    const UA_NodeId alarm = string_node(alarm_text);
    const UA_NodeId server = ns0(n0::Server);
    const UA_NodeId condition_type = ns0(n0::ConditionType);
    const std::vector<Method> methods = {
        {"acknowledge", alarm, n0::AcknowledgeableConditionType_Acknowledge,
         [] { return event_and_comment(0); }, false},
        {"add_comment", alarm, n0::ConditionType_AddComment, [] { return event_and_comment(0); },
         false},
        {"condition_refresh", condition_type, n0::ConditionType_ConditionRefresh,
         [] { return subscription_ids(1); }, true},
        {"condition_refresh2", condition_type, n0::ConditionType_ConditionRefresh2,
         [] { return subscription_ids(2); }, true},
        {"get_monitored_items", server, n0::Server_GetMonitoredItems,
         [] { return subscription_ids(1); }, true},
        {"resend_data", server, n0::Server_ResendData, [] { return subscription_ids(1); }, true},
    };
    // Six methods in six shapes give 36 seeds, named like call_acknowledge_null_array. Each gets a
    // new Connection, so its ids start again at 2 and it can be replayed by itself.
    for (const Method& method : methods) {
        for (const auto& [shape, shape_name] : kShapes) {
            Connection connection;
            connection.open_session();
            if (method.needs_subscription) {
                // Has to come before the call: a subscription placeholder is replaced just in
                // chunks delivered after the reply that created the subscription.
                subscribe(connection);
            }
            call(connection, method.object, method.method, shaped(method.arguments(), shape));
            write_seed(folder, std::string("call_") + method.name + "_" + shape_name, connection);
        }
    }
    // A method on a node that is not one, and one the access control refuses.
    {
        Connection connection;
        connection.open_session();
        // The Server object's id stands where a method's id belongs, while the object and the
        // arguments are those of a valid call.
        call(connection, alarm, n0::Server, event_and_comment(0));
        call(connection, server, UA_NS0ID_SERVER_REQUESTSERVERSTATECHANGE, {});
        write_seed(folder, "call_not_a_method_read_past_the_node", connection);
    }
    // The refusals of an alarm in the wrong state: sensor 1's is acknowledged
    // already, sensor 2's reset; and a Confirm, which no session may call.
    for (const auto& [sensor, method, name] :
         {std::tuple{1, n0::AcknowledgeableConditionType_Acknowledge,
                     "acknowledged_again_leaked_the_condition_id"},
          std::tuple{2, n0::AcknowledgeableConditionType_Acknowledge, "acknowledge_reset"},
          std::tuple{2, n0::ConditionType_AddComment, "add_comment_reset"},
          std::tuple{0, n0::AcknowledgeableConditionType_Confirm, "confirm"}}) {
        Connection connection;
        connection.open_session();
        const std::string refused_text = harness::alarm_node(sensor);
        // The event id is that of the same sensor's alarm, so the request names a current event
        // and the alarm's state is what is left to decide on.
        call(connection, string_node(refused_text), method, event_and_comment(sensor));
        write_seed(folder, std::string("call_") + name, connection);
    }
    {
        Connection connection;
        connection.open_session();
        // Fifty descriptions of the Server object in a single request, with no limit on
        // references.
        browse(connection, server, 50, 0);
        write_seed(folder, "browse_server_repeated", connection);
    }
    {
        Connection connection;
        connection.open_session();
        // At most two references per description, fewer than the Server object has, so that the
        // server has a reason to keep continuation points for the next request.
        browse(connection, server, 3, 2);
        // The continuation points are the server's; the first seeds the
        // request, mutations find the others.
        UA_BrowseNextRequest next;
        UA_BrowseNextRequest_init(&next);
        // The harness has no placeholder for continuation points, so these 16 bytes reach the
        // server as they are written here.
        UA_ByteString point = UA_BYTESTRING(const_cast<char*>("0123456789abcdef"));
        next.continuationPoints = &point;
        next.continuationPointsSize = 1;
        connection.send(&next, UA_TYPES[UA_TYPES_BROWSENEXTREQUEST]);
        write_seed(folder, "browse_paged_browse_next", connection);
    }
    {
        Connection connection;
        connection.open_session();
        std::array<UA_RelativePathElement, 3> elements{};
        // The path runs from Objects over the site folder and sensor 0 to its alarm, by the browse
        // names the harness gives the nodes, which differ from their node ids.
        const std::array<UA_QualifiedName, 3> names = {
            UA_QUALIFIEDNAME(harness::kNamespace, const_cast<char*>("Site")),
            UA_QUALIFIEDNAME(harness::kNamespace, const_cast<char*>("Sensor 0")),
            UA_QUALIFIEDNAME(harness::kNamespace, const_cast<char*>("Alarm")),
        };
        for (std::size_t i = 0; i < elements.size(); ++i) {
            UA_RelativePathElement_init(&elements[i]);
            // With subtypes included this matches any hierarchical reference, so the path does not
            // depend on which kind joins two nodes.
            elements[i].referenceTypeId = ns0(UA_NS0ID_HIERARCHICALREFERENCES);
            elements[i].includeSubtypes = true;
            elements[i].targetName = names[i];
        }
        UA_BrowsePath path;
        UA_BrowsePath_init(&path);
        path.startingNode = ns0(n0::ObjectsFolder);
        path.relativePath.elements = elements.data();
        path.relativePath.elementsSize = elements.size();
        UA_TranslateBrowsePathsToNodeIdsRequest request;
        UA_TranslateBrowsePathsToNodeIdsRequest_init(&request);
        request.browsePaths = &path;
        request.browsePathsSize = 1;
        connection.send(&request, UA_TYPES[UA_TYPES_TRANSLATEBROWSEPATHSTONODEIDSREQUEST]);
        write_seed(folder, "translate_browse_path", connection);
    }
    {
        Connection connection;
        connection.open_session();
        const std::string value = harness::value_node(1);
        const std::string alarm_one = harness::alarm_node(1);
        std::array<UA_ReadValueId, 4> reads{};
        for (auto& read : reads) {
            UA_ReadValueId_init(&read);
            // The default for the four reads; two of them are set to another attribute below.
            read.attributeId = UA_ATTRIBUTEID_VALUE;
        }
        reads[0].nodeId = string_node(value);
        reads[1].nodeId = string_node(alarm_one);
        reads[1].attributeId = UA_ATTRIBUTEID_EVENTNOTIFIER;
        reads[2].nodeId = ns0(UA_NS0ID_SERVER_SERVERSTATUS);
        reads[3].nodeId = string_node(alarm_one);
        reads[3].attributeId = UA_ATTRIBUTEID_BROWSENAME;
        UA_ReadRequest request;
        UA_ReadRequest_init(&request);
        request.nodesToRead = reads.data();
        request.nodesToReadSize = reads.size();
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        connection.send(&request, UA_TYPES[UA_TYPES_READREQUEST]);
        write_seed(folder, "read_values", connection);
    }
    {
        Connection connection;
        connection.open_session();
        subscribe(connection);
        // The two items are named by the order subscribe() creates them in: 1 is the data item,
        // which triggers, and 2 the event item linked to it.
        UA_UInt32 event_item = 2;
        UA_SetTriggeringRequest triggering;
        UA_SetTriggeringRequest_init(&triggering);
        triggering.subscriptionId = harness::kSubscriptionPlaceholder;
        triggering.triggeringItemId = 1;
        triggering.linksToAdd = &event_item;
        triggering.linksToAddSize = 1;
        connection.send(&triggering, UA_TYPES[UA_TYPES_SETTRIGGERINGREQUEST]);
        UA_RepublishRequest republish;
        UA_RepublishRequest_init(&republish);
        republish.subscriptionId = harness::kSubscriptionPlaceholder;
        // Subscriptions number their notification messages from 1, so this asks for the first one
        // again.
        republish.retransmitSequenceNumber = 1;
        connection.send(&republish, UA_TYPES[UA_TYPES_REPUBLISHREQUEST]);
        call(connection, condition_type, n0::ConditionType_ConditionRefresh, subscription_ids(1));
        publish(connection);
        publish(connection);
        write_seed(folder, "subscription_triggering_republish_refresh", connection);
    }
    {
        // The session goes and leaves its subscription behind, detached.
        Connection connection;
        connection.open_session();
        subscribe(connection);
        UA_CloseSessionRequest close;
        UA_CloseSessionRequest_init(&close);
        // Without this the subscription would go with the session. When a run leaves a
        // subscription held, the harness replaces its server before the next input.
        close.deleteSubscriptions = false;
        connection.send(&close, UA_TYPES[UA_TYPES_CLOSESESSIONREQUEST]);
        write_seed(folder, "close_session_keeping_subscriptions", connection);
    }
    return 0;
}
