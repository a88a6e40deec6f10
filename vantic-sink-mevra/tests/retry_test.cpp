// The acknowledgement's way to a Mevra server that does not always take it:
// a failure that passes is tried again on a back-off within the
// acknowledgement's time on its way, a refusal or the end of that time gives
// up and says why, and a burst goes to Mevra as a queue, not all at once.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ack_sink_fixture.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_sink_mevra/sink.hpp"

namespace vantic_sink_mevra {
namespace {

using namespace vantic_sink_mevra::testing;  // NOLINT(google-build-using-namespace)
using dvk_runtime::testing::ManualClock;
using mevra_api_double::Rule;
using std::chrono::milliseconds;

constexpr std::string_view kRetrying = "Mevra did not take an acknowledgement, trying again";
constexpr std::string_view kTakenAgain = "Mevra takes the acknowledgements again";
constexpr std::string_view kFailed = "Failed acknowledge sensor";

// What one row of the retry tables makes the double do, and what follows.
struct RetryCase {
    std::string name;
    std::vector<Rule> rules;
    // The longest pauses before the tries after the first, in order; each
    // pause taken is at least half of its longest.
    std::vector<milliseconds> pauses;
    std::vector<std::string> requests;
    std::size_t acknowledgements;
    // A text the one WARN of the row holds: why it tried again, or why it gave up.
    std::string why;
    std::string settings = alarm_settings();
    bool down_at_first = false;  // the API refuses connections until the first pause
    bool https = false;          // over HTTPS, the double's self-signed certificate checked
};

class AckRetryTest : public AckSinkTest {
  protected:
    AckRetryTest() { https_ = true; }

    // Delivers the point and lets the sink's pauses pass, each checked
    // against the row; the point is handled at the end.
    void deliver_through_pauses(const Consumer& sink, const RetryCase& c) {
        auto delivering = dvk_runtime::spawn(
            runtime_.executor(),
            sink.send_data_point(std::make_shared<const DataPoint>(alarm_point())));
        for (std::size_t i = 0; i < c.pauses.size(); ++i) {
            SCOPED_TRACE(fmt::format("pause {}", i));
            ASSERT_TRUE(run(clock_.wait_for_timers(1)));
            ASSERT_TRUE(clock_.next_deadline());
            const auto pause = *clock_.next_deadline() - clock_.now();
            EXPECT_GE(pause, c.pauses[i] / 2);
            EXPECT_LE(pause, c.pauses[i]);
            if (i == 0 && c.down_at_first) {
                const auto up = api_->up();
                ASSERT_TRUE(up) << up.error().text;
            }
            clock_.advance(pause);
        }
        const auto delivered = run(delivering.join());
        ASSERT_TRUE(delivered && delivered->has_value());
        EXPECT_EQ(clock_.waiting(), 0U);
    }

    void run_case(const RetryCase& c) {
        const auto reset = api_->reset();
        ASSERT_TRUE(reset) << reset.error().text;
        for (const auto& rule : c.rules) {
            add_rule(rule);
        }
        capture_->clear();
        const auto sink = described(c.settings, c.https);
        ASSERT_TRUE(sink);
        if (c.down_at_first) {
            const auto down = api_->down();
            ASSERT_TRUE(down) << down.error().text;
        }
        deliver_through_pauses(*sink, c);
        EXPECT_EQ(request_lines(), c.requests);
        EXPECT_EQ(acknowledgements().size(), c.acknowledgements);
    }

    // Installed before the runtime's first timer waits.
    ManualClock clock_{runtime_};
    dvk_tracing::ScopedCapture capture_;
};

// The paths of the sensor and of its acknowledgement.
constexpr const char* kSensorPath = "/api/v2/sensors/2105";
constexpr const char* kAckPath = "/api/v2/sensors/2105/acknowledge";

// The requests of a try that reads the sensor and stops, and of one that
// goes on to the acknowledgement.
std::vector<std::string> read_only() {
    return {kGetSensor, kGetData};
}
std::vector<std::string> acknowledged() {
    return {kGetSensor, kGetData, kPost};
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Rule refuse(std::string path, int status, int times, std::optional<std::string> method = {}) {
    return {.method = std::move(method), .path = std::move(path), .status = status, .times = times};
}

// A failure that passes is tried again, the sensor read anew each time, after
// pauses that double from half a second up to four seconds (each spread down
// to half of that); one WARN says why when the tries begin and one INFO when
// Mevra takes the acknowledgement.
TEST_F(AckRetryTest, AFailureThatPassesIsTriedAgainOnABackOffAndToldOnce) {
    const std::vector<RetryCase> cases = {
        {"the sensor read answered 503 twice",
         {refuse(kSensorPath, 503, 2)},
         {milliseconds(500), milliseconds(1000)},
         joined({{kGetSensor}, {kGetSensor}, acknowledged()}),
         1,
         "503 Service Unavailable"},
        {"the sensor read answered 408 once",
         {refuse(kSensorPath, 408, 1)},
         {milliseconds(500)},
         joined({{kGetSensor}, acknowledged()}),
         1,
         "408 Request Timeout"},
        // The deadline saturates instead of wrapping into the past.
        {"the largest time on its way",
         {refuse(kSensorPath, 503, 1)},
         {milliseconds(500)},
         joined({{kGetSensor}, acknowledged()}),
         1,
         "503 Service Unavailable",
         alarm_settings("in_flight_ms: 18446744073709551615\n")},
        {"the channel read answered 429 once",
         {refuse(std::string(kSensorPath) + "/data", 429, 1)},
         {milliseconds(500)},
         joined({read_only(), acknowledged()}),
         1,
         "429 Too Many Requests"},
        {"the POST answered 502 four times",
         {refuse(kAckPath, 502, 4, "POST")},
         {milliseconds(500), milliseconds(1000), milliseconds(2000), milliseconds(4000)},
         joined({acknowledged(), acknowledged(), acknowledged(), acknowledged(), acknowledged()}),
         1,
         "502 Bad Gateway"},
        // The HTTP client sends a request again once itself when a
        // connection it reused was dropped: the second drop is the sink's.
        {"the POST's connection dropped",
         {{.method = "POST", .path = kAckPath, .reset = true, .times = 2}},
         {milliseconds(500)},
         joined({acknowledged(), {kPost}, acknowledged()}),
         1,
         "error sending request"},
        // Mevra took the POST whose answer came too late: the sensor, read
        // again, is acknowledged, and nothing is posted twice.
        {"the POST answered after the client's time limit",
         {{.method = "POST", .path = kAckPath, .delay_ms = 3000, .times = 1}},
         {milliseconds(500)},
         joined({acknowledged(), read_only()}),
         1,
         "error sending request"},
        {"the server down at first",
         {},
         {milliseconds(500)},
         acknowledged(),
         1,
         "error sending request",
         alarm_settings(),
         true},
    };
    // The time-out row's limit, short of the answer's delay.
    cache_ = mevra_api::SharedClientCache(milliseconds(1000));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
        const auto retrying = capture_->find(kRetrying);
        ASSERT_EQ(retrying.size(), 1U);
        EXPECT_EQ(retrying[0].level, Level::Warn);
        EXPECT_EQ(retrying[0].fields.at("sensor_id"), "2105");
        EXPECT_NE(retrying[0].fields.at("error").find(c.why), std::string::npos)
            << retrying[0].fields.at("error");
        const auto taken = capture_->find(kTakenAgain);
        ASSERT_EQ(taken.size(), 1U);
        EXPECT_EQ(taken[0].level, Level::Info);
        EXPECT_EQ(capture_->count(kFailed), 0U);
        EXPECT_EQ(capture_->count("Failed to get sensor overview"), 0U);
    }
}

// A refusal of the acknowledgement itself gives up at once, and a failure
// that lasts gives up once the next try would come after the
// acknowledgement's time on its way; either WARN says why.
TEST_F(AckRetryTest, ARefusalOrTheEndOfTheTimeOnItsWayGivesUpAndSaysWhy) {
    const std::vector<RetryCase> cases = {
        {"the sensor read answered 404",
         {refuse(kSensorPath, 404, 1)},
         {},
         {kGetSensor},
         0,
         "Client operation failed; Expected StatusCode 200 but got 404 Not Found"},
        {"the POST answered 401",
         {refuse(kAckPath, 401, 1, "POST")},
         {},
         acknowledged(),
         0,
         "Client operation failed; Expected StatusCode 200 but got 401 Unauthorized"},
        // The second try comes 0.25 to 0.5 s after the first, the third 0.5
        // to 1 s after that, a fourth would come 1 to 2 s later still: the
        // third is the last within 1.6 s, however the pauses fall.
        {"503 for longer than its 1.6 s",
         {refuse(kSensorPath, 503, 10)},
         {milliseconds(500), milliseconds(1000)},
         {kGetSensor, kGetSensor, kGetSensor},
         0,
         "Gave up after try 3, within the 1600 ms an acknowledgement may take on its way to "
         "Mevra; Client operation failed; Expected StatusCode 200 but got 503 Service Unavailable",
         alarm_settings("in_flight_ms: 1600\n")},
        // A certificate refused would be refused again.
        {"the certificate refused",
         {},
         {},
         {},
         0,
         "Client operation failed; error sending request for url (" + api_->https_url() +
             "/api/v2/sensors/2105?include=path); SSL certificate problem: self-signed "
             "certificate",
         alarm_settings(),
         false,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_case(c);
        const auto failed = capture_->find(kFailed);
        ASSERT_EQ(failed.size(), 1U);
        EXPECT_EQ(failed[0].level, Level::Warn);
        EXPECT_EQ(failed[0].fields.at("error"), c.why);
        EXPECT_EQ(capture_->count(kRetrying), c.pauses.empty() ? 0U : 1U);
        EXPECT_EQ(capture_->count(kTakenAgain), 0U);
    }
}

// An acknowledgement whose time on its way runs out while others hold every
// place of the lane is given up without a request, and says so; the alarm
// is raised again in its time, as for any acknowledgement Mevra did not take.
TEST_F(AckRetryTest, AWaiterThatGetsNoTurnGivesUpAndSaysWhy) {
    cache_ = mevra_api::SharedClientCache(milliseconds(30000), 1);
    add_rule({.method = "POST", .path = kAckPath, .hold = true, .times = 1});
    const auto holding = described(alarm_settings("in_flight_ms: 60000\n"));
    const auto waiting = described(alarm_settings("in_flight_ms: 1000\n"));
    ASSERT_TRUE(holding && waiting);
    auto held = dvk_runtime::spawn(
        runtime_.executor(),
        holding->send_data_point(std::make_shared<const DataPoint>(alarm_point())));
    wait_for_held(1);
    auto waited = dvk_runtime::spawn(
        runtime_.executor(),
        waiting->send_data_point(std::make_shared<const DataPoint>(alarm_point())));
    // Its wait for a turn, until its time on its way ends.
    ASSERT_TRUE(run(clock_.wait_for_timers(1)));
    clock_.advance(milliseconds(1000));
    const auto delivered = run(waited.join());
    ASSERT_TRUE(delivered && delivered->has_value());
    const auto failed = capture_->find(kFailed);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].fields.at("error"),
              "Waited its turn behind other acknowledgements for all of the 1000 ms it may take "
              "on its way to Mevra");
    release_held();
    const auto released = run(held.join());
    ASSERT_TRUE(released && released->has_value());
    // Only the one that had its turn reached Mevra.
    EXPECT_EQ(request_lines(), acknowledged());
    EXPECT_EQ(capture_->count(kFailed), 1U);
}

// Sixty DOWN sensors acknowledged at once against a Mevra that answers each
// request after 50 ms and takes only eight at a time, refusing the others:
// every acknowledgement arrives, once.
class AckBurstTest : public vantic_source_mevra::testing::ApiDoubleTest {
  protected:
    static constexpr int kSensors = 60;

    void SetUp() override {
        std::string sensors;
        for (int i = 0; i < kSensors; ++i) {
            sensors += fmt::format(R"({}{{"id": "{}", "name": "S{}", "status": "DOWN"}})",
                                   i == 0 ? "" : ",", 5000 + i, i);
        }
        auto fixture = mevra_api_double::FixtureFile::write(R"({"sensors": [)" + sensors + "]}");
        ASSERT_TRUE(fixture) << fixture.error().text;
        fixture_.emplace(std::move(*fixture));
        start({.fixture = fixture_->path()});
    }

    std::shared_ptr<Consumer> sink_for(int sensor) {
        const MevraApiAckSinkFactory factory(cache_);
        auto sink = run(factory.create(
            fmt::format("sensor_id: !const {}\nmessage: !ref alarms/comment\ndo_ack: !ref "
                        "alarms/acknowledge\n",
                        sensor) +
                connection(),
            component(sensor, "ack")));
        EXPECT_TRUE(sink) << dvk_common::error_chain_text(sink.error());
        if (!sink) {
            return nullptr;
        }
        const auto described = run((*sink)->send_data_description(
            std::make_shared<const DataPointDescription>(alarm_description())));
        EXPECT_TRUE(described);
        return *sink;
    }

    std::optional<mevra_api_double::FixtureFile> fixture_;
};

TEST_F(AckBurstTest, ABurstThatMevraTakesOnlyInPartArrivesWhole) {
    // The first matching rule applies: the refusal while busy, else the delay.
    const Rule slow{.path_prefix = "/api/v2/", .delay_ms = 50};
    const Rule refused{.path_prefix = "/api/v2/", .busy_over = 8, .status = 503};
    const Rule dropped{.path_prefix = "/api/v2/", .busy_over = 8, .reset = true};
    struct Case {
        std::string name;
        std::size_t in_flight;
        Rule refusal;
        bool tried_again;
    };
    const std::vector<Case> cases = {
        {"refused with 503", mevra_api::kAcknowledgementsInFlight, refused, true},
        {"connections dropped", mevra_api::kAcknowledgementsInFlight, dropped, true},
        // A lane no wider than the server takes is never refused.
        {"a lane of eight", 8, refused, false},
    };
    const dvk_tracing::ScopedCapture capture;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache_ = mevra_api::SharedClientCache(mevra_api::http::kDefaultTimeout, c.in_flight);
        std::vector<std::shared_ptr<Consumer>> sinks;
        for (int i = 0; i < kSensors; ++i) {
            sinks.push_back(sink_for(5000 + i));
            ASSERT_TRUE(sinks.back());
        }
        ASSERT_TRUE(api_->reset());
        add_rule(c.refusal);
        add_rule(slow);
        capture->clear();
        const auto point = std::make_shared<const DataPoint>(alarm_point());
        std::vector<dvk_runtime::JoinHandle<dvk_common::Result<void, dvk_actors::ActorError>>>
            delivering;
        delivering.reserve(sinks.size());
        for (const auto& sink : sinks) {
            delivering.push_back(
                dvk_runtime::spawn(runtime_.executor(), sink->send_data_point(point)));
        }
        for (auto& delivery : delivering) {
            const auto delivered = run(delivery.join());
            ASSERT_TRUE(delivered && delivered->has_value());
        }
        std::map<std::string, int> arrived;
        for (const auto& ack :
             api_->acknowledgements().value_or(std::vector<mevra_api_double::Acknowledgement>{})) {
            ++arrived[ack.sensor_id];
        }
        EXPECT_EQ(arrived.size(), static_cast<std::size_t>(kSensors));
        for (const auto& [sensor, count] : arrived) {
            EXPECT_EQ(count, 1) << sensor;
        }
        EXPECT_EQ(capture->count(kFailed), 0U);
        EXPECT_EQ(capture->count(kRetrying) > 0, c.tried_again);
        // A queue, not a burst: each acknowledgement has one request open at a time.
        const auto stats = api_->stats();
        ASSERT_TRUE(stats) << stats.error().text;
        EXPECT_LE(stats->most_open, c.in_flight);
    }
}

}  // namespace
}  // namespace vantic_sink_mevra
