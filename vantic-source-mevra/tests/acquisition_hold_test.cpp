// The frame with a kind whose acquisition can end by an exception: the source
// must not stay busy, neither for the next trigger nor for a stop.

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

#include "dvk_runtime/runtime.hpp"
#include "dvk_tracing/capture.hpp"
#include "generic_source_members.hpp"
#include "vantic_core_job/testing.hpp"

namespace vantic_source_mevra {
namespace {

using dvk_actors::ActorState;
using dvk_runtime::Task;
using vantic_core_job::testing::Counter;
using vantic_core_job::testing::Gate;

// What the test does to the acquisitions: each waits for the gate, the first
// `failures` of them then throw.
struct Script {
    Gate gate;
    std::atomic<int> failures{0};
    Counter finished;
};

struct BreakingKind {
    std::shared_ptr<Script> script;
};

struct BreakingConfig {
    mevra_api::ApiConfig api;
};

Task<vantic_core_job::MeasurementResult> acquire_data(BreakingKind kind,
                                                      mevra_api::V2Client /*client*/) {
    co_await kind.script->gate.wait();
    if (kind.script->failures.fetch_sub(1) > 0) {
        throw std::runtime_error("the acquisition broke");
    }
    kind.script->finished.add();
    co_return vantic_core_job::Measurement{};
}

Task<DescriptionResult> measurement_description(BreakingKind /*kind*/,
                                                mevra_api::V2Client /*client*/) {
    co_return vantic_core_job::MeasurementDescription{};
}

bool take_description_changed(const BreakingKind& /*kind*/) {
    return false;
}

}  // namespace

template <>
struct SourceKind<BreakingKind> {
    using Config = BreakingConfig;
    static constexpr SourceNames names{"breaking", "BreakingSource",
                                       "vantic_source_mevra::tests::breaking", "BreakingKind"};
    static dvk_yaml::Result<Config> read_config(std::string_view /*text*/) {
        return dvk_common::unexpected(dvk_yaml::Error::custom("built by the test only"));
    }
    static BreakingKind make(const Config& /*config*/) { return BreakingKind{}; }
};

namespace {

using BreakingSource = GenericSource<BreakingKind>;

class AcquisitionHoldTest : public ::testing::Test {
  protected:
    AcquisitionHoldTest() {
        // Never reached: the kind asks no server.
        const mevra_api::ApiConfig config{*mevra_api::deserialize_address("http://127.0.0.1:1"),
                                          "key", false};
        const auto id = vantic_core_job::FqComponentId{
            vantic_core_job::JobId(1), vantic_core_job::ComponentId::create("source").value()};
        auto handle = dvk_actors::ActorBuilder<BreakingSource>(
                          BreakingSource(id, *mevra_api::build_client(config),
                                         BreakingKind{script_}, frame::make_description(id, {})))
                          .spawn(runtime_.executor());
        source_ = std::make_unique<ApiSourceHandle<BreakingKind>>(std::move(handle));
    }

    template <class T>
    T run(Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    dvk_common::Result<void, vantic_core_job::ProducerError> trigger() {
        return run(source_->trigger());
    }

    dvk_runtime::Runtime runtime_{2};
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::unique_ptr<ApiSourceHandle<BreakingKind>> source_;
};

TEST_F(AcquisitionHoldTest, AnAcquisitionEndedByAnExceptionFreesTheSourceForTheNextTrigger) {
    dvk_tracing::ScopedCapture capture;
    script_->failures = 1;
    script_->gate.open();
    ASSERT_TRUE(trigger());
    ASSERT_TRUE(capture->wait_for_message("Acquisition ended without data"));
    const auto next = trigger();
    ASSERT_TRUE(next) << to_string(next.error());
    run(script_->finished.wait_for(1));
    run(dvk_actors::wait_until_stopped(run(source_->shutdown())));
    EXPECT_EQ(source_->state_receiver().borrow(), ActorState::Stopped);
}

TEST_F(AcquisitionHoldTest, AStopHeldBackByAnAcquisitionGoesAheadWhenItEndsByAnException) {
    script_->failures = 1;
    ASSERT_TRUE(trigger());
    EXPECT_EQ(source_->state_receiver().borrow(), ActorState::ShutdownPrevented);
    auto state = run(source_->shutdown());
    EXPECT_EQ(state.borrow(), ActorState::PendingShutdown);
    script_->gate.open();
    run(dvk_actors::wait_until_stopped(state));
    EXPECT_EQ(source_->state_receiver().borrow(), ActorState::Stopped);
}

Task<void> nothing() {
    co_return;
}

// Holds an acquisition, stops the runtime and waits for a resumption that then
// stays queued on its strand, so that the frame, and the hold with it, goes
// while the runtime shuts its strands down.
Task<void> held_at_the_stop(std::shared_ptr<std::atomic<int>> reports,
                            std::promise<void>& stopped) {
    const auto executor = co_await asio::this_coro::executor;
    const AcquisitionHold hold(executor, [reports] {
        reports->fetch_add(1);
        return nothing();
    });
    dvk_runtime::io_context_of(executor).stop();
    stopped.set_value();
    co_await asio::post(executor, asio::use_awaitable);
}

// The hold reports nothing once its runtime has stopped: the report could
// never run, and its frame and the strand made for it after the runtime's
// strands were shut down would keep each other alive for ever.
TEST(AcquisitionHoldAtTheStop, AHoldGoingWithItsRuntimeStartsNoReport) {
    const auto reports = std::make_shared<std::atomic<int>>(0);
    {
        dvk_runtime::Runtime runtime(1);
        std::promise<void> stopped;
        dvk_runtime::spawn(runtime.executor(), held_at_the_stop(reports, stopped));
        stopped.get_future().wait();
    }
    EXPECT_EQ(reports->load(), 0);
}

}  // namespace
}  // namespace vantic_source_mevra
