#include "mevra_opcua_server/app_server_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "dvk_runtime/runtime.hpp"
#include "dvk_tracing/capture.hpp"
#include "mevra_api_double/mevra_api_double.hpp"

namespace mevra_opcua_server {
namespace {

using mevra_api_double::MevraApiDouble;

// Records every flag it is given; fails when told to.
class RecordingStatus final : public ConnectionStatusTarget {
  public:
    dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> set_connected(
        bool connected) override {
        std::lock_guard lock(mutex_);
        flags_.push_back(connected);
        changed_.notify_all();
        if (failing_) {
            co_return dvk_common::unexpected(
                dvk_common::Cause(mevra_api::ApiError::invalid_api_key()));
        }
        co_return dvk_common::Result<void, dvk_common::Cause>{};
    }

    // The flags once there are `count` of them (the wait only bounds a failing test).
    std::vector<bool> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return flags_.size() >= count; });
        return flags_;
    }
    void fail() {
        std::lock_guard lock(mutex_);
        failing_ = true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<bool> flags_;
    bool failing_ = false;
};

class AppServerServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = MevraApiDouble::start();
        ASSERT_TRUE(started) << started.error().text;
        api_.emplace(std::move(*started));
        auto address = mevra_api::deserialize_address(api_->http_url());
        ASSERT_TRUE(address);
        auto client = mevra_api::build_client(
            mevra_api::ApiConfig{*address, MevraApiDouble::default_api_key(), false});
        ASSERT_TRUE(client);
        // A period no test waits out: the first check comes at once, the
        // following ones when the test sends them.
        auto service = start_app_server_service(*client, status_, runtime_.executor(),
                                                dvk_runtime::Duration::from_secs(3600));
        ASSERT_TRUE(service);
        service_.emplace(std::move(*service));
    }
    void check() { ASSERT_TRUE(runtime_.block_on(service_->send(CheckConnection{}))); }

    dvk_tracing::ScopedCapture capture_;
    dvk_runtime::Runtime runtime_{2};
    std::optional<MevraApiDouble> api_;
    std::shared_ptr<RecordingStatus> status_ = std::make_shared<RecordingStatus>();
    std::optional<dvk_actors::Handle<AppServerService>> service_;
};

constexpr std::string_view kEstablished = "connection established to Mevra Application Server";
constexpr std::string_view kLost = "connection to the Mevra Application Server was lost";

TEST_F(AppServerServiceTest, ConnectedFollowsTheServer) {
    EXPECT_EQ(status_->wait_for(1), std::vector<bool>{true});
    const auto established = capture_->wait_for_message(kEstablished);
    ASSERT_TRUE(established);
    EXPECT_EQ(established->level, dvk_tracing::Level::Info);
    EXPECT_EQ(established->target, "mevra_opcua_server::app_server_service::connection_status");
    EXPECT_EQ(established->fields.at("version"),
              "Mevra Application Server Version: 25.1.0, Mevra Version: 25.1.102stable");

    // A check is a plain send: each one is awaited through its flag before
    // the double's answers change.
    check();  // unchanged: nothing logged
    status_->wait_for(2);
    ASSERT_TRUE(api_->add_rule({.path = "/api/v2/health", .status = 503}));
    check();
    status_->wait_for(3);
    ASSERT_TRUE(api_->clear_rules());
    ASSERT_TRUE(api_->add_rule({.path = "/api/v2/version", .status = 401}));
    check();  // a refused key is not connected either
    status_->wait_for(4);
    ASSERT_TRUE(api_->clear_rules());
    check();
    EXPECT_EQ(status_->wait_for(5), (std::vector<bool>{true, true, false, false, true}));
    ASSERT_TRUE(capture_->wait_for_message(kEstablished));
    EXPECT_EQ(capture_->count(kLost), 1U);
    EXPECT_EQ(capture_->find(kLost).at(0).level, dvk_tracing::Level::Warn);
    EXPECT_EQ(capture_->count(kEstablished), 2U);  // the second logged before its flag
    EXPECT_EQ(capture_->count("received new version from Mevra Application Server"), 0U);
}

TEST_F(AppServerServiceTest, StatusServerFailureIsLoggedEveryCheck) {
    status_->wait_for(1);
    status_->fail();
    check();
    status_->wait_for(2);
    check();
    status_->wait_for(3);
    // Checks are handled in order: once the fourth flag is in, the failures
    // of the second and third have been logged.
    check();
    status_->wait_for(4);
    ASSERT_TRUE(capture_->wait_for([](const dvk_tracing::CapturedEvent& e) {
        return e.message == "updating connection state failed" &&
               e.fields.at("err") == "The provided API key is invalid";
    }));
    EXPECT_GE(capture_->count("updating connection state failed"), 2U);
}

TEST(ConnectionStatus, NewVersionIsLogged) {
    const dvk_tracing::ScopedCapture capture;
    const mevra_api::Version old{"25.1.0", "stable", "25.1.102"};
    const mevra_api::Version upgraded{"25.1.0", "stable", "25.2.1"};
    const auto after = update_connection_status(old, upgraded);
    EXPECT_EQ(after, upgraded);
    const auto events = capture->find("received new version from Mevra Application Server");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].fields.at("version"),
              "Mevra Application Server Version: 25.1.0, Mevra Version: 25.2.1stable");
}

}  // namespace
}  // namespace mevra_opcua_server
