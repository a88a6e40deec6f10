#pragma once

// What the tests of the sink against the Mevra API test double share: a
// double serving a DOWN and an UP sensor, sinks made from the settings the
// application writes, and the lines the sink logs at WARN and above.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alarm_records.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_core_job/testing.hpp"
#include "vantic_sink_mevra/sink.hpp"
#include "vantic_source_mevra/testing.hpp"

namespace vantic_sink_mevra::testing {

using dvk_tracing::CapturedEvent;
using dvk_tracing::Level;
using vantic_core_job::Consumer;
using vantic_core_job::testing::event_line;

inline constexpr std::string_view kFixture = R"({
  "sensors": [
    {"id": "2105", "name": "Ping", "status": "DOWN", "message": "Timeout"},
    {"id": "2106", "name": "HTTP", "status": "UP"}
  ]
})";

inline constexpr const char* kGetSensor = "GET /api/v2/sensors/2105?include=path";
inline constexpr const char* kGetData = "GET /api/v2/sensors/2105/data";
inline constexpr const char* kPost = "POST /api/v2/sensors/2105/acknowledge";

// The settings the application writes for an alarm job, with `extra` keys.
inline std::string alarm_settings(const std::string& extra = {}) {
    return "sensor_id: !const 2105\nmessage: !ref alarms/comment\ndo_ack: !ref "
           "alarms/acknowledge\n" +
           extra;
}

class AckSinkTest : public vantic_source_mevra::testing::ApiDoubleTest {
  protected:
    void SetUp() override {
        auto fixture = mevra_api_double::FixtureFile::write(kFixture);
        ASSERT_TRUE(fixture) << fixture.error().text;
        fixture_.emplace(std::move(*fixture));
        start({.fixture = fixture_->path(), .https = https_});
    }

    std::shared_ptr<Consumer> create(const std::string& settings) {
        const MevraApiAckSinkFactory factory(cache_);
        auto sink = run(factory.create(settings + connection(), component(7, "ack")));
        EXPECT_TRUE(sink) << dvk_common::error_chain_text(sink.error());
        return sink ? *sink : nullptr;
    }

    // A sink of the double's HTTPS address, the certificate checked.
    std::shared_ptr<Consumer> create_over_https(const std::string& settings) {
        const MevraApiAckSinkFactory factory(cache_);
        auto sink =
            run(factory.create(settings + "address: " + api_->https_url() + "\napi_key: " +
                                   mevra_api_double::MevraApiDouble::default_api_key() + "\n",
                               component(7, "ack")));
        EXPECT_TRUE(sink) << dvk_common::error_chain_text(sink.error());
        return sink ? *sink : nullptr;
    }

    // The sink after the alarm source's description.
    std::shared_ptr<Consumer> described(const std::string& settings = alarm_settings(),
                                        bool https = false) {
        auto sink = https ? create_over_https(settings) : create(settings);
        if (sink) {
            describe(*sink, alarm_description());
        }
        return sink;
    }

    void describe(const Consumer& sink, DataPointDescription description) {
        const auto sent = run(sink.send_data_description(
            std::make_shared<const DataPointDescription>(std::move(description))));
        EXPECT_TRUE(sent) << to_string(sent.error());
    }

    // Completes once the sink has handled the point.
    void deliver(const Consumer& sink, DataPoint point) {
        const auto sent =
            run(sink.send_data_point(std::make_shared<const DataPoint>(std::move(point))));
        EXPECT_TRUE(sent) << to_string(sent.error());
    }

    void set_status(const std::string& status) const {
        const auto set = api_->set_status("2105", status);
        ASSERT_TRUE(set) << set.error().text;
    }

    void forget_requests() const {
        const auto cleared = api_->clear_requests();
        ASSERT_TRUE(cleared) << cleared.error().text;
    }

    // "GET /api/v2/sensors/2105?include=path", in arrival order.
    [[nodiscard]] std::vector<std::string> request_lines() const {
        std::vector<std::string> lines;
        for (const auto& request : api_->requests().value_or(logged_none())) {
            lines.push_back(request.method + " " + request.url);
        }
        return lines;
    }

    [[nodiscard]] std::vector<mevra_api_double::Acknowledgement> acknowledgements() const {
        auto acks = api_->acknowledgements();
        EXPECT_TRUE(acks);
        return acks.value_or(std::vector<mevra_api_double::Acknowledgement>{});
    }

    static std::vector<mevra_api_double::LoggedRequest> logged_none() { return {}; }

    std::optional<mevra_api_double::FixtureFile> fixture_;
    bool https_ = false;  // whether the double also serves HTTPS, set before SetUp
};

// Events at WARN and ERROR, one line each.
inline std::vector<std::string> problems(const dvk_tracing::CaptureSubscriber& capture) {
    std::vector<std::string> lines;
    for (const CapturedEvent& event : capture.events()) {
        if (event.level <= Level::Warn) {
            lines.push_back(event_line(event));
        }
    }
    return lines;
}

inline std::vector<std::string> warning(const std::string& error) {
    return {"WARN vantic_sink_mevra Failed acknowledge sensor | error=" + error};
}

}  // namespace vantic_sink_mevra::testing
