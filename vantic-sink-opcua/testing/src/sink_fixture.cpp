/*
 * Builds what a sink test feeds in and reads back what the sink left on the server. An OwnStore is
 * made first, because test_server_config takes its location and fingerprint; that server record
 * goes into sink_config, and SinkWorld::create turns the result into a running sink.
 * description_of and data_point_of make the input for it. The reading helpers take the server's
 * lock, call the C library directly and copy the results into C++ types. SinkWorld blocks the
 * calling thread on each asynchronous step, so tests read as plain sequences.
 */
#include "vantic_sink_opcua/testing/sink_fixture.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "dvk_certificate_manager/certificate_store.hpp"
#include "lib_access.hpp"
#include "server_internal.hpp"

namespace vantic_sink_opcua::testing {

namespace cm = dvk_certificate_manager;

namespace {

// Takes the explicit length because a UA_String has no terminating zero. The result is a copy, so
// the source may be cleared afterwards.
std::string text_of(const UA_String& text) {
    return {reinterpret_cast<const char*>(text.data), text.length};
}

}  // namespace

OwnStore::OwnStore()
    : credentials_(ua::testing::make_credentials({"Test Server", "urn:test:server"})) {
    // Runs in the body, when both members exist: add reaches store_ through location(). The key
    // goes in too, since this is the certificate test_server_config names.
    add(credentials_, true);
}

void OwnStore::add(const ua::testing::Credentials& credentials, bool with_key) const {
    auto bucket = cm::create_bucket(cm::own_bucket(location()));
    // A null key pointer stores the certificate alone. A failed bucket and a failed insertion both
    // throw, so no test goes on with a half-filled store.
    if (!bucket || !cm::add_certificate(*bucket, credentials.certificate,
                                        with_key ? &credentials.private_key : nullptr)) {
        throw std::runtime_error("could not fill the own bucket");
    }
}

std::vector<std::uint8_t> thumbprint_of(const cm::Certificate& certificate) {
    const cm::Thumbprint thumbprint = cm::certificate_thumbprint(certificate);
    return {thumbprint.begin(), thumbprint.end()};
}

std::vector<std::uint8_t>& fingerprint_of(ServerConfig& config) {
    // Returns a reference into the configuration, so a test can change the thumbprint in place.
    // std::get throws if the certificate alternative is not LoadFromStore.
    return std::get<LoadFromStore>(config.security.certificate).fingerprint;
}

cm::StoreLocation OwnStore::location() const {
    return cm::StoreLocation::directory(store_.root());
}

std::vector<std::uint8_t> OwnStore::fingerprint() const {
    return thumbprint_of(credentials_.certificate);
}

ServerConfig test_server_config(const OwnStore& store, std::uint16_t port) {
    ServerConfig config;
    config.port = port;
    // The fingerprint selects the certificate within the store; the final true accepts every
    // client certificate.
    config.security.certificate = LoadFromStore{store.location(), store.fingerprint(), true};
    config.security.policies = {ua::SecurityPolicy::None};
    config.security.modes = {ua::SecurityMode::None};
    config.build_info = {"urn:test:product", "Test Maker", "Test Product", "1.0", "7"};
    // The URI is the one OwnStore puts into its certificate; change both together.
    config.application_info = {"urn:test:server", "Test Server"};
    return config;
}

bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Without a socket nothing is known about the port, so it counts as taken.
        return false;
    }
    // Connections of an earlier server that linger in TIME_WAIT would otherwise make the bind
    // fail, although nothing listens any more.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Binding to the wildcard address also conflicts with a listener on a single address such as
    // 127.0.0.1.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

Config sink_config(ServerConfig server, std::string_view node) {
    Config config;
    config.server = std::move(server);
    // The parse result is unwrapped without a check, so the text must be a well-formed node id
    // such as "ns=1;s=Device".
    config.node = ua::parse_node_id(node).value();
    config.parent_node = default_parent_node();
    config.browse_name = "Device";
    config.display_name = "Device 7";
    return config;
}

void add_channels_subfolder(Config& config) {
    config.subfolder = SubFolderConfig{"Channel ", "Channels", "Channels"};
}

void add_sensor_alarm(Config& config) {
    // The alarm observes the component "source", so data points must come from a component of that
    // name for it to react. Both field names also occur in sensor_fields().
    const auto source = job::ComponentId::create("source").value();
    config.alarm = AlarmConfig{{source, "status_display"},
                               "DOWN",
                               "DOWN_ACKNOWLEDGED",
                               500,
                               MessageSource::ref({source, "message"})};
}

job::FqComponentId component(std::int64_t job_number, std::string_view name) {
    return {job::JobId(job_number), job::ComponentId::create(name).value()};
}

const std::vector<TestField>& sensor_fields() {
    // The ids are what data_point_of takes; the names are what the alarm and the "Channel " prefix
    // of add_channels_subfolder match. "CPU Load" lacks that prefix, which leaves one ordinary
    // field outside the subfolder.
    static const std::vector<TestField> fields = {
        {1000000, "status", job::DataType::UnsignedInteger},
        {1000001, "status_display", job::DataType::String},
        {1000003, "message", job::DataType::String},
        {7, "CPU Load", job::DataType::Float},
        {0, "Channel Traffic In", job::DataType::Float},
        {1, "Channel Traffic Out", job::DataType::Float},
    };
    return fields;
}

std::shared_ptr<const job::DataPointDescription> description_of(
    const job::FqComponentId& source, const std::vector<TestField>& fields) {
    auto description = std::make_shared<job::DataPointDescription>();
    for (const TestField& field : fields) {
        description->insert_field(source, job::FieldId(field.id), {field.name, field.type});
    }
    return description;
}

std::shared_ptr<const job::DataPoint> data_point_of(
    const job::FqComponentId& source,
    const std::vector<std::pair<std::int32_t, job::FieldResult>>& values) {
    job::Measurement measurement;
    for (const auto& [id, value] : values) {
        // When an id occurs twice in the list, the later value wins.
        measurement.fields.insert_or_assign(job::FieldId(id), value);
    }
    auto point = std::make_shared<job::DataPoint>();
    point->insert_measurement(source, std::move(measurement));
    return point;
}

std::optional<NodeTexts> node_texts(ua::Server& server, const ua::NodeId& node) {
    ua::ServerLock lock = server.lock();
    UA_Server* lib = ua::detail::lib(lock);
    UA_QualifiedName browse;
    UA_LocalizedText display;
    UA_LocalizedText description;
    // All three are initialised before the first read, because the clear calls below run even when
    // the && chain stops early and leaves some of them unread.
    UA_QualifiedName_init(&browse);
    UA_LocalizedText_init(&display);
    UA_LocalizedText_init(&description);
    std::optional<NodeTexts> texts;
    if (UA_Server_readBrowseName(lib, ua::detail::raw(node), &browse) == UA_STATUSCODE_GOOD &&
        UA_Server_readDisplayName(lib, ua::detail::raw(node), &display) == UA_STATUSCODE_GOOD &&
        UA_Server_readDescription(lib, ua::detail::raw(node), &description) == UA_STATUSCODE_GOOD) {
        texts =
            NodeTexts{std::to_string(browse.namespaceIndex) + ":" + text_of(browse.name),
                      text_of(display.text), text_of(display.locale), text_of(description.text)};
    }
    UA_QualifiedName_clear(&browse);
    UA_LocalizedText_clear(&display);
    UA_LocalizedText_clear(&description);
    return texts;
}

std::uint8_t event_notifier(ua::Server& server, const ua::NodeId& node) {
    ua::ServerLock lock = server.lock();
    // The read status is dropped, so an unreadable node gives 0, the same as a node without any
    // notifier bit.
    UA_Byte notifier = 0;
    (void)UA_Server_readEventNotifier(ua::detail::lib(lock), ua::detail::raw(node), &notifier);
    return notifier;
}

std::optional<ReadValue> read_value(ua::Server& server, const ua::NodeId& node) {
    ua::ServerLock lock = server.lock();
    UA_ReadValueId item;
    UA_ReadValueId_init(&item);
    // A shallow copy: the node id still belongs to the caller, which is why item is never cleared.
    item.nodeId = ua::detail::raw(node);
    item.attributeId = UA_ATTRIBUTEID_VALUE;
    UA_DataValue data = UA_Server_read(ua::detail::lib(lock), &item, UA_TIMESTAMPSTORETURN_BOTH);
    std::optional<ReadValue> read;
    if (data.hasValue) {
        read.emplace();
        read->value = data.value;
        // The variant's memory now belongs to the result. Emptying the source keeps
        // UA_DataValue_clear from freeing it a second time.
        UA_Variant_init(&data.value);
        // In OPC UA an absent status means Good.
        read->status = data.hasStatus ? data.status : UA_STATUSCODE_GOOD;
    }
    UA_DataValue_clear(&data);
    return read;
}

std::optional<double> double_of(const ReadValue& read) {
    // Matches a scalar Double only; a Float, an array or an empty variant gives none instead of
    // being converted.
    if (!UA_Variant_hasScalarType(&read.value, &UA_TYPES[UA_TYPES_DOUBLE])) {
        return std::nullopt;
    }
    return *static_cast<const double*>(read.value.data);
}

std::optional<std::string> string_of(const ReadValue& read) {
    if (!UA_Variant_hasScalarType(&read.value, &UA_TYPES[UA_TYPES_STRING])) {
        return std::nullopt;
    }
    return text_of(*static_cast<const UA_String*>(read.value.data));
}

std::uint16_t add_namespace(ua::Server& server, std::string_view uri) {
    ua::ServerLock lock = server.lock();
    // The C call needs a terminating zero, which a string_view does not promise.
    const std::string text(uri);
    return UA_Server_addNamespace(ua::detail::lib(lock), text.c_str());
}

ua::NodeId ns1(std::string_view text) {
    return ua::node_id_string(1, text).value();
}

std::shared_ptr<job::Consumer> SinkWorld::create(const Config& config,
                                                 const job::FqComponentId& id) {
    // The configuration travels as serialized text, so every sink made here also exercises the
    // serializer and the factory's reading of it.
    auto created =
        runtime.block_on(factory.create(serialize_opcua_sink_config(config).value(), id));
    if (!created) {
        // Records a failure without ending the test, so the caller has to check for null before
        // using the sink.
        ADD_FAILURE() << "creating the sink: " << dvk_common::error_chain_text(created.error());
        return nullptr;
    }
    return std::move(*created);
}

void SinkWorld::stop(const job::Consumer& sink) {
    // Two waits: the first delivers the request and yields the actor's state, the second returns
    // once that state is Stopped.
    auto state = runtime.block_on(sink.shutdown());
    runtime.block_on(dvk_actors::wait_until_stopped(std::move(state)));
}

SharedServer SinkWorld::server(const ServerConfig& config) {
    auto server = runtime.block_on(request_server(pool, config));
    if (!server) {
        // Throws rather than returning an empty reference, so callers can use the result at once.
        throw std::runtime_error("no server: " + dvk_common::error_chain_text(server.error()));
    }
    return std::move(*server);
}

}  // namespace vantic_sink_opcua::testing
