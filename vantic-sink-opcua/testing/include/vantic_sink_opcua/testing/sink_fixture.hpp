#pragma once

// What the sink's server tests and its write benchmark share: a certificate
// store whose own bucket holds the test server's certificate (quick to build,
// unlike a self-signed 4096-bit key), server configurations on free loopback
// ports, the runtime with a server pool, and the reading of node attributes
// and values.

#include <open62541/server.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dvk_runtime/runtime.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_sink_opcua/config.hpp"
#include "vantic_sink_opcua/server_config.hpp"
#include "vantic_sink_opcua/server_pool.hpp"
#include "vantic_sink_opcua/sink.hpp"

namespace vantic_sink_opcua::testing {

namespace ua = opcua_binding;
namespace job = vantic_core_job;

// A directory store with the server certificate (and its key) for
// "urn:test:server" in its own bucket.
class OwnStore {
  public:
    OwnStore();
    [[nodiscard]] dvk_certificate_manager::StoreLocation location() const;
    [[nodiscard]] std::vector<std::uint8_t> fingerprint() const;
    [[nodiscard]] const ua::testing::TestStore& store() const { return store_; }
    // Another certificate in the own bucket, with its key or without.
    void add(const ua::testing::Credentials& credentials, bool with_key) const;

  private:
    ua::testing::TestStore store_;
    ua::testing::Credentials credentials_;
};

// Unencrypted endpoints (so that a test client needs no certificate), the
// store's certificate, every client certificate accepted.
[[nodiscard]] ServerConfig test_server_config(const OwnStore& store, std::uint16_t port);

[[nodiscard]] std::vector<std::uint8_t> thumbprint_of(
    const dvk_certificate_manager::Certificate& certificate);
// The thumbprint of a store configuration.
[[nodiscard]] std::vector<std::uint8_t>& fingerprint_of(ServerConfig& config);

// True when nothing listens on the port.
[[nodiscard]] bool port_is_free(std::uint16_t port);

// A sink configuration below the Objects folder.
[[nodiscard]] Config sink_config(ServerConfig server, std::string_view node);

// "Channel <n>" fields in the subfolder "Channels", as a sensor's sink has them.
void add_channels_subfolder(Config& config);

// The alarm of a sensor: source/status_display, "DOWN", "DOWN_ACKNOWLEDGED",
// message from source/message, severity 500.
void add_sensor_alarm(Config& config);

[[nodiscard]] job::FqComponentId component(std::int64_t job, std::string_view name);

struct TestField {
    std::int32_t id;
    std::string name;
    job::DataType type;
};

// The fields a sensor's source describes: the status, its text and message
// (the alarm's fields), a value of its own and two channels.
[[nodiscard]] const std::vector<TestField>& sensor_fields();

[[nodiscard]] std::shared_ptr<const job::DataPointDescription> description_of(
    const job::FqComponentId& source, const std::vector<TestField>& fields);

[[nodiscard]] std::shared_ptr<const job::DataPoint> data_point_of(
    const job::FqComponentId& source,
    const std::vector<std::pair<std::int32_t, job::FieldResult>>& values);

// Attributes read on the server, under its lock.
struct NodeTexts {
    std::string browse_name;  // "<namespace>:<name>"
    std::string display_name;
    std::string display_locale;
    std::string description;
};
[[nodiscard]] std::optional<NodeTexts> node_texts(ua::Server& server, const ua::NodeId& node);
[[nodiscard]] std::uint8_t event_notifier(ua::Server& server, const ua::NodeId& node);
// The Value with its status; none when the node cannot be read.
struct ReadValue {
    UA_Variant value;
    std::uint32_t status = 0;
    ReadValue() { UA_Variant_init(&value); }
    ReadValue(const ReadValue&) = delete;
    ReadValue& operator=(const ReadValue&) = delete;
    ReadValue(ReadValue&& other) noexcept : value(other.value), status(other.status) {
        UA_Variant_init(&other.value);
    }
    ReadValue& operator=(ReadValue&&) = delete;
    ~ReadValue() { UA_Variant_clear(&value); }
};
[[nodiscard]] std::optional<ReadValue> read_value(ua::Server& server, const ua::NodeId& node);
[[nodiscard]] std::optional<double> double_of(const ReadValue& read);
[[nodiscard]] std::optional<std::string> string_of(const ReadValue& read);
// Registers a namespace, so that node ids of its index can be added.
[[nodiscard]] std::uint16_t add_namespace(ua::Server& server, std::string_view uri);

[[nodiscard]] ua::NodeId ns1(std::string_view text);

// The runtime, a server pool and the sink factory over it.
struct SinkWorld {
    dvk_runtime::Runtime runtime{2};
    ServerPoolHandle pool = spawn_server_pool(runtime.executor());
    OpcUaSinkFactory factory{pool};

    // The sink's Consumer, or the test fails.
    std::shared_ptr<job::Consumer> create(const Config& config, const job::FqComponentId& id);
    // Sends the shutdown request and waits for Stopped.
    void stop(const job::Consumer& sink);
    // A reference of the pool's server for the configuration.
    SharedServer server(const ServerConfig& config);
};

}  // namespace vantic_sink_opcua::testing
