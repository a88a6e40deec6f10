// The built program while its Mevra server fails: down at the start, down
// while running, slower than the client's time limit, answering 5xx, bodies
// that are not JSON or cut in the middle, paging that loops, tagged objects
// that change. Each time the program keeps running, the values of what the
// fault touches stop reading as Good, `Connected` tells whether the server
// answers, nothing else is lost, and once the server is back every value is
// current again. Every wait is on an event: a request the double has seen, a
// value the server shows, a line of the program.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "mevra_api_double/mevra_api_double.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "peer_client.hpp"
#include "program_helpers.hpp"
#include "program_run.hpp"

namespace mevra_opcua_server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using mevra_api_double::MevraApiDouble;
using mevra_api_double::Rule;
using testing::config_yaml;
using testing::eventually;
using testing::PeerClient;
using testing::ProgramRun;
using testing::requests_to;
using TempDir = dvk_certificate_manager::test_certs::TempDir;

constexpr std::string_view kConnected = "ns=1;s=MevraOpcUaServerDiagnostics/Connected";
constexpr std::string_view kErrors = "ns=1;s=MevraOpcUaServerDiagnostics/Errors";
constexpr std::string_view kWaiting = "Waiting for ctrl + c for shutdown...";
constexpr std::string_view kSensorPath = "/api/v2/sensors/4000";

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> lists) {
    std::vector<std::string> all;
    for (const auto& list : lists) {
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

// Values of every kind of job: sensors (status, texts, channels), a device,
// a group, the summaries.
std::vector<std::string> sensor_values() {
    return {"ns=1;s=4000.StatusDisplay", "ns=1;s=4000.0", "ns=1;s=4001.Message", "ns=1;s=4001.0"};
}
std::vector<std::string> object_values() {
    return {"ns=1;s=3000.Status", "ns=1;s=2000.Name"};
}
std::vector<std::string> summary_values() {
    return {"ns=1;s=SensorStatusSummary.Total", "ns=1;s=GwAStatusSummary.Up"};
}
std::vector<std::string> all_values() {
    return joined({sensor_values(), object_values(), summary_values()});
}

// The program against the double with the gateway fixture (two tags, a
// group, a device, sensors with channels), checking every second.
class Gateway {
  public:
    explicit Gateway(const std::function<void(const MevraApiDouble&)>& before_start = {})
        : api_(start_double()), port_(opcua_binding::testing::free_port()) {
        if (before_start) {
            before_start(api_);
        }
        const auto config = testing::write_text(
            dir_.path() / "config.yaml",
            config_yaml(port_, api_,
                        "  tags: [gw_a, gw_b]\n  update_interval: 1\n  tag_check_interval: 1\n"
                        "  disable_tag_inheritance: true\n"));
        run_.emplace(testing::program(), std::vector<std::string>{"--config", config.string()});
        client_.emplace(dir_.path());
    }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;
    Gateway(Gateway&&) = delete;
    Gateway& operator=(Gateway&&) = delete;
    ~Gateway() {
        if (run_) {
            run_->signal(SIGINT);
            EXPECT_EQ(run_->wait_for_exit(), 0);
        }
    }

    [[nodiscard]] bool connect() {
        return run_->wait_for_stdout(kWaiting) &&
               client_->connect(port_, [this] { return alive(); });
    }
    [[nodiscard]] bool alive() { return !run_->wait_for_exit(std::chrono::milliseconds(0)); }
    const MevraApiDouble& api() const { return api_; }
    ProgramRun& run() { return *run_; }
    json read(std::string_view node) { return client_->read(node); }
    std::string status_of(std::string_view node) {
        const json read = client_->read(node);
        return read.contains("statusCode") ? read["statusCode"].get<std::string>() : read.dump();
    }
    bool connected() { return read(kConnected)["value"] == true; }

    // Waits until every one of `nodes` reads with `status`.
    bool all_read(const std::vector<std::string>& nodes, std::string_view status) {
        return eventually([&] {
            return std::all_of(nodes.begin(), nodes.end(),
                               [&](const std::string& node) { return status_of(node) == status; });
        });
    }

    // Waits until the sensor's job has read it twice more, the first read
    // after now being written by the time of the second.
    bool two_more_reads() {
        const std::size_t before = requests_to(api_, kSensorPath);
        return eventually([&] { return requests_to(api_, kSensorPath) >= before + 2; });
    }

  private:
    static MevraApiDouble start_double() {
        auto api = MevraApiDouble::start(
            {.fixture = fs::path(MEVRA_API_DOUBLE_FIXTURES) / "gateway.json"});
        if (!api) {
            throw std::runtime_error(api.error().text);
        }
        return std::move(*api);
    }

    TempDir dir_;
    MevraApiDouble api_;
    std::uint16_t port_;
    std::optional<ProgramRun> run_;
    std::optional<PeerClient> client_;
};

// A value that does not read Good is one a client does not take for current.
bool is_flagged(const std::string& status) {
    return status == "UncertainLastUsableValue" || status.starts_with("Bad");
}

struct Fault {
    std::string name;
    std::function<bool(const MevraApiDouble&)> start;
    std::vector<std::string> affected;  // the values that stop reading as Good
    bool connection_lost = false;       // the connection check fails as well
    // Ends the fault; by default the rules go and the API is up.
    std::function<bool(const MevraApiDouble&)> end = [](const MevraApiDouble& api) {
        return api.up() && api.clear_rules();
    };
};

Fault rule_fault(std::string name, Rule rule, std::vector<std::string> affected,
                 bool connection_lost = false) {
    return Fault{std::move(name),
                 [rule = std::move(rule)](const MevraApiDouble& api) {
                     return static_cast<bool>(api.add_rule(rule));
                 },
                 std::move(affected), connection_lost};
}

// Runs each fault in turn on one running program: the affected values stop
// reading Good, the others stay Good, `Connected` follows the server, and
// after the fault a value changed meanwhile is read within two reads of the
// job, with every value Good again.
void run_faults(Gateway& gateway, const std::vector<Fault>& faults) {
    ASSERT_TRUE(gateway.connect()) << ::testing::PrintToString(gateway.run().stdout_lines());
    ASSERT_TRUE(gateway.all_read(all_values(), "Good"));
    double channel = 100;
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ASSERT_TRUE(fault.start(gateway.api()));
        for (const auto& node : fault.affected) {
            SCOPED_TRACE(node);
            EXPECT_TRUE(eventually([&] { return is_flagged(gateway.status_of(node)); }))
                << gateway.status_of(node);
        }
        for (const auto& node : all_values()) {
            if (std::find(fault.affected.begin(), fault.affected.end(), node) ==
                fault.affected.end()) {
                EXPECT_EQ(gateway.status_of(node), "Good") << node;
            }
        }
        if (fault.connection_lost) {
            EXPECT_TRUE(eventually([&] { return !gateway.connected(); }));
        } else {
            EXPECT_TRUE(gateway.connected());
        }
        // A change on the server while the program cannot see it.
        channel += 1;
        ASSERT_TRUE(gateway.api().update_object(
            "4000", R"({"channels": [{"number": 0, "name": "Ping Time", "value": )" +
                        std::to_string(channel) + R"(, "display_value": )" +
                        std::to_string(channel) + R"(}, {"number": 1, "name": "Packet Loss",
                        "value": 0, "display_value": 0}]})"));
        ASSERT_TRUE(fault.end(gateway.api()));

        ASSERT_TRUE(gateway.two_more_reads());
        EXPECT_EQ(gateway.read("ns=1;s=4000.0")["value"], channel);
        EXPECT_TRUE(gateway.all_read(all_values(), "Good"));
        for (const auto& node : all_values()) {
            EXPECT_EQ(gateway.status_of(node), "Good") << node;
        }
        if (fault.connection_lost) {
            EXPECT_TRUE(eventually([&] { return gateway.connected(); }));
        }
        ASSERT_TRUE(gateway.alive());
    }
}

TEST(MevraFaults, TheServerFailingAsAWholeFlagsEveryValueUntilItIsBack) {
    Gateway gateway;
    const Rule everything{.path_prefix = "/api/v2/"};
    auto slow = everything;
    slow.delay_ms = 5500;  // just beyond the client's 5-second limit
    auto failing = everything;
    failing.status = 503;
    run_faults(gateway, {Fault{"down", [](const MevraApiDouble& api) { return bool(api.down()); },
                               all_values(), true},
                         rule_fault("slower than the time limit", slow, all_values(), true),
                         rule_fault("5xx", failing, all_values(), true)});
    EXPECT_EQ(gateway.read(kErrors)["value"], json::array());
}

TEST(MevraFaults, BrokenRepliesFlagOnlyWhatTheyFeed) {
    Gateway gateway;
    const std::string next = "; rel=\"next\"";
    Fault untagged{"a tag taken away and given back",
                   [](const MevraApiDouble& api) {
                       return bool(api.update_object("4001", R"({"tags": []})"));
                   },
                   {"ns=1;s=4001.Message", "ns=1;s=4001.0"}};
    untagged.end = [](const MevraApiDouble& api) {
        return bool(api.update_object("4001", R"({"tags": ["gw_b"]})"));
    };
    run_faults(
        gateway,
        {// Sensor reads feed the sensors' jobs and the summaries.
         rule_fault("not JSON", {.path_prefix = "/api/v2/sensors/", .body = "<html>busy</html>"},
                    joined({sensor_values(), summary_values()})),
         rule_fault("cut in the middle", {.path_prefix = "/api/v2/devices/", .cut = true},
                    {"ns=1;s=3000.Status"}),
         // The lists feed the tag check and the summaries; the jobs the
         // tag check made go on.
         rule_fault("paging that loops",
                    {.path_prefix = "/api/v2/experimental/", .link = {{"<{self}>" + next}}},
                    summary_values()),
         rule_fault(
             "paging that points to another origin",
             {.path_prefix = "/api/v2/experimental/",
              .link = {{"<http://mevra-alias.invalid/api/v2/experimental/sensors?page=1>" + next}}},
             summary_values()),
         std::move(untagged)});
    // The tag check failed while the lists looped, and deleted nothing.
    for (const auto& line : gateway.run().stdout_lines()) {
        EXPECT_EQ(line.find("Deleted job=\"Job#4000\""), std::string::npos) << line;
    }
}

TEST(MevraFaults, AServerDownAtTheStartIsFollowedOnceItIsBack) {
    Gateway gateway([](const MevraApiDouble& api) { ASSERT_TRUE(api.down()); });
    ASSERT_TRUE(gateway.connect()) << ::testing::PrintToString(gateway.run().stdout_lines());
    const json errors = gateway.read(kErrors);
    ASSERT_EQ(errors["value"].size(), 1U) << errors.dump();
    EXPECT_TRUE(
        errors["value"][0].get<std::string>().starts_with("Initial connection check failed"))
        << errors.dump();
    EXPECT_FALSE(gateway.connected());
    // The summaries exist from the start; with nothing read they are flagged.
    for (const auto& node : summary_values()) {
        EXPECT_TRUE(eventually([&] { return is_flagged(gateway.status_of(node)); })) << node;
    }

    ASSERT_TRUE(gateway.api().up());
    ASSERT_TRUE(gateway.run().wait_for_stdout("updated job requests:"));
    ASSERT_TRUE(gateway.two_more_reads());
    EXPECT_TRUE(gateway.all_read(all_values(), "Good"));
    EXPECT_EQ(gateway.read("ns=1;s=4000.0")["value"], 12);
    EXPECT_TRUE(eventually([&] { return gateway.connected(); }));
}

}  // namespace
}  // namespace mevra_opcua_server
