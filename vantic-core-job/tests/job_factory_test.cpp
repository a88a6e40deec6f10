/*
 * Checks how a job request is turned into a running job, and how requests and errors read as text.
 * The fixture's factory resolves component types through a source registry and a sink registry,
 * whose test factories report into shared control objects. Tests send requests through a blocking
 * build call, then read from those controls what was built, registered or stopped. The last two
 * tests need neither fixture nor runtime and compare plain text.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dvk_runtime/runtime.hpp"
#include "vantic_core_job/job_request.hpp"
#include "vantic_core_job/testing.hpp"

namespace {

using namespace vantic_core_job;
using namespace vantic_core_job::testing;
using dvk_actors::ActorError;

// The config holds the word that the debug text test searches for. Without an id a component is
// named after its type: job 7 yields "7/opcua_sink" for the bare sink and "7/second" for the one
// with an id. The result of create is unwrapped at once, so an id passed here must be acceptable
// to it.
ComponentSpec spec(std::string type, std::optional<std::string> id = std::nullopt) {
    return ComponentSpec{std::move(type), "key: secret-api-key\n",
                         id ? std::optional(ComponentId::create(*id).value()) : std::nullopt};
}

JobRequest request(std::int64_t job_id, std::vector<ComponentSpec> sources,
                   std::vector<ComponentSpec> sinks) {
    return JobRequest{JobId(job_id), TriggerType::interval_millis(1500), std::move(sources),
                      std::move(sinks)};
}

class JobFactoryTest : public ::testing::Test {
  protected:
    JobFactoryTest() {
        // Only "device_overview" resolves as a source and only "opcua_sink" as a sink; the
        // not-found cases rely on the other names staying unregistered. The controls already exist
        // here, because default member initialisers run before the constructor body.
        Registry<Producer> source_registry;
        (void)source_registry.register_factory(
            std::make_unique<TestSourceFactory>("device_overview", sources));
        Registry<Consumer> sink_registry;
        (void)sink_registry.register_factory(
            std::make_unique<TestSinkFactory>("opcua_sink", sinks));
        factory =
            std::make_unique<JobFactory>(std::move(source_registry), std::move(sink_registry));
    }

    dvk_common::Result<JobHandle, JobCreationError> build(JobRequest r) {
        return rt.block_on(factory->build_job(std::move(r)));
    }

    // Declared first and so destroyed last: the factory goes away while the runtime still exists.
    Runtime rt{2};
    std::shared_ptr<SourceControl> sources = std::make_shared<SourceControl>();
    std::shared_ptr<SinkControl> sinks = std::make_shared<SinkControl>();
    std::unique_ptr<JobFactory> factory;
};

TEST_F(JobFactoryTest, RefusedRequestsBuildNothingAndUseUpNoJobName) {
    auto first = build(request(1, {spec("device_overview")}, {}));
    ASSERT_TRUE(first.has_value());
    // Cuts off "Job", so "Job12" gives 12. The number is read from a real job because jobs built
    // earlier in the same process may have advanced it.
    const auto base = std::stoull(first->handle.id().name().substr(3));

    struct Case {
        JobRequest request;
        JobCreationError::Kind kind;
        std::string chain;
    };
    // The first request has two sources and an unknown sink, and the source count is what gets
    // reported. The last names a type known only as a sink, which shows that the source lookup
    // does not fall back on the sink registry.
    const Case cases[] = {
        {request(2, {spec("device_overview"), spec("device_overview")}, {spec("unknown")}),
         JobCreationError::Kind::TooManySources,
         "JobRequest has too many sources: At the moment only one source is supported"},
        {request(3, {}, {spec("opcua_sink")}), JobCreationError::Kind::RequestIsMissingSources,
         "JobRequest is incomplete: No sources are given"},
        {request(4, {spec("nope")}, {spec("opcua_sink")}),
         JobCreationError::Kind::BuildSourceFailed,
         "Could not build source; Factory for `nope` not found"},
        {request(5, {spec("opcua_sink")}, {}), JobCreationError::Kind::BuildSourceFailed,
         "Could not build source; Factory for `opcua_sink` not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chain);
        auto built = build(c.request);
        EXPECT_FALSE(built.has_value());
        if (!built) {
            EXPECT_EQ(built.error().kind(), c.kind);
            EXPECT_EQ(dvk_common::error_chain_text(built.error()), c.chain);
        }
    }
    // The one source belongs to the first request. Two refused requests name a valid sink, yet
    // none was built: a source problem ends creation before the sinks.
    EXPECT_EQ(sources->builds.states().size(), 1U);
    EXPECT_TRUE(sinks->builds.states().empty());

    // Four refusals lie between the two successful builds; had one taken a number, this name would
    // be past base + 1.
    auto next = build(request(6, {spec("device_overview")}, {}));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->handle.id().name(), "Job" + std::to_string(base + 1));
}

TEST_F(JobFactoryTest, BuildsTheSourceAndRegistersEverySinkInOrder) {
    auto job = build(
        request(7, {spec("device_overview")}, {spec("opcua_sink"), spec("opcua_sink", "second")}));
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->job_id, JobId(7));
    EXPECT_EQ(job->trigger, TriggerType::interval_millis(1500));
    EXPECT_EQ(job->triggered->load(), 0U);
    EXPECT_TRUE(job->is_running());
    EXPECT_EQ(sources->registrations.value(), 2U);
    EXPECT_EQ(sinks->descriptions.value(), 2U);  // each sink got the source's description
    ASSERT_EQ(sources->builds.ids().size(), 1U);
    EXPECT_EQ(to_string(sources->builds.ids()[0]), "7/device_overview");
    ASSERT_EQ(sinks->builds.ids().size(), 2U);
    EXPECT_EQ(to_string(sinks->builds.ids()[0]), "7/opcua_sink");
    EXPECT_EQ(to_string(sinks->builds.ids()[1]), "7/second");
    EXPECT_EQ(sinks->builds.configs()[0], "key: secret-api-key\n");

    // A triggered job reaches the sinks through its source.
    rt.block_on([](JobHandle job, std::shared_ptr<SinkControl> sinks) -> Task<void> {
        EXPECT_TRUE(co_await trigger_job(job));
        // One trigger gives each of the two sinks a data point, hence 2. Delivery is asynchronous,
        // so the count must be awaited.
        co_await sinks->data_points.wait_for(2);
    }(*job, sinks));

    auto lonely = build(request(8, {spec("device_overview")}, {}));
    ASSERT_TRUE(lonely.has_value());
    EXPECT_TRUE(lonely->is_running());
    EXPECT_EQ(sources->registrations.value(), 2U);
}

TEST_F(JobFactoryTest, AFailingSinkReleasesWhatWasBuilt) {
    // The unknown sink sits between two known ones: the first is built and registered, the second
    // fails its lookup, and creation ends before the third.
    auto failed =
        build(request(9, {spec("device_overview")},
                      {spec("opcua_sink"), spec("mevra_api_ack_sink"), spec("opcua_sink")}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), JobCreationError::Kind::BuildSinkFailed);
    EXPECT_EQ(dvk_common::error_chain_text(failed.error()),
              "Could not build sink or filter; Factory for `mevra_api_ack_sink` not found");
    EXPECT_EQ(sources->registrations.value(), 1U);
    ASSERT_EQ(sinks->builds.states().size(), 1U);  // the third sink was never built

    // Here the lookups succeed and the source refuses the sink's registration, so the error is
    // about communication, not about building.
    sources->refuse_consumers.set(true);
    auto refused = build(request(10, {spec("device_overview")}, {spec("opcua_sink")}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(dvk_common::error_chain_text(refused.error()),
              "Communication between actors failed; " + to_string(ActorError::failed_to_send()));

    // Released, the components stop by themselves.
    rt.block_on([](std::vector<dvk_actors::StateReceiver> built) -> Task<void> {
        // Covers the components of both failed requests; one that was still kept running would
        // hold up this loop.
        for (auto& state : built) {
            co_await dvk_actors::wait_until_stopped(state);
        }
    }([&] {
                    auto all = sources->builds.states();
                    auto sink_states = sinks->builds.states();
                    all.insert(all.end(), sink_states.begin(), sink_states.end());
                    return all;
                }()));
}

// The search catches the secret anywhere in the text, while the exact comparison also pins the
// mask for a source and a sink.
TEST(JobRequest, DebugTextHidesEveryConfiguration) {
    JobRequest r{JobId(3),
                 TriggerType::async(),
                 {spec("opcua_alarm_source", "alarm")},
                 {spec("mevra_api_ack_sink")}};
    const auto text = to_debug_string(r);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text,
              "JobRequest { job_id: JobId(3), trigger: Async, sources: [ComponentSpec { "
              "component_type: \"opcua_alarm_source\", config: \"******\", id: "
              "Some(ComponentId(\"alarm\")) }], sinks: [ComponentSpec { component_type: "
              "\"mevra_api_ack_sink\", config: \"******\", id: None }] }");
}

// error_chain_text appends the cause after "; ", whereas to_debug_string names the nested error
// kinds.
TEST(JobErrors, DisplayTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {to_string(JobCreationError::job_already_running(JobId(3))),
         "A job with id Job#3 is already running"},
        {to_string(JobCreationError::filter_is_not_supported()),
         "JobRequest includes filter step(s): Filters are currently not supported, please remove "
         "filter step(s)"},
        {dvk_common::error_chain_text(
             JobCreationError::source_already_dropped(ProducerError::trigger_not_supported())),
         "Source already dropped during creation; Manual trigger of producer is not supported."},
        {to_string(JobObserverError::already_exists(JobId(4))), "Job Job#4 already exists"},
        {to_string(JobObserverError::does_not_exist(JobId(4))), "Job Job#4 does not exist"},
        {to_string(JobObserverError::observer_refused(TestFailure{"busy"})),
         "Observer refused: busy"},
        {to_debug_string(
             JobCreationError::build_source_failed(RegistryError::factory_not_found("x"))),
         "BuildSourceFailed(FactoryNotFound(\"x\"))"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(text, expected);
    }
}

}  // namespace
