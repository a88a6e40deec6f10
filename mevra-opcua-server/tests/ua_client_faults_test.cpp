// The program's OPC UA server (the status server with sink nodes on it) under
// clients that misbehave: many short sessions, clients that vanish, one
// client with very many monitored items, an unknown certificate presented
// over and over. Each time the server must keep answering the clients that
// behave, and give back what the others took.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <open62541/client.h>
#include <open62541/server.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_common/testing/eventually.hpp"
#include "dvk_common/testing/sanitizers.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_tracing/capture.hpp"
#include "lib_access.hpp"
#include "mevra_opcua_server/server_status.hpp"
#include "opcua_binding/testing/address_relay.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "opcua_peer/peer.hpp"
#include "server_internal.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_sink_opcua/config.hpp"
#include "vantic_sink_opcua/sink.hpp"

namespace mevra_opcua_server {
namespace {

namespace cm = dvk_certificate_manager;
namespace job = vantic_core_job;
namespace sink = vantic_sink_opcua;
namespace ua = opcua_binding;
namespace uat = opcua_binding::testing;
using dvk_common::testing::eventually;
using nlohmann::json;
using namespace std::chrono_literals;

// ---- What the process holds ----------------------------------------------------

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Footprint {
    std::size_t descriptors = open_descriptors();
    std::size_t resident = resident_bytes();
    std::size_t heap = dvk_common::testing::heap_in_use();
};

constexpr std::size_t kMiB = std::size_t{1024} * 1024;

// The growth from `before` to now stays within the bounds: a leaked session
// or channel costs tens of kilobytes, so a thousand of them exceed the heap
// bound many times over; the resident bound is loose, for the allocator's
// own caches.
[[maybe_unused]] void expect_flat(const Footprint& before, std::string_view what) {
    const Footprint after;
    SCOPED_TRACE(what);
    EXPECT_LE(after.descriptors, before.descriptors + 2)
        << before.descriptors << " descriptors before, " << after.descriptors << " after";
    EXPECT_LE(after.heap, before.heap + kMiB)
        << before.heap / 1024 << " KiB of heap before, " << after.heap / 1024 << " KiB after";
    if (!dvk_common::testing::kSanitized) {
        EXPECT_LE(after.resident, before.resident + 16 * kMiB)
            << before.resident / kMiB << " MiB resident before, " << after.resident / kMiB
            << " MiB after";
    }
}

// Every request to the server waits for its loop's next turn (at most 50 ms),
// so a thousand sessions take minutes; the suite runs a quarter of the
// counts, MEVRA_UA_FAULTS_FULL=1 the whole.
bool full_run() {
    const char* full = std::getenv("MEVRA_UA_FAULTS_FULL");  // NOLINT(concurrency-mt-unsafe)
    return full != nullptr && std::string_view(full) == "1";
}

// ---- The program's server ------------------------------------------------------

// The program's server application URI, for a certificate in the own bucket.
uat::Credentials server_credentials() {
    return uat::make_credentials({"Mevra OPC UA Server", std::string(kApplicationUri)});
}

class ProgramServer {
  public:
    // With a store whose own bucket holds a 2048-bit server certificate (a
    // 4096-bit one made at start-up would only slow the tests down); client
    // certificates must be trusted unless `accept_all`.
    explicit ProgramServer(bool unencrypted_endpoint, bool accept_all = false) {
        auto own = cm::create_bucket(cm::own_bucket(location()));
        const uat::Credentials credentials = server_credentials();
        if (!own || !cm::add_certificate(*own, credentials.certificate, &credentials.private_key)) {
            throw std::runtime_error("could not fill the own bucket");
        }
        settings_.opcua.port = uat::free_port();
        settings_.opcua.enable_unencrypted_endpoint = unencrypted_endpoint;
        settings_.opcua.certificate.store_path = location();
        settings_.opcua.certificate.accept_all_client_certificates = accept_all;
        auto status = runtime_.block_on(create_status_server(settings_, runtime_.executor()));
        if (!status) {
            throw std::runtime_error("no status server: " +
                                     dvk_common::error_chain_text(status.error()));
        }
        status_.emplace(std::move(*status));
        auto server =
            runtime_.block_on(sink::request_server(status_->server_pool, status_->server_config));
        if (!server) {
            throw std::runtime_error("no shared server");
        }
        server_ = std::move(*server);
    }

    [[nodiscard]] std::uint16_t port() const { return settings_.opcua.port; }
    [[nodiscard]] std::string url() const { return uat::endpoint_url(port()); }
    [[nodiscard]] const uat::TestStore& store() const { return store_; }
    [[nodiscard]] dvk_runtime::Runtime& runtime() { return runtime_; }

    [[nodiscard]] UA_ServerStatistics statistics() {
        ua::ServerLock lock = server_->lock();
        return UA_Server_getStatistics(ua::detail::lib(lock));
    }
    void set_session_reclaim_idle(std::chrono::milliseconds idle) {
        ua::detail::ServerAccess::set_session_reclaim_idle(*server_, idle);
    }
    [[nodiscard]] UA_ServerConfig& config() {
        ua::ServerLock lock = server_->lock();
        return *UA_Server_getConfig(ua::detail::lib(lock));
    }

    // A sensor-like sink "Sensor<n>" below Objects with `fields` Float
    // fields "Value <i>"; their nodes are ns=1;s=Sensor<n>.Value<i>.
    void add_sensor(int number, int fields) {
        sink::Config config;
        config.server = status_->server_config;
        config.node = ua::parse_node_id("ns=1;s=Sensor" + std::to_string(number)).value();
        config.parent_node = sink::default_parent_node();
        config.browse_name = "Sensor" + std::to_string(number);
        config.display_name = "Sensor " + std::to_string(number);
        const sink::OpcUaSinkFactory factory(status_->server_pool);
        const job::FqComponentId id{job::JobId(number), job::ComponentId::create("sink").value()};
        auto created = runtime_.block_on(
            factory.create(sink::serialize_opcua_sink_config(config).value(), id));
        if (!created) {
            throw std::runtime_error("no sink: " + dvk_common::error_chain_text(created.error()));
        }
        auto description = std::make_shared<job::DataPointDescription>();
        for (int field = 0; field < fields; ++field) {
            description->insert_field(source(number), job::FieldId(field),
                                      {"Value " + std::to_string(field), job::DataType::Float});
        }
        if (!runtime_.block_on((*created)->send_data_description(std::move(description)))) {
            throw std::runtime_error("the sink refused its description");
        }
        sinks_.push_back({std::move(*created), fields});
    }

    // Every field of every sensor gets the value, as one data point per sensor.
    void set_all_values(double value) {
        for (std::size_t index = 0; index < sinks_.size(); ++index) {
            job::Measurement measurement;
            for (int field = 0; field < sinks_[index].fields; ++field) {
                measurement.fields.insert_or_assign(job::FieldId(field),
                                                    job::FieldValue::float_value(value));
            }
            auto point = std::make_shared<job::DataPoint>();
            point->insert_measurement(source(static_cast<int>(index)), std::move(measurement));
            if (!runtime_.block_on(sinks_[index].consumer->send_data_point(std::move(point)))) {
                throw std::runtime_error("the sink refused a data point");
            }
        }
    }

  private:
    struct Sensor {
        std::shared_ptr<job::Consumer> consumer;
        int fields;
    };
    static job::FqComponentId source(int number) {
        return {job::JobId(number), job::ComponentId::create("source").value()};
    }
    [[nodiscard]] cm::StoreLocation location() const {
        return cm::StoreLocation::directory(store_.root());
    }

    uat::TestStore store_;
    dvk_runtime::Runtime runtime_{2};
    Settings settings_ = Settings::default_value();
    std::optional<StatusServer> status_;
    sink::SharedServer server_;
    std::vector<Sensor> sinks_;
};

// A well-behaved client reads the diagnostics flag, which is always there.
void expect_served(std::uint16_t port, const uat::Credentials& trusted, std::string_view when) {
    SCOPED_TRACE(when);
    uat::TestClient client(trusted, ua::SecurityPolicy::Basic256Sha256,
                           ua::SecurityMode::SignAndEncrypt);
    ASSERT_EQ(client.connect(port), UA_STATUSCODE_GOOD);
    UA_Variant value;
    UA_Variant_init(&value);
    EXPECT_EQ(client.read_value(connected_node_id().value(), value), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(UA_Variant_hasScalarType(&value, &UA_TYPES[UA_TYPES_BOOLEAN]));
    UA_Variant_clear(&value);
}

uat::Credentials trusted_client(const ProgramServer& server) {
    uat::Credentials credentials = uat::make_credentials({"Trusted Client", "urn:test:trusted"});
    server.store().trust(credentials.certificate);
    return credentials;
}

// Shuts down every socket of this process that is connected to the port, as
// if the clients' host had vanished: the clients send nothing more, neither
// CloseSession nor CloseSecureChannel. The server's own sockets on that port
// are left alone.
std::size_t sever_connections_to(std::uint16_t port) {
    std::size_t severed = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
            ::shutdown(fd, SHUT_RDWR);
            ++severed;
        }
    }
    return severed;
}

// Opens a plain TCP connection to the port, writes `bytes` and resets the
// connection (linger 0), as a client that dies in the middle of a message.
void reset_after(std::uint16_t port, std::string_view bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    ::close(fd);
}

// The start of a Hello message that announces 56 bytes and brings 20.
constexpr std::string_view kHalfHello{
    "HELF\x38\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x01\x00", 20};

// Opens `count` sessions, each closed before the next, in `clients` threads
// at once as independent clients of one machine would. They stay well inside
// the share of one address: a channel the server has not closed yet behind its
// client still counts, and a session past the share would take the place of
// another client's that is not activated yet.
void open_and_close_sessions(std::uint16_t port, const uat::Credentials* secure, int count,
                             int clients = 8) {
    const auto one_client = [&](int sessions) {
        for (int i = 0; i < sessions; ++i) {
            std::optional<uat::TestClient> client;
            if (secure != nullptr) {
                client.emplace(*secure, ua::SecurityPolicy::Basic256Sha256,
                               ua::SecurityMode::SignAndEncrypt);
            } else {
                client.emplace();
            }
            const UA_StatusCode status = client->connect(port);
            if (status != UA_STATUSCODE_GOOD) {
                ADD_FAILURE() << "session " << i << ": " << UA_StatusCode_name(status);
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(clients));
    for (int client = 0; client < clients; ++client) {
        threads.emplace_back(one_client, count / clients + (client < count % clients ? 1 : 0));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

TEST(UaClientFaultsTest, ManySessionsOpenedAndClosedLeaveNothingBehind) {
    const int sessions = full_run() ? 1000 : 250;
    ProgramServer server(true);
    const auto trusted = trusted_client(server);
    struct Case {
        std::string_view name;
        const uat::Credentials* credentials;
    };
    for (const Case& row :
         {Case{"Basic256Sha256 SignAndEncrypt", &trusted}, Case{"None", nullptr}}) {
        SCOPED_TRACE(row.name);
        // The first sessions fill the allocator's and the library's caches.
        open_and_close_sessions(server.port(), row.credentials, 20);
        ASSERT_TRUE(eventually([&] { return server.statistics().scs.currentChannelCount == 0; }));
        const Footprint before;
        const std::size_t opened = server.statistics().ss.cumulatedSessionCount;
        open_and_close_sessions(server.port(), row.credentials, sessions);
        EXPECT_TRUE(eventually([&] {
            const UA_ServerStatistics now = server.statistics();
            return now.scs.currentChannelCount == 0 && now.ss.currentSessionCount == 0;
        })) << "every channel and session closed";
        EXPECT_EQ(server.statistics().ss.cumulatedSessionCount, opened + sessions);
        expect_flat(before, row.name);
        expect_served(server.port(), trusted, "after the sessions");
    }
}

TEST(UaClientFaultsTest, ClientsThatVanishAreReclaimedAndOthersStillServed) {
    ProgramServer server(true);
    const auto trusted = trusted_client(server);

    // A foreign client that dies with its session open and a subscription.
    auto started = opcua_peer::Peer::start();
    ASSERT_TRUE(started) << started.error().text;
    const uat::TempDir pki;
    auto connection = started->request({{"op", "connect"},
                                        {"endpointUrl", server.url()},
                                        {"pkiFolder", (pki.path() / "peer").string()},
                                        {"sessionTimeoutMs", 2000}});
    ASSERT_TRUE(connection) << connection.error().text;
    const std::string connected = ua::to_string(connected_node_id().value());
    auto monitored = started->request(
        {{"op", "monitor_values"}, {"nodeIds", {connected}}, {"publishingInterval", 100}});
    ASSERT_TRUE(monitored) << monitored.error().text;
    ASSERT_EQ(server.statistics().ss.currentSessionCount, 1U);
    const std::size_t timed_out = server.statistics().ss.sessionTimeoutCount;
    started->kill();

    // Plain TCP clients that die in the middle of a message or before one.
    reset_after(server.port(), kHalfHello);
    reset_after(server.port(), "");
    expect_served(server.port(), trusted, "after the clients vanished");

    EXPECT_TRUE(eventually([&] {
        const UA_ServerStatistics now = server.statistics();
        return now.scs.currentChannelCount == 0 && now.ss.currentSessionCount == 0;
    })) << "the vanished session times out";
    EXPECT_EQ(server.statistics().ss.sessionTimeoutCount, timed_out + 1);
    expect_served(server.port(), trusted, "after the session was reclaimed");
}

TEST(UaClientFaultsTest, AFullServerMakesRoomByClosingTheSessionsOfVanishedClients) {
    const dvk_tracing::ScopedCapture capture;
    ProgramServer server(true);
    const auto trusted = trusted_client(server);
    // While the clients connect, the first of them go without requests long
    // enough to be reclaimed (a load that stalls the test for a moment makes
    // it certain); a reclaim then would take a session from a client still
    // there. None may go until all have vanished.
    server.set_session_reclaim_idle(std::chrono::hours(24));
    const std::size_t limit = server.config().maxSessions;

    // As many clients as the server takes, which then vanish with their
    // sessions open; from several machines, each within its share.
    const std::size_t share = server.config().maxSessionsPerAddress;
    std::vector<std::unique_ptr<uat::AddressRelay>> machines;
    for (std::size_t held = 0; held < limit; held += share) {
        machines.push_back(std::make_unique<uat::AddressRelay>(
            server.port(), "127.0.0." + std::to_string(machines.size() + 2)));
    }
    std::vector<std::unique_ptr<uat::TestClient>> clients(limit);
    constexpr std::size_t kThreads = 10;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (std::size_t first = 0; first < kThreads; ++first) {
        threads.emplace_back([&, first] {
            for (std::size_t i = first; i < limit; i += kThreads) {
                clients[i] = std::make_unique<uat::TestClient>();
                EXPECT_EQ(clients[i]->connect(machines[i % machines.size()]->port()),
                          UA_STATUSCODE_GOOD)
                    << "client " << i;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_EQ(server.statistics().ss.currentSessionCount, limit);
    std::size_t severed = 0;
    for (const auto& machine : machines) {
        severed += sever_connections_to(machine->port());
    }
    // A client's connection of its endpoint lookup may still be closing on
    // a loaded machine: at least every client's own connection is severed.
    EXPECT_GE(severed, limit);
    ASSERT_TRUE(eventually([&] { return server.statistics().scs.currentChannelCount == 0; }));
    {
        // Sessions that had a request more recently than the idle time keep their slots.
        uat::TestClient refused;
        EXPECT_EQ(refused.connect(server.port()), UA_STATUSCODE_BADTOOMANYSESSIONS);
    }
    ASSERT_EQ(server.statistics().ss.currentSessionCount, limit);
    server.set_session_reclaim_idle(200ms);

    // The vanished sessions would keep their slots for the client's time-out
    // (twenty minutes here); new clients get sessions long before, each in
    // the place of the one without requests for the longest time.
    expect_served(server.port(), trusted, "while the server is full of vanished sessions");
    uat::TestClient plain;
    EXPECT_EQ(plain.connect(server.port()), UA_STATUSCODE_GOOD);
    EXPECT_LE(server.statistics().ss.currentSessionCount, limit);
    EXPECT_TRUE(capture->wait_for(
        [](const dvk_tracing::CapturedEvent& event) {
            const auto text = event.fields.find("msg");
            return text != event.fields.end() &&
                   text->second.find(
                       "Session removed to make room for a new one: it had no "
                       "request for") != std::string::npos;
        },
        1s));
}

TEST(UaClientFaultsTest, AClientWithTenThousandMonitoredItemsIsKeptUpWith) {
    constexpr int kSensors = 100;
    constexpr int kFields = 100;
    ProgramServer server(true);
    const auto trusted = trusted_client(server);
    std::vector<std::string> nodes;
    for (int sensor = 0; sensor < kSensors; ++sensor) {
        server.add_sensor(sensor, kFields);
        for (int field = 0; field < kFields; ++field) {
            nodes.push_back("ns=1;s=Sensor" + std::to_string(sensor) + ".Value" +
                            std::to_string(field));
        }
    }
    server.set_all_values(0.0);

    auto started = opcua_peer::Peer::start();
    ASSERT_TRUE(started) << started.error().text;
    auto& peer = *started;
    const uat::TempDir pki;
    ASSERT_TRUE(peer.request({{"op", "connect"},
                              {"endpointUrl", server.url()},
                              {"pkiFolder", (pki.path() / "peer").string()}}));
    auto monitored = peer.request({{"op", "monitor_values"}, {"nodeIds", nodes}}, 120s);
    ASSERT_TRUE(monitored) << monitored.error().text;
    EXPECT_EQ(monitored->at("created"), kSensors * kFields) << monitored->dump();
    auto initial = peer.request({{"op", "wait_values"}, {"value", 0.0}, {"timeoutMs", 60000}}, 90s);
    ASSERT_TRUE(initial) << initial.error().text;

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server.set_all_values(round);
        expect_served(server.port(), trusted, "while the values change");
        auto seen = peer.request(
            {{"op", "wait_values"}, {"value", static_cast<double>(round)}, {"timeoutMs", 60000}},
            90s);
        EXPECT_TRUE(seen) << seen.error().text;
    }
}

TEST(UaClientFaultsTest, AnUnknownCertificatePresentedOverAndOverIsFiledOnce) {
    ProgramServer server(false);
    const auto trusted = trusted_client(server);
    const uat::Credentials unknown = uat::make_credentials({"Unknown Client", "urn:test:unknown"});
    const uat::Credentials other = uat::make_credentials({"Other Client", "urn:test:other"});
    const int attempts_made = full_run() ? 2000 : 500;
    constexpr int kClients = 25;
    // The attempts come from a machine of their own: those of one machine
    // may fill its share of the channels, and the trusted client is another's.
    const uat::AddressRelay stranger(server.port(), "127.0.0.2");
    // Every 100th attempt brings a second unknown certificate.
    const auto attempts = [&](int first) {
        for (int attempt = first; attempt < attempts_made; attempt += kClients) {
            uat::TestClient client(attempt % 100 == 99 ? other : unknown,
                                   ua::SecurityPolicy::Basic256Sha256,
                                   ua::SecurityMode::SignAndEncrypt);
            const UA_StatusCode status = client.connect(stranger.port());
            if (status == UA_STATUSCODE_GOOD) {
                ADD_FAILURE() << "attempt " << attempt << " got a session";
                return;
            }
        }
    };
    const Footprint before;
    std::vector<std::thread> threads;
    threads.reserve(kClients);
    for (int client = 0; client < kClients; ++client) {
        threads.emplace_back(attempts, client);
    }
    expect_served(server.port(), trusted, "during the attempts");
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(server.store().rejected_files().size(), 2U) << "one file per distinct certificate";
    expect_served(server.port(), trusted, "after the attempts");
    EXPECT_TRUE(eventually([&] { return server.statistics().scs.currentChannelCount == 0; }));
    expect_flat(before, "after the attempts");
}

}  // namespace
}  // namespace mevra_opcua_server
