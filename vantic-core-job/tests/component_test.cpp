/*
 * Runs a consumer handle and a producer handle against actors spawned on a runtime, then checks
 * the texts of the component errors. The consumer test takes one sink through success, a failing
 * handler and shutdown in that order, and steers it through a SinkControl that test and sink
 * share. The producer test wraps an actor without messages, so the only trigger it can reach is
 * the inherited one. The last test needs no runtime and compares error texts with and without
 * their causes.
 */
#include "vantic_core_job/component.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dvk_runtime/runtime.hpp"
#include "vantic_core_job/testing.hpp"

namespace {

using namespace vantic_core_job;
using namespace vantic_core_job::testing;
using dvk_actors::ActorError;

// The id is always in job 1. The result of create is unwrapped without a check, so pass only names
// that are valid component ids.
FqComponentId fq(const std::string& component) {
    return FqComponentId{JobId(1), ComponentId::create(component).value()};
}

// An actor without messages of its own, behind a Producer that keeps the default trigger.
struct Silent {
    static constexpr std::string_view actor_name = "Silent";
    static constexpr std::string_view module_path = "vantic_core_job::tests";
    using Messages = dvk_actors::Messages<>;
};

class EventSource final : public HandleComponent<Silent, Producer> {
  public:
    using HandleComponent::HandleComponent;
    // Reports success and ignores the consumer, since the producer test only calls trigger and
    // shutdown.
    [[nodiscard]] Task<dvk_common::Result<void, ActorError>> register_consumer(
        ConsumerHandleObject /*consumer*/) const override {
        co_return dvk_common::Result<void, ActorError>();
    }
};

TEST(Consumer, AnswersOnlyWhenTheSinkHasHandledTheRecord) {
    Runtime rt(2);
    auto control = std::make_shared<SinkControl>();
    auto sink = spawn_test_sink(rt.executor(), fq("sink"), control);
    EXPECT_TRUE(sink->debug_string().starts_with("Handle { id: ActorId(\"TestSink"));
    EXPECT_TRUE(sink->is_running());
    // The pointers are passed as parameters because a coroutine copies those into its frame, where
    // they outlive each suspension. Use only EXPECT macros in here: a fatal ASSERT expands to a
    // plain return, which a coroutine does not allow.
    rt.block_on([](std::shared_ptr<Consumer> sink,
                   std::shared_ptr<SinkControl> control) -> Task<void> {
        const ConsumerHandleObject entry{fq("sink"), sink};
        EXPECT_TRUE(co_await forward_data_description(
            entry, std::make_shared<const DataPointDescription>()));
        EXPECT_EQ(control->descriptions.value(), 1U);  // handled before the answer
        auto point = std::make_shared<const DataPoint>();
        EXPECT_TRUE(co_await forward_data_point(entry, point));
        EXPECT_EQ(control->last_data_point.get(), point);  // the same shared object

        // A failing handler is reported as ActorNotRunning; the sink goes on.
        control->fail_data_points.set(true);
        auto refused = co_await sink->send_data_point(point);
        EXPECT_EQ(refused, dvk_common::unexpected(ActorError::actor_not_running()));
        EXPECT_TRUE(sink->is_running());
        // The flag stays set until it is cleared, so the next send would be refused as well.
        control->fail_data_points.set(false);
        EXPECT_TRUE(co_await sink->send_data_point(point));

        // A stopped sink: sends fail at once, shutdown returns at once.
        co_await dvk_actors::wait_until_stopped(co_await sink->shutdown());
        EXPECT_FALSE(sink->is_running());
        // A stopped sink gives failed_to_send, while a running sink whose handler failed gave
        // actor_not_running above, so a caller can tell the two apart.
        EXPECT_EQ(co_await sink->send_data_point(point),
                  dvk_common::unexpected(ActorError::failed_to_send()));
        EXPECT_EQ(
            co_await sink->send_data_description(std::make_shared<const DataPointDescription>()),
            dvk_common::unexpected(ActorError::failed_to_send()));
        auto again = co_await sink->shutdown();
        co_await dvk_actors::wait_until_stopped(again);
        EXPECT_EQ(again.borrow(), dvk_actors::ActorState::Stopped);
    }(sink, control));
    EXPECT_EQ(to_debug_string(ConsumerHandleObject{fq("sink"), sink}),
              "ConsumerHandleObject { id: FqComponentId { job: JobId(1), component: "
              "ComponentId(\"sink\") }, handle: " +
                  sink->debug_string() + " }");
}

TEST(Producer, DefaultTriggerIsNotSupported) {
    Runtime rt(2);
    auto handle = dvk_actors::ActorBuilder<Silent>(Silent{}).spawn(rt.executor());
    const ProducerHandleObject source{fq("alarm"), std::make_shared<EventSource>(handle)};
    rt.block_on([](ProducerHandleObject source) -> Task<void> {
        auto result = co_await source.trigger();
        EXPECT_FALSE(result.has_value());
        // EXPECT_FALSE does not end the test, so error() is read only when there is an error.
        if (!result) {
            EXPECT_EQ(result.error().kind(), ProducerError::Kind::TriggerNotSupported);
            EXPECT_EQ(to_string(result.error()), "Manual trigger of producer is not supported.");
        }
        co_await dvk_actors::wait_until_stopped(co_await source.shutdown());
        EXPECT_FALSE(source.handle->is_running());
    }(source));
}

TEST(ComponentErrors, TextsAndCauses) {
    // Each pair holds an error and its chain text: the error's own text, then "; " and the cause.
    // Errors without a cause give their own text alone.
    const std::pair<ProducerError, std::string> producer[] = {
        {ProducerError(ActorError::failed_to_send()),
         "Could not send message to producer.; " + to_string(ActorError::failed_to_send())},
        {ProducerError::trigger_not_supported(), "Manual trigger of producer is not supported."},
        {ProducerError::data_acquisition_in_progress(),
         "Can not trigger producer, data acquisition already in progress"},
        {ProducerError::data_acquisition_failed(TestFailure{"timeout"}),
         "Acquiring new data failed; timeout"},
    };
    for (const auto& [error, chain] : producer) {
        SCOPED_TRACE(chain);
        EXPECT_EQ(dvk_common::error_chain_text(error), chain);
    }
    // The display text leaves the cause out: "timeout" shows up only in the chain text above.
    EXPECT_EQ(to_string(ProducerError::data_acquisition_failed(TestFailure{"timeout"})),
              "Acquiring new data failed");
    EXPECT_EQ(to_debug_string(ProducerError(ActorError::failed_to_send())),
              "HandleFailure(FailedToSend)");

    const std::pair<ComponentError, std::string> component[] = {
        {ComponentError::configuration_invalid(TestFailure{"bad yaml"}),
         "The given configuration was invalid; bad yaml"},
        {ComponentError::creation_failed(TestFailure{"no server"}),
         "Creation of component failed; no server"},
        {ComponentError::io_error(std::make_error_code(std::errc::permission_denied)),
         "Invalid IO operation on start; " +
             std::make_error_code(std::errc::permission_denied).message()},
    };
    for (const auto& [error, chain] : component) {
        SCOPED_TRACE(chain);
        EXPECT_EQ(dvk_common::error_chain_text(error), chain);
    }
}

}  // namespace
