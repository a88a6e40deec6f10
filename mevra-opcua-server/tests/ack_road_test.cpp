// The acknowledgement road as an operator uses it: the built program against
// the Mevra API test double, a sensor that goes DOWN raises its alarm, and
// node-opcua's client acknowledges the alarm's condition with a comment,
// which reaches Mevra as the sensor's acknowledgement. Every wait is on an
// event: a line of the program, an event of the server, a record of the
// double.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "mevra_api_double/mevra_api_double.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "peer_client.hpp"
#include "program_helpers.hpp"
#include "program_run.hpp"

namespace mevra_opcua_server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using mevra_api_double::MevraApiDouble;
using testing::PeerClient;
using testing::ProgramRun;
using TempDir = dvk_certificate_manager::test_certs::TempDir;

// The alarms' events reach a client through the Server object.
constexpr std::string_view kServerNode = "i=2253";
constexpr std::string_view kSensorNode = "ns=1;i=4000";
constexpr std::string_view kConditionNode = "ns=1;s=4000.SensorDown";
// The acknowledgement span's own end: the sink has asked Mevra for the
// sensor and, for a DOWN one, has had the answer to its POST.
constexpr std::string_view kAcknowledgeEnd =
    "perform_acknowledge{id=\"10000004000/mevra_api_ack_sink\"}: vantic_sink_mevra: exit";
// The alarm's sink has handled a reading of sensor 4000.
constexpr std::string_view kSensorPointEnd =
    "handle_data_point_msg{id=\"4000/opcua_sink\"}: vantic_sink_opcua: exit";
// Both tags of the fixture, read every second.
constexpr std::string_view kSettings =
    "  tags: [gw_a, gw_b]\n  update_interval: 1\n  tag_check_interval: 1\n"
    "  disable_tag_inheritance: true\n";

// The next event of the condition whose ActiveState is `active`; the events
// before it (the retained state, a change of message) are passed over.
json next_event_with(PeerClient& client, std::string_view active) {
    for (;;) {
        json event = client.next_event();
        if (event.contains("error") || event["activeState"] == active) {
            return event;
        }
    }
}

// The program against the double, and node-opcua's client subscribed to the
// server's events once sensor 4000's alarm source has subscribed to its
// condition.
class AcknowledgementRoad : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = MevraApiDouble::start(
            {.fixture = fs::path(MEVRA_API_DOUBLE_FIXTURES) / "gateway.json"});
        ASSERT_TRUE(started) << started.error().text;
        api_.emplace(std::move(*started));
        const auto port = opcua_binding::testing::free_port();
        run_.emplace(
            testing::program(),
            std::vector<std::string>{
                "--config", testing::write_text(dir_.path() / "config.yaml",
                                                testing::config_yaml(port, *api_, kSettings))
                                .string()});
        ASSERT_TRUE(run_->wait_for_stdout(
            "on_register{id=\"10000004000/alarm\"}: vantic_source_opcua: exit"));
        client_.emplace(dir_.path());
        ASSERT_TRUE(client_->connect(
            port, [&] { return !run_->wait_for_exit(std::chrono::milliseconds(0)); }));
        std::string error;
        ASSERT_TRUE(client_->subscribe_events(kServerNode, &error)) << error;
    }

    // Sets the sensor's status and waits for the condition's event that follows.
    json turn(std::string_view status, std::string_view active) {
        EXPECT_TRUE(api_->set_status("4000", status));
        return next_event_with(*client_, active);
    }

    // Raises the sensor's alarm and acknowledges it with `comment`: the
    // number of the program's lines before the acknowledgement.
    std::optional<std::size_t> raise_and_acknowledge(const std::string& comment) {
        const json raised = turn("DOWN", "Active");
        if (raised.contains("error")) {
            ADD_FAILURE() << raised.dump();
            return std::nullopt;
        }
        const auto before = run_->stdout_lines().size();
        EXPECT_EQ(client_->acknowledge(kConditionNode, raised["eventId"].get<std::string>(),
                                       comment)["statusCode"],
                  "Good");
        return before;
    }

    // The sensor UP, and every event of its alarm up to the clearing.
    std::vector<json> events_until_cleared() {
        EXPECT_TRUE(api_->set_status("4000", "UP"));
        std::vector<json> events;
        for (json event = client_->next_event(); event["activeState"] != "Inactive";
             event = client_->next_event()) {
            if (event.contains("error")) {
                ADD_FAILURE() << event.dump();
                break;
            }
            events.push_back(std::move(event));
        }
        return events;
    }

    // Stops the program; the road's only ERROR, start to end, is the
    // scheduler's refusal to run the asynchronous acknowledgement jobs
    // periodically.
    void stop_with_no_other_error() {
        // The client leaves first: a server that stops under a connected
        // client logs the failed sends to it.
        client_.reset();
        run_->signal(SIGINT);
        EXPECT_EQ(run_->wait_for_exit(), 0);
        for (const auto& line : run_->stdout_lines()) {
            if (line.find("ERROR") != std::string::npos) {
                EXPECT_NE(line.find("Failed to notify scheduler about job creation"),
                          std::string::npos)
                    << line;
            }
        }
    }

    // The acknowledgements the double has recorded.
    [[nodiscard]] std::vector<mevra_api_double::Acknowledgement> acknowledgements() const {
        auto acks = api_->acknowledgements();
        EXPECT_TRUE(acks) << acks.error().text;
        return acks.value_or(std::vector<mevra_api_double::Acknowledgement>{});
    }

    TempDir dir_;
    std::optional<MevraApiDouble> api_;
    std::optional<ProgramRun> run_;
    std::optional<PeerClient> client_;
};

TEST_F(AcknowledgementRoad, AnAcknowledgedAlarmOfADownSensorReachesMevraOnce) {
    const std::string comment = "Checked the line, Anna";
    const auto before = raise_and_acknowledge(comment);
    ASSERT_TRUE(before);
    const auto sent = run_->wait_for_stdout("Acknowledging sensor sensor_id=4000", *before);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(run_->wait_for_stdout(kAcknowledgeEnd, *sent));
    auto acks = acknowledgements();
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(acks[0].sensor_id, "4000");
    EXPECT_EQ(acks[0].message, comment);
    EXPECT_EQ(acks[0].duration, 0U);
    EXPECT_EQ(acks[0].content_type, "application/json");

    stop_with_no_other_error();
    // Exactly one, also counting a POST that came late.
    EXPECT_EQ(acknowledgements().size(), 1U);
    // The operator's text goes to Mevra, not into the log.
    for (const auto& line : run_->stdout_lines()) {
        EXPECT_EQ(line.find(comment), std::string::npos) << line;
    }
}

// An alarm that cleared has left the alarm lists: it is no longer retained,
// and an acknowledgement of it is refused before it reaches the sink.
TEST_F(AcknowledgementRoad, AnAlarmAcknowledgedWithTheSensorUpSendsNothing) {
    ASSERT_FALSE(turn("DOWN", "Active").contains("error"));
    const json cleared = turn("UP", "Inactive");
    ASSERT_FALSE(cleared.contains("error")) << cleared.dump();
    EXPECT_EQ(client_->acknowledge(kConditionNode, cleared["eventId"].get<std::string>(),
                                   "while up")["statusCode"],
              "BadConditionDisabled");
    EXPECT_TRUE(acknowledgements().empty());

    // DOWN again is a new alarm: unacknowledged, and its acknowledgement is
    // the only one Mevra gets, with its own comment.
    const json again = turn("DOWN", "Active");
    ASSERT_FALSE(again.contains("error")) << again.dump();
    EXPECT_EQ(again["ackedState"], "Unacknowledged");
    const auto before = run_->stdout_lines().size();
    EXPECT_EQ(client_->acknowledge(kConditionNode, again["eventId"].get<std::string>(),
                                   "down again")["statusCode"],
              "Good");
    ASSERT_TRUE(run_->wait_for_stdout(kAcknowledgeEnd, before));
    auto acks = acknowledgements();
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(acks[0].message, "down again");
    stop_with_no_other_error();
    EXPECT_EQ(acknowledgements().size(), 1U);
}

// What an operator's client tried on the gateway: the sensor's object and its
// alarm are the gateway's own, and the alarm goes on following the sensor.
TEST_F(AcknowledgementRoad, AClientCanNeitherDeleteTheSensorNorDisableItsAlarm) {
    const std::string disable = fmt::format("ns=0;i={}", opcua_binding::ns0::ConditionType_Disable);
    const json denied = json::array({"BadUserAccessDenied"});
    const json not_executable = json::array({"BadNotExecutable"});
    const auto sensor = client_->browse(kSensorNode);
    ASSERT_TRUE(sensor.contains("1:SensorDown"));
    EXPECT_EQ(
        client_->item_results(
            "DeleteNodesRequest",
            {{"nodesToDelete", {{{"nodeId", kSensorNode}, {"deleteTargetReferences", true}}}}}),
        denied);
    EXPECT_EQ(client_->item_results("CallRequest", {{"methodsToCall",
                                                     {{{"objectId", kConditionNode},
                                                       {"methodId", disable},
                                                       {"inputArguments", json::array()}}}}}),
              not_executable);
    EXPECT_EQ(client_->browse(kSensorNode).size(), sensor.size());

    const json raised = turn("DOWN", "Active");
    ASSERT_FALSE(raised.contains("error")) << raised.dump();
    const json cleared = turn("UP", "Inactive");
    ASSERT_FALSE(cleared.contains("error")) << cleared.dump();
    stop_with_no_other_error();
    for (const auto& line : run_->stdout_lines()) {
        for (const char* fault : {"Failed to check condition", "Could not write value to node"}) {
            EXPECT_EQ(line.find(fault), std::string::npos) << line;
        }
    }
}

// A Mevra that takes the acknowledgement late: its answer, and the
// acknowledgement with it, come 3 s after the request, while the sensor is
// read every second and still shows DOWN. The alarm stays acknowledged with
// the operator's comment, and Mevra gets the acknowledgement once.
TEST_F(AcknowledgementRoad, AnAcknowledgementMevraTakesLateIsNotUndone) {
    ASSERT_TRUE(api_->add_rule({.method = "POST",
                                .path = "/api/v2/sensors/4000/acknowledge",
                                .delay_ms = 3000,
                                .effect_at_answer = true,
                                .times = 1}));
    const std::string comment = "slow mevra ack";
    const auto before = raise_and_acknowledge(comment);
    ASSERT_TRUE(before);
    auto seen = run_->wait_for_stdout(kAcknowledgeEnd, *before);
    ASSERT_TRUE(seen);
    // Two readings of the sensor after Mevra took it have reached the alarm.
    for (int reading = 0; reading < 2; ++reading) {
        seen = run_->wait_for_stdout(kSensorPointEnd, *seen + 1);
        ASSERT_TRUE(seen);
    }

    // Everything the alarm reported since the acknowledgement, up to its clearing.
    const std::vector<json> events = events_until_cleared();
    ASSERT_FALSE(events.empty()) << "the acknowledgement's own event";
    for (const json& event : events) {
        EXPECT_EQ(event["ackedState"], "Acknowledged") << event.dump();
        EXPECT_EQ(event["comment"], comment) << event.dump();
    }
    const auto acks = acknowledgements();
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(acks[0].message, comment);
    stop_with_no_other_error();
}

// A Mevra that refuses the acknowledgement twice for now (503): the sink
// says so once with the status, tries again after its pauses, and Mevra
// gets the acknowledgement once, while the alarm stays acknowledged with the
// operator's comment.
TEST_F(AcknowledgementRoad, AnAcknowledgementMevraRefusesForNowArrivesOnce) {
    ASSERT_TRUE(api_->add_rule(
        {.method = "POST", .path = "/api/v2/sensors/4000/acknowledge", .status = 503, .times = 2}));
    const std::string comment = "mevra was busy";
    const auto before = raise_and_acknowledge(comment);
    ASSERT_TRUE(before);
    const auto refused =
        run_->wait_for_stdout("Mevra did not take an acknowledgement, trying again", *before);
    ASSERT_TRUE(refused);
    const std::string warning = run_->stdout_lines().at(*refused);
    EXPECT_NE(warning.find("WARN"), std::string::npos) << warning;
    EXPECT_NE(warning.find("503 Service Unavailable"), std::string::npos) << warning;
    ASSERT_TRUE(run_->wait_for_stdout("Mevra takes the acknowledgements again", *refused));
    const auto acks = acknowledgements();
    ASSERT_EQ(acks.size(), 1U);
    EXPECT_EQ(acks[0].message, comment);

    for (const json& event : events_until_cleared()) {
        EXPECT_EQ(event["ackedState"], "Acknowledged") << event.dump();
        EXPECT_EQ(event["comment"], comment) << event.dump();
    }
    stop_with_no_other_error();
    EXPECT_EQ(acknowledgements().size(), 1U);
    for (const auto& line : run_->stdout_lines()) {
        EXPECT_EQ(line.find("Failed acknowledge sensor"), std::string::npos) << line;
    }
}

// The stop while Mevra is down and the acknowledgement is being tried
// again: the program ends after the request at hand, not after the time the
// acknowledgement may take on its way, and one WARN names the sensor whose
// acknowledgement was given up, so that the operator acknowledges it again.
TEST_F(AcknowledgementRoad, AStopGivesUpTheAcknowledgementOnItsWayAndNamesIt) {
    const json raised = turn("DOWN", "Active");
    ASSERT_FALSE(raised.contains("error")) << raised.dump();
    ASSERT_TRUE(api_->down());
    const auto before = run_->stdout_lines().size();
    EXPECT_EQ(client_->acknowledge(kConditionNode, raised["eventId"].get<std::string>(),
                                   "while mevra is down")["statusCode"],
              "Good");
    const auto retrying =
        run_->wait_for_stdout("Mevra did not take an acknowledgement, trying again", before);
    ASSERT_TRUE(retrying);
    client_.reset();
    run_->signal(SIGINT);
    // Well within the acknowledgement's 15 s on its way.
    EXPECT_EQ(run_->wait_for_exit(std::chrono::seconds(12)), 0);
    std::vector<std::string> given_up;
    for (const auto& line : run_->stdout_lines()) {
        if (line.find("Gave up the acknowledgements still on their way to Mevra at the stop") !=
            std::string::npos) {
            given_up.push_back(line);
        }
        EXPECT_EQ(line.find("Failed acknowledge sensor"), std::string::npos) << line;
    }
    ASSERT_EQ(given_up.size(), 1U);
    EXPECT_NE(given_up[0].find("WARN"), std::string::npos) << given_up[0];
    EXPECT_NE(given_up[0].find("sensor_ids=\"4000\" count=1"), std::string::npos) << given_up[0];
    EXPECT_TRUE(acknowledgements().empty());
}

}  // namespace
}  // namespace mevra_opcua_server
