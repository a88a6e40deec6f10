#include "opcua_server_harness.hpp"

#include <open62541/plugin/eventloop.h>
#include <open62541/server.h>
#include <open62541/types.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/strings.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "opcua_binding/variant.hpp"
#include "server_builder_internal.hpp"
#include "server_internal.hpp"
#include "vantic_sink_opcua/managed_condition.hpp"
#include "vantic_sink_opcua/server_build.hpp"
#include "vantic_sink_opcua/server_config.hpp"

namespace fuzz::opcua {

namespace {

namespace ua = opcua_binding;

// The id the connection manager gives the server's one listening "socket".
constexpr std::uintptr_t kListenId = 1;
constexpr UA_UInt16 kAnnouncedPort = 4840;

[[noreturn]] void give_up(const char* what) {
    std::fprintf(stderr, "opcua_server harness: %s\n", what);
    std::abort();
}

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    }
    return value;
}

void write_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The numeric id of a namespace-0 node id at `at` in its two-, four-byte or
// numeric form.
std::optional<std::uint32_t> ns0_numeric_at(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (at + 1 > bytes.size()) {
        return std::nullopt;
    }
    switch (bytes[at]) {
        case 0x00:
            return at + 2 <= bytes.size() ? std::optional<std::uint32_t>(bytes[at + 1])
                                          : std::nullopt;
        case 0x01:
            if (at + 4 > bytes.size() || bytes[at + 1] != 0) {
                return std::nullopt;
            }
            return static_cast<std::uint32_t>(bytes[at + 2] | (bytes[at + 3] << 8));
        case 0x02:
            if (at + 7 > bytes.size() || bytes[at + 1] != 0 || bytes[at + 2] != 0) {
                return std::nullopt;
            }
            return read_u32(bytes, at + 3);
        default:
            return std::nullopt;
    }
}

// Skips an encoded string or byte string at `at`; none when it runs past the end.
std::optional<std::size_t> skip_bytes(std::span<const std::uint8_t> bytes, std::size_t at) {
    if (at + 4 > bytes.size()) {
        return std::nullopt;
    }
    const auto length = static_cast<std::int32_t>(read_u32(bytes, at));
    const std::size_t end = at + 4 + (length > 0 ? static_cast<std::size_t>(length) : 0);
    return end <= bytes.size() ? std::optional<std::size_t>(end) : std::nullopt;
}

// Where the sequence header of an OPN chunk starts, past its asymmetric
// security header (policy, certificate, thumbprint).
std::optional<std::size_t> opn_sequence_header(std::span<const std::uint8_t> bytes) {
    std::optional<std::size_t> at = 12;
    for (int field = 0; field < 3 && at; ++field) {
        at = skip_bytes(bytes, *at);
    }
    return at && *at + 8 <= bytes.size() ? at : std::nullopt;
}

// An in-process stand-in for the TCP connection manager: the server listens
// on it, a connection is an id, and what the server sends is kept.
struct Loopback {
    UA_ConnectionManager manager{};  // first: the library sees only this
    UA_ConnectionManager_connectionCallback callback = nullptr;
    void* application = nullptr;
    void* listen_context = nullptr;
    std::uintptr_t connection = 0;  // the open one, 0 when none
    bool closed_by_server = false;
    std::vector<std::vector<std::uint8_t>>* replies = nullptr;
    std::uintptr_t next_connection = kListenId + 1;
};

Loopback& loopback_of(UA_ConnectionManager* manager) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): standard layout, first member
    return *reinterpret_cast<Loopback*>(manager);
}

UA_StatusCode start_source(UA_EventSource* source) {
    source->state = UA_EVENTSOURCESTATE_STARTED;
    return UA_STATUSCODE_GOOD;
}

void stop_source(UA_EventSource* source) {
    source->state = UA_EVENTSOURCESTATE_STOPPED;
}

// The manager lives as long as the process.
UA_StatusCode free_source(UA_EventSource* /*source*/) {
    return UA_STATUSCODE_GOOD;
}

// Only the server's own listening request is taken; the server's wake-up
// socket, asked for later, is refused, as the fuzz thread needs none.
UA_StatusCode open_connection(UA_ConnectionManager* manager, const UA_KeyValueMap* /*params*/,
                              void* application, void* context,
                              UA_ConnectionManager_connectionCallback callback) {
    Loopback& loopback = loopback_of(manager);
    if (loopback.callback != nullptr) {
        return UA_STATUSCODE_BADNOTSUPPORTED;
    }
    loopback.callback = callback;
    loopback.application = application;
    loopback.listen_context = context;
    // Announced as the TCP manager announces a listening socket, so that the
    // server has a discovery URL and its endpoints.
    UA_String address = UA_STRING_STATIC("localhost");
    UA_UInt16 port = kAnnouncedPort;
    std::array<UA_KeyValuePair, 2> announced{};
    announced[0].key = UA_QUALIFIEDNAME(0, const_cast<char*>("listen-address"));
    UA_Variant_setScalar(&announced[0].value, &address, &UA_TYPES[UA_TYPES_STRING]);
    announced[1].key = UA_QUALIFIEDNAME(0, const_cast<char*>("listen-port"));
    UA_Variant_setScalar(&announced[1].value, &port, &UA_TYPES[UA_TYPES_UINT16]);
    const UA_KeyValueMap map{announced.size(), announced.data()};
    callback(manager, kListenId, application, &loopback.listen_context,
             UA_CONNECTIONSTATE_ESTABLISHED, &map, UA_BYTESTRING_NULL);
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode send_with_connection(UA_ConnectionManager* manager, std::uintptr_t connection,
                                   const UA_KeyValueMap* /*params*/, UA_ByteString* buffer) {
    Loopback& loopback = loopback_of(manager);
    const bool open = connection == loopback.connection && !loopback.closed_by_server;
    if (open && loopback.replies != nullptr) {
        loopback.replies->emplace_back(buffer->data, buffer->data + buffer->length);
    }
    UA_ByteString_clear(buffer);
    return open ? UA_STATUSCODE_GOOD : UA_STATUSCODE_BADCONNECTIONCLOSED;
}

UA_StatusCode close_connection(UA_ConnectionManager* manager, std::uintptr_t connection) {
    Loopback& loopback = loopback_of(manager);
    if (connection == loopback.connection) {
        loopback.closed_by_server = true;
    }
    // The server's shutdown waits until its listening socket is closed.
    if (connection == kListenId && loopback.callback != nullptr) {
        loopback.callback(manager, kListenId, loopback.application, &loopback.listen_context,
                          UA_CONNECTIONSTATE_CLOSING, &UA_KEYVALUEMAP_NULL, UA_BYTESTRING_NULL);
    }
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode alloc_buffer(UA_ConnectionManager* /*manager*/, std::uintptr_t /*connection*/,
                           UA_ByteString* buffer, std::size_t size) {
    return UA_ByteString_allocBuffer(buffer, size);
}

void free_buffer(UA_ConnectionManager* /*manager*/, std::uintptr_t /*connection*/,
                 UA_ByteString* buffer) {
    UA_ByteString_clear(buffer);
}

void init_loopback(Loopback& loopback) {
    UA_EventSource& source = loopback.manager.eventSource;
    source.eventSourceType = UA_EVENTSOURCETYPE_CONNECTIONMANAGER;
    source.name = UA_STRING_STATIC("fuzz-loopback");
    source.start = start_source;
    source.stop = stop_source;
    source.free = free_source;
    // The server listens on the first connection manager for "tcp" it finds.
    loopback.manager.protocol = UA_STRING_STATIC("tcp");
    loopback.manager.openConnection = open_connection;
    loopback.manager.sendWithConnection = send_with_connection;
    loopback.manager.closeConnection = close_connection;
    loopback.manager.allocNetworkBuffer = alloc_buffer;
    loopback.manager.freeNetworkBuffer = free_buffer;
}

template <class Value, class Failure>
Value expect(dvk_common::Result<Value, Failure> result, const char* what) {
    if (!result) {
        give_up(what);
    }
    if constexpr (!std::is_void_v<Value>) {
        return std::move(*result);
    }
}

ua::NodeId string_id(const std::string& text) {
    return expect(ua::node_id_string(kNamespace, text), "node id");
}

// Sensor 0's alarm active, sensor 1's active and acknowledged, sensor 2's reset.
void set_alarm_states(ua::ServerLock& lock) {
    for (int sensor = 0; sensor < kSensors; ++sensor) {
        const ua::NodeId alarm = string_id(alarm_node(sensor));
        expect(ua::reset_condition(lock, alarm), "reset");
        expect(ua::set_condition_message(lock, alarm, "out of range"), "message");
        if (sensor < 2) {
            expect(ua::set_condition_active(lock, alarm), "active");
        }
        if (sensor == 1) {
            expect(ua::set_condition_acknowledged(lock, alarm), "acknowledged");
        }
    }
}

// The site folder under Objects, each sensor an object with a value and an
// OffNormal alarm, as the sink makes them.
void add_sensor_tree(ua::Server& server) {
    ua::ServerLock lock = server.lock();
    const ua::NodeId site = string_id(kSiteFolder);
    expect(ua::add_object_node(lock, site, ua::ns0_node_id(ua::ns0::ObjectsFolder), "Site", "Site",
                               "the sensors of one site"),
           "site folder");
    for (int sensor = 0; sensor < kSensors; ++sensor) {
        const std::string name = "Sensor " + std::to_string(sensor);
        const ua::NodeId object = string_id(sensor_node(sensor));
        expect(ua::add_object_node(lock, object, site, name, name, "a sensor"), "sensor");
        expect(ua::add_variable_node(lock, string_id(value_node(sensor)), object, "Value", "Value",
                                     "", ua::variant_from_double(20.5 + sensor)),
               "sensor value");
        const ua::NodeId alarm = expect(
            ua::create_condition(lock, string_id(alarm_node(sensor)), object,
                                 ua::ns0_node_id(vantic_sink_opcua::kOffNormalAlarmType),
                                 expect(ua::qualified_name(kNamespace, "Alarm"), "alarm name")),
            "alarm condition");
        expect(ua::set_condition_severity(lock, alarm, 500), "severity");
    }
    set_alarm_states(lock);
}

struct Harness {
    Loopback loopback;
    std::optional<ua::Server> server;
    UA_Server* lib = nullptr;
};

// The gateway's server configuration with unencrypted endpoints only: an
// encrypted channel cannot be fuzzed, and the rest of the server is the same.
vantic_sink_opcua::ServerConfig gateway_config() {
    vantic_sink_opcua::ServerConfig config;
    config.port = 0;
    config.security.policies = {ua::SecurityPolicy::None};
    config.security.modes = {ua::SecurityMode::None};
    config.application_info = {"urn:dravik:fuzz:gateway", "Fuzzed Gateway"};
    config.build_info = {"urn:dravik:fuzz", "Dravik GmbH", "Gateway", "0.0.0", "0"};
    return config;
}

Harness* build_harness() {
    auto* made = new Harness();  // NOLINT(cppcoreguidelines-owning-memory)
    init_loopback(made->loopback);
    auto builder =
        expect(vantic_sink_opcua::configure_server(gateway_config()), "configure the server");
    made->lib = ua::detail::ServerBuilderAccess::lib(builder);
    UA_EventLoop* loop = UA_Server_getConfig(made->lib)->eventLoop;
    if (loop == nullptr || loop->registerEventSource(loop, &made->loopback.manager.eventSource) !=
                               UA_STATUSCODE_GOOD) {
        give_up("register the connection manager");
    }
    // The body of the server's thread is not run: the fuzz thread drives the loop.
    const ua::detail::ThreadStarter idle = [](const std::function<void()>& /*body*/) {
        return std::thread([] {});
    };
    made->server.emplace(expect(ua::detail::ServerBuilderAccess::build(std::move(builder), idle),
                                "start the server"));
    if (made->loopback.callback == nullptr) {
        give_up("the server does not listen on the connection manager");
    }
    add_sensor_tree(*made->server);
    return made;
}

// The harness of the server that the next input gets. Never released at the
// end: the server lives as long as the process.
Harness*& current() {
    static Harness* made = build_harness();
    return made;
}

Harness& harness() {
    return *current();
}

// The EventId of the sensor's alarm now; empty when it has none.
std::vector<std::uint8_t> current_event_id(UA_Server* lib, int sensor) {
    const std::string alarm = alarm_node(sensor);
    UA_Variant value;
    UA_Variant_init(&value);
    std::vector<std::uint8_t> id;
    if (UA_Server_readObjectProperty(
            lib, UA_NODEID_STRING(kNamespace, const_cast<char*>(alarm.c_str())),
            UA_QUALIFIEDNAME(0, const_cast<char*>("EventId")), &value) == UA_STATUSCODE_GOOD &&
        UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_BYTESTRING])) {
        const auto* bytes = static_cast<const UA_ByteString*>(value.data);
        id.assign(bytes->data, bytes->data + bytes->length);
    }
    UA_Variant_clear(&value);
    return id;
}

// What the server gave this connection so far, for the placeholders.
struct Given {
    std::optional<std::uint32_t> channel;
    std::optional<std::uint32_t> token;
    std::vector<std::uint32_t> subscriptions;
    std::optional<UA_Guid> session;
};

// The binary encoding of a GUID.
std::array<std::uint8_t, 16> guid_bytes(const UA_Guid& guid) {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(guid.data1 >> (8 * i));
    }
    bytes[4] = static_cast<std::uint8_t>(guid.data2);
    bytes[5] = static_cast<std::uint8_t>(guid.data2 >> 8);
    bytes[6] = static_cast<std::uint8_t>(guid.data3);
    bytes[7] = static_cast<std::uint8_t>(guid.data3 >> 8);
    std::memcpy(&bytes[8], guid.data4, 8);
    return bytes;
}

UA_Guid session_placeholder() {
    UA_Guid guid{};
    guid.data1 = kSessionPlaceholder;
    return guid;
}

// One piece of the input, the placeholders replaced.
std::vector<std::uint8_t> prepared(UA_Server* lib, std::span<const std::uint8_t> piece,
                                   bool symmetric, const Given& given) {
    std::vector<std::uint8_t> bytes(piece.begin(), piece.end());
    if (!symmetric || bytes.size() < 16) {
        return bytes;
    }
    if (given.channel && read_u32(bytes, 8) == kChannelPlaceholder) {
        write_u32(bytes, 8, *given.channel);
    }
    if (given.token && read_u32(bytes, 12) == kTokenPlaceholder) {
        write_u32(bytes, 12, *given.token);
    }
    if (given.session) {
        const auto placeholder = guid_bytes(session_placeholder());
        const auto token = guid_bytes(*given.session);
        for (auto at = std::search(bytes.begin() + 24, bytes.end(), placeholder.begin(),
                                   placeholder.end());
             at != bytes.end();
             at = std::search(at + 16, bytes.end(), placeholder.begin(), placeholder.end())) {
            std::copy(token.begin(), token.end(), at);
        }
    }
    for (int sensor = 0; sensor < kSensors; ++sensor) {
        const std::vector<std::uint8_t> placeholder = event_placeholder(sensor);
        auto at =
            std::search(bytes.begin() + 24, bytes.end(), placeholder.begin(), placeholder.end());
        if (at == bytes.end()) {
            continue;
        }
        const std::vector<std::uint8_t> event = current_event_id(lib, sensor);
        for (; at != bytes.end() && event.size() == placeholder.size();
             at = std::search(at + 16, bytes.end(), placeholder.begin(), placeholder.end())) {
            std::copy(event.begin(), event.end(), at);
        }
    }
    for (std::size_t at = 24; !given.subscriptions.empty() && at + 4 <= bytes.size(); ++at) {
        const std::uint32_t value = read_u32(bytes, at);
        const std::uint32_t index = value - kSubscriptionPlaceholder;
        if (value >= kSubscriptionPlaceholder && index < given.subscriptions.size()) {
            write_u32(bytes, at, given.subscriptions[index]);
            at += 3;
        }
    }
    return bytes;
}

// The body of a reply chunk of a single-chunk message, decoded as `type` when
// the chunk carries that type's encoding.
template <class Body>
std::optional<Body> reply_body(std::span<const std::uint8_t> reply, const UA_DataType& type) {
    const std::vector<Chunk> chunks = split_chunks(reply);
    if (chunks.size() != 1 || chunks[0].message_type != "MSG" || chunks[0].chunk_type != 'F' ||
        chunks[0].body_type != type.binaryEncodingId.identifier.numeric || reply[24] != 0x01) {
        return std::nullopt;
    }
    const std::size_t body = 28;
    // The library only reads the buffer.
    const UA_ByteString view{reply.size() - body,
                             const_cast<std::uint8_t*>(reply.data() + body)};  // NOLINT
    Body decoded{};
    if (UA_decodeBinary(&view, &decoded, &type, nullptr) != UA_STATUSCODE_GOOD) {
        return std::nullopt;
    }
    return decoded;
}

// The channel and token of an OPN reply (from the response's security
// token), the id of a subscription made.
void learn(std::span<const std::uint8_t> reply, Given& given) {
    if (auto made =
            reply_body<UA_CreateSessionResponse>(reply, UA_TYPES[UA_TYPES_CREATESESSIONRESPONSE])) {
        if (made->authenticationToken.identifierType == UA_NODEIDTYPE_GUID) {
            given.session = made->authenticationToken.identifier.guid;
        }
        UA_CreateSessionResponse_clear(&*made);
        return;
    }
    if (auto made = reply_body<UA_CreateSubscriptionResponse>(
            reply, UA_TYPES[UA_TYPES_CREATESUBSCRIPTIONRESPONSE])) {
        if (made->responseHeader.serviceResult == UA_STATUSCODE_GOOD &&
            given.subscriptions.size() < kSubscriptionPlaceholders) {
            given.subscriptions.push_back(made->subscriptionId);
        }
        UA_CreateSubscriptionResponse_clear(&*made);
        return;
    }
    if (reply.size() < 12 || std::memcmp(reply.data(), "OPN", 3) != 0) {
        return;
    }
    const std::optional<std::size_t> sequence = opn_sequence_header(reply);
    const std::size_t body = sequence ? *sequence + 8 : reply.size();
    if (ns0_numeric_at(reply, body) != UA_NS0ID_OPENSECURECHANNELRESPONSE_ENCODING_DEFAULTBINARY ||
        reply[body] != 0x01) {
        return;
    }
    const std::size_t response = body + 4;
    // The library only reads the buffer.
    const UA_ByteString view{reply.size() - response,
                             const_cast<std::uint8_t*>(reply.data() + response)};  // NOLINT
    UA_OpenSecureChannelResponse decoded;
    UA_OpenSecureChannelResponse_init(&decoded);
    if (UA_decodeBinary(&view, &decoded, &UA_TYPES[UA_TYPES_OPENSECURECHANNELRESPONSE], nullptr) ==
        UA_STATUSCODE_GOOD) {
        given.channel = decoded.securityToken.channelId;
        given.token = decoded.securityToken.tokenId;
    }
    UA_OpenSecureChannelResponse_clear(&decoded);
}

// Hands a piece of the input to the server as received bytes.
void deliver(Harness& h, void** context, std::vector<std::uint8_t>& bytes) {
    const UA_ByteString message{bytes.size(), bytes.data()};
    h.loopback.callback(&h.loopback.manager, h.loopback.connection, h.loopback.application, context,
                        UA_CONNECTIONSTATE_ESTABLISHED, &UA_KEYVALUEMAP_NULL, message);
}

// A counter of the server's diagnostics summary.
std::uint32_t summary_count(UA_Server* lib, std::uint32_t counter) {
    UA_Variant value;
    UA_Variant_init(&value);
    std::uint32_t count = 0;
    if (UA_Server_readValue(lib, UA_NODEID_NUMERIC(0, counter), &value) == UA_STATUSCODE_GOOD &&
        UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_UINT32])) {
        count = *static_cast<const UA_UInt32*>(value.data);
    }
    UA_Variant_clear(&value);
    return count;
}

// The next input gets a fresh server when this one still holds what a
// client made: a subscription whose session closed without deleting it stays
// for its lifetime, and the server's totals would fill up input by input.
// A session left after the input is the target's to find, so only a kept
// subscription gets a fresh server.
void start_afresh_if_subscribed() {
    if (held().subscriptions == 0) {
        return;
    }
    Harness* const used = current();
    // The fuzz thread drives the loop; the server's own thread never ran.
    UA_Server_run_shutdown(used->lib);
    used->server.reset();
    delete used;  // NOLINT(cppcoreguidelines-owning-memory)
    current() = build_harness();
}

}  // namespace

Held held() {
    Harness& h = harness();
    const ua::ServerLock lock = h.server->lock();
    return {
        summary_count(
            h.lib, UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SERVERDIAGNOSTICSSUMMARY_CURRENTSESSIONCOUNT),
        summary_count(
            h.lib,
            UA_NS0ID_SERVER_SERVERDIAGNOSTICS_SERVERDIAGNOSTICSSUMMARY_CURRENTSUBSCRIPTIONCOUNT),
    };
}

std::string sensor_node(int sensor) {
    return std::string(kSiteFolder) + "/sensor-" + std::to_string(sensor);
}

std::string value_node(int sensor) {
    return sensor_node(sensor) + "/value";
}

std::string alarm_node(int sensor) {
    return sensor_node(sensor) + "/alarm";
}

std::vector<std::uint8_t> event_placeholder(int sensor) {
    std::vector<std::uint8_t> bytes(16, 0);
    bytes[0] = 0xf0;
    bytes[1] = 0x0d;
    bytes[2] = 0xe7;
    bytes[3] = 0x1d;
    bytes[4] = static_cast<std::uint8_t>(sensor);
    return bytes;
}

std::vector<Chunk> split_chunks(std::span<const std::uint8_t> bytes) {
    std::vector<Chunk> chunks;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const std::uint32_t size = read_u32(bytes, at + 4);
        if (size < 8 || size > bytes.size() - at) {
            break;
        }
        const std::span<const std::uint8_t> chunk = bytes.subspan(at, size);
        Chunk made{std::string(reinterpret_cast<const char*>(chunk.data()), 3),  // NOLINT
                   static_cast<char>(chunk[3]), 0, std::nullopt, chunk};
        if ((made.message_type == "MSG" || made.message_type == "CLO") && size >= 24) {
            made.request_id = read_u32(chunk, 20);
            made.body_type = ns0_numeric_at(chunk, 24);
        } else if (made.message_type == "OPN") {
            if (const auto sequence = opn_sequence_header(chunk)) {
                made.request_id = read_u32(chunk, *sequence + 4);
                made.body_type = ns0_numeric_at(chunk, *sequence + 8);
            }
        }
        chunks.push_back(made);
        at += size;
    }
    return chunks;
}

Exchange exchange(std::span<const std::uint8_t> input) {
    Harness& h = harness();
    Exchange result;
    {
        ua::ServerLock lock = h.server->lock();
        Loopback& loopback = h.loopback;
        loopback.connection = loopback.next_connection++;
        loopback.closed_by_server = false;
        loopback.replies = &result.replies;
        // A new connection starts with the listening socket's context.
        void* context = loopback.listen_context;
        Given given;
        std::size_t delivered = 0;
        for (const Chunk& chunk : split_chunks(input)) {
            if (loopback.closed_by_server) {
                break;
            }
            const bool symmetric = chunk.message_type == "MSG" || chunk.message_type == "CLO";
            std::vector<std::uint8_t> bytes = prepared(h.lib, chunk.bytes, symmetric, given);
            const std::size_t replied = result.replies.size();
            deliver(h, &context, bytes);
            delivered += chunk.bytes.size();
            for (std::size_t i = replied; i < result.replies.size(); ++i) {
                learn(result.replies[i], given);
            }
        }
        if (!loopback.closed_by_server && delivered < input.size()) {
            std::vector<std::uint8_t> rest(input.begin() + static_cast<std::ptrdiff_t>(delivered),
                                           input.end());
            deliver(h, &context, rest);
        }
        result.closed_by_server = loopback.closed_by_server;
        // The connection's last callback, whoever closed it.
        loopback.callback(&loopback.manager, loopback.connection, loopback.application, &context,
                          UA_CONNECTIONSTATE_CLOSING, &UA_KEYVALUEMAP_NULL, UA_BYTESTRING_NULL);
        loopback.replies = nullptr;
        loopback.connection = 0;
    }
    ua::testing::close_all_sessions(*h.server);
    const std::vector<Chunk> sent = split_chunks(input);
    if (std::ranges::any_of(sent, [](const Chunk& chunk) {
            return chunk.body_type ==
                   UA_TYPES[UA_TYPES_CALLREQUEST].binaryEncodingId.identifier.numeric;
        })) {
        ua::ServerLock lock = h.server->lock();
        set_alarm_states(lock);
    }
    // What the closing left for later (the channel's and sessions' memory).
    UA_Server_run_iterate(h.lib, false);
    UA_Server_run_iterate(h.lib, false);
    start_afresh_if_subscribed();
    return result;
}

}  // namespace fuzz::opcua
