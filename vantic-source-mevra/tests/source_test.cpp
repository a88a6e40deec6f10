// The sources in their frame: created by their factories, in jobs, with
// sinks, against the Mevra API test double.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "dvk_runtime/spawn.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_core_job/job_request.hpp"
#include "vantic_core_job/testing.hpp"
#include "vantic_source_mevra/sources.hpp"
#include "vantic_source_mevra/testing.hpp"

namespace vantic_source_mevra {
namespace {

using dvk_actors::ActorState;
using dvk_runtime::Task;
using testing::ApiDoubleTest;
using vantic_core_job::ComponentError;
using vantic_core_job::ComponentId;
using vantic_core_job::Consumer;
using vantic_core_job::ConsumerHandleObject;
using vantic_core_job::DataPoint;
using vantic_core_job::DataPointDescription;
using vantic_core_job::FieldId;
using vantic_core_job::FieldValue;
using vantic_core_job::FqComponentId;
using vantic_core_job::JobId;
using vantic_core_job::MeasurementError;
using vantic_core_job::Producer;
using vantic_core_job::ProducerError;
using vantic_core_job::testing::Counter;
using vantic_core_job::testing::Gate;

// Builds the key under which a source's measurement or description is later looked up, so job and
// name must match those the source was created with. The checked result of create() is unwrapped
// at once, so pass only names that are valid component ids.
FqComponentId component(std::int64_t job, std::string_view name) {
    return FqComponentId{JobId(job), ComponentId::create(name).value()};
}

// What a sink received, in order.
class Journal {
  public:
    using Entry =
        std::variant<std::shared_ptr<const DataPointDescription>, std::shared_ptr<const DataPoint>>;

    // The entry is stored before the count goes up, so a test that has waited for count n can read
    // n entries. The inner block releases the mutex before waiters are woken, since they usually
    // read the entries next.
    void add(Entry entry) {
        {
            const std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        count.add();
    }
    // Returns a copy taken under the lock, so callers can walk it while the sink goes on adding.
    [[nodiscard]] std::vector<Entry> entries() const {
        const std::lock_guard lock(mutex_);
        return entries_;
    }
    // "D" for a description, "P" for a data point, in order.
    [[nodiscard]] std::string kinds() const {
        // Index 0 of the variant is the description and index 1 the data point, so the order of
        // the alternatives in Entry matters here. One description followed by two data points
        // gives "DPP".
        std::string text;
        for (const auto& entry : entries()) {
            text += entry.index() == 0 ? "D" : "P";
        }
        return text;
    }
    // The index counts entries of both kinds: in "DDPPDP" the third description is description(4).
    // An index past the end, or one that names a data point, throws. The reference outlives the
    // copied vector because the journal holds its own shared pointer to the object and removes no
    // entry.
    [[nodiscard]] const DataPointDescription& description(std::size_t index) const {
        return *std::get<0>(entries().at(index));
    }
    // Shares its index with description(), so the last data point of "DDPPDP" is data_point(5).
    // The reference stays valid as long as the journal does.
    [[nodiscard]] const DataPoint& data_point(std::size_t index) const {
        return *std::get<1>(entries().at(index));
    }

    // Counts descriptions and data points together, one for each call of add().
    Counter count;
    // Data points wait for it before they are answered.
    Gate data_points_gate;
    // How many of the following descriptions the sink's handler fails.
    std::atomic<int> descriptions_to_fail{0};

  private:
    // Mutable so that the const readers can lock it as well.
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

class RecordingSink {
  public:
    static constexpr std::string_view actor_name = "RecordingSink";
    static constexpr std::string_view module_path = "vantic_source_mevra::tests";
    using Messages =
        dvk_actors::Messages<vantic_core_job::DataPointMsg, vantic_core_job::DataDescriptionMsg>;

    // The journal is shared with the test, which can thus still read it after the sink's actor has
    // stopped.
    explicit RecordingSink(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

    Task<vantic_core_job::DataPointMsg::Result> handle(
        vantic_core_job::DataPointMsg msg, dvk_actors::ActorContext<RecordingSink>& /*ctx*/) {
        // Recorded before the wait at the gate, so a test can see that a data point has arrived
        // while the sink still owes its answer.
        journal_->add(std::move(msg.data_point));
        co_await journal_->data_points_gate.wait();
        co_return vantic_core_job::DataPointMsg::Result();
    }
    Task<vantic_core_job::DataDescriptionMsg::Result> handle(
        vantic_core_job::DataDescriptionMsg msg, dvk_actors::ActorContext<RecordingSink>& /*ctx*/) {
        journal_->add(std::move(msg.description));
        // fetch_sub returns the value before the subtraction: set to 1, the first description sees
        // 1 and fails, the next sees 0 and succeeds. The number goes on falling below zero, so set
        // it by assignment, not by adding to it. A failed description is already in the journal by
        // then and shows as a "D".
        if (journal_->descriptions_to_fail.fetch_sub(1) > 0) {
            co_return dvk_common::unexpected(vantic_core_job::SinkHandlerError(
                vantic_core_job::testing::TestFailure{"no room for the nodes"}));
        }
        co_return vantic_core_job::DataDescriptionMsg::Result();
    }

  private:
    std::shared_ptr<Journal> journal_;
};

class SourceTest : public ApiDoubleTest {
  protected:
    void SetUp() override { start(); }

    template <class Kind>
    dvk_common::Result<std::shared_ptr<Producer>, ComponentError> create(const std::string& own,
                                                                         std::int64_t job = 1) {
        // The factory is a local that the creation may use while it runs; run() returns only with
        // the result, so the factory lives long enough. The connection settings are appended
        // directly to `own`, which must therefore end in a newline.
        const ApiSourceFactory<Kind> factory(cache_);
        return run(factory.create(own + connection(), component(job, "source")));
    }

    template <class Kind>
    std::shared_ptr<Producer> created(const std::string& own, std::int64_t job = 1) {
        // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure
        // the test is marked as failed and gets a null pointer. The error text is evaluated only
        // when the check fails, so a successful result is not asked for its error.
        auto source = create<Kind>(own, job);
        EXPECT_TRUE(source) << dvk_common::error_chain_text(source.error());
        return source.value_or(nullptr);
    }

    // A recording sink registered with the source, its journal open.
    std::shared_ptr<Journal> record(const Producer& source, std::string_view name = "sink") {
        auto journal = std::make_shared<Journal>();
        // Opened before the sink is registered, so no data point of this source is held back.
        // Tests that want to hold one make their own journal and call register_sink().
        journal->data_points_gate.open();
        register_sink(source, name, journal);
        return journal;
    }

    // Registers one more sink that writes to the given journal and returns once that sink has
    // recorded its initial description. Consumer ids are in job 1, whatever the job of the source.
    void register_sink(const Producer& source, std::string_view name,
                       const std::shared_ptr<Journal>& journal) {
        auto sink = vantic_core_job::make_consumer(
            dvk_actors::ActorBuilder<RecordingSink>(RecordingSink(journal))
                .spawn(runtime_.executor()));
        // Read before registering, because the journal may already have entries from another sink.
        // When a second sink shares a journal holding one description, this is 1 and the wait
        // below is for 2.
        const auto before = journal->count.value();
        EXPECT_TRUE(run(source.register_consumer(ConsumerHandleObject{component(1, name), sink})));
        run(journal->count.wait_for(before + 1));
    }

    dvk_common::Result<void, ProducerError> trigger(const Producer& source) {
        // The result says only whether the trigger was accepted. An acquisition that fails
        // afterwards shows up as an error inside the delivered data point.
        return run(source.trigger());
    }

    // One accepted trigger, waited for until the source is idle again, by
    // when its consumers have answered.
    void acquire_once(const Producer& source) {
        // A failed ASSERT leaves only this helper, so the calling test goes on and its later
        // checks may fail as a consequence.
        ASSERT_TRUE(trigger(source));
        wait_idle(source);
    }

    // The source is Running again once its acquisition has been delivered.
    void wait_idle(const Producer& source) {
        auto state = source.state_receiver();
        // Relies on the source having left Running by the time its trigger is answered, otherwise
        // the wait could end before the acquisition. The coroutine reads `state` through the
        // lambda's capture, which lives until the end of this statement, and run() finishes within
        // it.
        run([&state]() -> Task<void> {
            (void)co_await state.async_wait_for(
                [](ActorState s) { return s == ActorState::Running; });
        }());
    }

    void stop(const Producer& source) {
        // The inner run() obtains the state receiver from the shutdown request, the outer one
        // waits on it until the actor has stopped.
        run(dvk_actors::wait_until_stopped(run(source.shutdown())));
    }
};

TEST_F(SourceTest, EveryKindRunsInAJobWithItsFixedFields) {
    // `config` holds only the source's own settings, to which the loop adds the connection.
    // `values` is the complete set of expected fields.
    struct Case {
        std::string component_type;
        std::string config;
        testing::FieldMap values;
    };
    const std::vector<Case> cases = {
        {"device_overview", "device_id: 3001\n",
         testing::values_of({{0, FieldValue::string("fw-01")},
                             {1, FieldValue::unsigned_integer(5)},
                             {2, FieldValue::string("DOWN")}})},
        {"group_overview", "group_id: 2001\n",
         testing::values_of({{0, FieldValue::unsigned_integer(4)},
                             {1, FieldValue::string("WARNING")},
                             {2, FieldValue::string("Servers")}})},
        {"sensor_overview", "sensor_id: 4001\n", testing::sensor_4001_values()},
        // 4000 UP, 4001 WARNING, 4003 UP, 4005 PAUSED_BY_USER.
        {"tag_status_summary", "tags: [opc_tag]\n",
         testing::summary_fields({"", "", "", "4001"},
                                 {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 2, 1})},
    };
    vantic_core_job::Registry<Producer> sources;
    ASSERT_TRUE(register_api_sources(sources, cache_));
    // Each type name once only.
    EXPECT_EQ(register_api_sources(sources, cache_).error().kind(),
              vantic_core_job::RegistryError::Kind::FactoryAlreadyRegistered);
    // One control serves the sinks of all the jobs below, so its counter and last data point carry
    // over from case to case.
    auto sinks = std::make_shared<vantic_core_job::testing::SinkControl>();
    vantic_core_job::Registry<Consumer> sink_registry;
    ASSERT_TRUE(sink_registry.register_factory(
        std::make_unique<vantic_core_job::testing::TestSinkFactory>("test_sink", sinks)));
    // Both registries are moved into the factory, so everything must be registered before this
    // line.
    const vantic_core_job::JobFactory factory(std::move(sources), std::move(sink_registry));

    std::int64_t job_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.component_type);
        // A new job id per case keeps the component ids apart: the first case looks for
        // 1/device_overview, the second for 2/group_overview.
        ++job_id;
        vantic_core_job::JobRequest request{
            JobId(job_id), vantic_core_job::TriggerType::interval_millis(60000), {}, {}};
        // No component id is given, so the source is known by its type name. The lookup of the
        // measurement below depends on this.
        request.sources.push_back({c.component_type, c.config + connection(), std::nullopt});
        request.sinks.push_back({"test_sink", "sink: {}", ComponentId::create("sink").value()});
        auto job = run(factory.build_job(request));
        // EXPECT with `continue`, not ASSERT, so that one failing kind does not keep the others
        // from being tested.
        EXPECT_TRUE(job) << dvk_common::error_chain_text(job.error());
        if (!job) {
            continue;
        }
        // The counter includes the earlier cases, so the wait is for one more than now. If each
        // earlier case delivered one data point, the third case reads 2 and waits for 3.
        const auto delivered = sinks->data_points.value();
        const bool triggered = run(vantic_core_job::trigger_job(*job)).has_value();
        EXPECT_TRUE(triggered);
        // Without an accepted trigger no data point would come, and the wait below would not be
        // met.
        if (triggered) {
            run(sinks->data_points.wait_for(delivered + 1));
            const auto data_point = sinks->last_data_point.get();
            EXPECT_EQ(data_point->measurements.size(), 1U);
            const auto found = data_point->measurements.find(component(job_id, c.component_type));
            EXPECT_NE(found, data_point->measurements.end());
            if (found != data_point->measurements.end()) {
                const auto& measurement = found->second;
                EXPECT_TRUE(measurement) << measurement.error().text();
                if (measurement) {
                    // Compares the whole map, so a missing field, an extra one or another value
                    // type fails the case.
                    EXPECT_EQ(measurement->fields, c.values);
                    EXPECT_GE(data_point->timestamp, measurement->timestamp);
                }
            }
            EXPECT_FALSE(data_point->kiro_result);
        }
        // The job is fully stopped before the next one starts, so no late delivery can disturb the
        // shared counter.
        run(dvk_actors::wait_until_stopped(run(job->shutdown())));
    }
}

TEST_F(SourceTest, ConsumersGetTheDescriptionOnRegistrationAndWhenASensorChanges) {
    dvk_tracing::ScopedCapture capture;
    const auto device = created<DeviceOverviewSourceType>("device_id: 3000\n");
    const auto device_sink = record(*device);
    acquire_once(*device);
    acquire_once(*device);
    // The device's description does not change between acquisitions, so only the one from the
    // registration appears.
    EXPECT_EQ(device_sink->kinds(), "DPP");
    EXPECT_EQ(device_sink->description(0).descriptions,
              (decltype(DataPointDescription{}.descriptions){
                  {component(1, "source"), testing::device_description()}}));
    EXPECT_TRUE(device_sink->description(0).new_channels.empty());

    const auto sensor = created<SensorOverviewSourceType>("sensor_id: 4001\n", 2);
    const auto early = record(*sensor);
    // Before its first acquisition a sensor knows no channels, so the initial description has no
    // fields.
    EXPECT_EQ(early->description(0).descriptions.at(component(2, "source")),
              testing::description_of({}));
    acquire_once(*sensor);
    acquire_once(*sensor);
    // The first acquisition stores the full description, the second the same.
    EXPECT_EQ(early->kinds(), "DDPP");
    const auto full = testing::sensor_description({{0, "Traffic In"}, {1, "Traffic Out"}});
    EXPECT_EQ(early->description(1).descriptions.at(component(2, "source")), full);
    // The second acquisition found the same channels and logged nothing. The capture also covers
    // the device source above, which had no change to report either.
    EXPECT_EQ(capture->count("Description changed, sending it to consumers"), 1U);

    // Another channel in place of one: the same number of fields, new ones.
    add_rule({.path = "/api/v2/sensors/4001/data",
              .body = R"([{"channel": {"id": "4001.0", "name": "Traffic In"},
                           "last_measurement": {"value": 1, "display_value": 2}},
                          {"channel": {"id": "4001.9", "name": "Errors"},
                           "last_measurement": {"value": 3, "display_value": 4}}])"});
    acquire_once(*sensor);
    // The new description arrives before the data point that uses it, so a consumer knows field 9
    // when its value comes. The two new entries have the indexes 4 and 5.
    EXPECT_EQ(early->kinds(), "DDPPDP");
    const auto replaced = testing::sensor_description({{0, "Traffic In"}, {9, "Errors"}});
    EXPECT_EQ(early->description(4).descriptions.at(component(2, "source")), replaced);
    // Field 9 takes its number from the channel id 4001.9. Its value is the display_value 4, as a
    // float, and not the value 3.
    EXPECT_EQ(early->data_point(5).measurements.at(component(2, "source"))->fields.at(FieldId(9)),
              FieldValue::float_value(4));
    // A consumer that comes late gets the latest description.
    const auto late = record(*sensor, "late");
    // No acquisition ran after this registration: the source hands out the description it has
    // stored.
    EXPECT_EQ(late->description(0).descriptions.at(component(2, "source")), replaced);
    // The description a consumer holds is never changed afterwards.
    EXPECT_EQ(early->description(1).descriptions.at(component(2, "source")), full);
}

TEST_F(SourceTest, ConsumersAreKeptOnlyWhenTheyTakeTheInitialDescription) {
    dvk_tracing::ScopedCapture capture;
    const auto source = created<GroupOverviewSourceType>("group_id: 2000\n");
    auto gone_control = std::make_shared<vantic_core_job::testing::SinkControl>();
    auto gone = vantic_core_job::testing::spawn_test_sink(runtime_.executor(), component(1, "gone"),
                                                          gone_control);
    // Stopped before it is registered, so the source's attempt to send the description fails at
    // the sending itself, not in the sink's handler.
    run(dvk_actors::wait_until_stopped(run(gone->shutdown())));
    // Registration still succeeds. That the consumer was not reached shows only in the warning,
    // which names it as job and component, "1/gone".
    EXPECT_TRUE(run(source->register_consumer(ConsumerHandleObject{component(1, "gone"), gone})));
    const auto warned = capture->wait_for_message("Could not send initial data description");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->target, "vantic_source_mevra::generic_source");
    EXPECT_EQ(warned->fields.at("target_consumer"), "1/gone");
    EXPECT_EQ(warned->fields.at("error"), to_string(dvk_actors::ActorError::failed_to_send()));

    // Registered twice, a consumer gets everything twice.
    const auto journal = std::make_shared<Journal>();
    journal->data_points_gate.open();
    register_sink(*source, "twice", journal);
    // Two separate sinks write to one journal under the same id. Registration gives "DD" and each
    // acquisition adds "PP", so two acquisitions end in "DDPPPP".
    register_sink(*source, "twice", journal);
    // A consumer that refuses a data point stays.
    auto refusing = std::make_shared<vantic_core_job::testing::SinkControl>();
    refusing->fail_data_points.set(true);
    ASSERT_TRUE(run(source->register_consumer(ConsumerHandleObject{
        component(1, "refusing"), vantic_core_job::testing::spawn_test_sink(
                                      runtime_.executor(), component(1, "refusing"), refusing)})));
    acquire_once(*source);
    // One failure is logged, that of the refusing sink. Its refusal did not keep the two other
    // sinks from getting the data point.
    EXPECT_EQ(capture->count("sending data failed"), 1U);
    refusing->fail_data_points.set(false);
    acquire_once(*source);
    EXPECT_EQ(journal->kinds(), "DDPPPP");
    // The refused data point is not counted. The 1 is the second data point, which shows that the
    // sink was still registered after its refusal.
    EXPECT_EQ(refusing->data_points.value(), 1U);
    EXPECT_EQ(gone_control->descriptions.value(), 0U);
}

// A sink whose handler failed is still running and tells its failure
// itself; dropped, it would never hear from its source again.
TEST_F(SourceTest, AConsumerWhoseInitialDescriptionFailsStaysRegistered) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<Producer>()> create;
        // A sensor sends its full description with its first data point.
        std::string kinds;
    };
    // Both cases register one sink and acquire twice. The sensor's extra "D" is its full
    // description, sent in the first acquisition.
    const std::vector<Case> cases = {
        {"device", [&] { return created<DeviceOverviewSourceType>("device_id: 3000\n"); }, "DPP"},
        {"sensor", [&] { return created<SensorOverviewSourceType>("sensor_id: 4001\n"); }, "DDPP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = c.create();
        ASSERT_TRUE(source);
        const auto journal = std::make_shared<Journal>();
        journal->data_points_gate.open();
        // Only the initial description fails. For the sensor the number is down to 0 when the full
        // description comes, so that one is accepted. The failed one is recorded too, which is why
        // both expected texts begin with "D".
        journal->descriptions_to_fail = 1;
        register_sink(*source, "failing", journal);
        acquire_once(*source);
        acquire_once(*source);
        EXPECT_EQ(journal->kinds(), c.kinds);
        // Both cases use the id 1/source, so the first source is stopped before the second is
        // created.
        stop(*source);
    }
}

TEST_F(SourceTest, ATriggerWhileAcquiringIsRefusedAsBusy) {
    dvk_tracing::ScopedCapture capture;
    const auto source = created<DeviceOverviewSourceType>("device_id: 3000\n");
    const auto journal = record(*source);
    // Added after the creation, which requests the same path and would otherwise use up this
    // single hold.
    add_rule({.path = "/api/v2/devices/3000", .hold = true, .times = 1});
    ASSERT_TRUE(trigger(*source));
    // The state has already changed when the trigger is answered, which is also what wait_idle()
    // relies on.
    EXPECT_EQ(source->state_receiver().borrow(), ActorState::ShutdownPrevented);
    wait_for_held(1);  // the acquisition's request is open
    // Answered while the first request is still held, so the source handles messages during an
    // acquisition instead of queueing them behind it.
    const auto busy = trigger(*source);
    // Released before the assertions, since a failed ASSERT would leave the test with the request
    // still held.
    release_held();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind(), ProducerError::Kind::DataAcquisitionInProgress);
    wait_idle(*source);
    acquire_once(*source);
    // The refused trigger left no data point: the first "P" belongs to the held acquisition, the
    // second to the one after it.
    EXPECT_EQ(journal->kinds(), "DPP");
    // The acquisition's events lie in the span of the trigger that started
    // it; those of the creation in none.
    const auto requests = capture->find("Request object from");
    // One request each for the creation, the held acquisition and the last one. The refused
    // trigger sent none.
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_TRUE(requests[0].spans.empty());
    EXPECT_EQ(requests[1].spans, std::vector<std::string>{"handle_trigger_message"});
}

TEST_F(SourceTest, AShutdownDuringAnAcquisitionStillDeliversItsDataPoint) {
    dvk_tracing::ScopedCapture capture;
    const auto source = created<DeviceOverviewSourceType>("device_id: 3000\n");
    auto journal = std::make_shared<Journal>();  // data points are held at the gate
    register_sink(*source, "sink", journal);
    add_rule({.path = "/api/v2/devices/3000", .hold = true, .times = 1});
    ASSERT_TRUE(trigger(*source));
    wait_for_held(1);  // the acquisition's request is open
    // Returns as soon as the shutdown is requested, without waiting for the stop. The receiver is
    // kept to wait on at the end.
    auto state = run(source->shutdown());
    EXPECT_EQ(state.borrow(), ActorState::PendingShutdown);
    EXPECT_TRUE(source->is_running());
    EXPECT_EQ(journal->kinds(), "D");
    release_held();

    // While the sink holds the data point, a trigger is queued behind it: the
    // source is stopping when it comes, so it starts nothing.
    run(journal->count.wait_for(2));
    // The Producer interface does not show the mailbox, so the concrete handle is needed to see
    // how many messages are queued.
    const auto* handle =
        dynamic_cast<const ApiSourceHandle<DeviceOverviewSourceType>*>(source.get());
    ASSERT_NE(handle, nullptr);
    // Spawned, not run: the source answers nothing while it waits for the sink, and run() would
    // block before the gate could be opened.
    auto late = dvk_runtime::spawn(runtime_.executor(), source->trigger());
    // The trigger must be in the mailbox before the gate opens. Otherwise the source could stop
    // first, and the test would no longer cover a trigger that was already queued.
    run(dvk_runtime::testing::eventually([&] { return handle->handle().queued() == 1; }));
    journal->data_points_gate.open();
    const auto refused = run(late.join());
    // The outer result is that of joining the spawned task, the inner one is the trigger's own
    // answer.
    ASSERT_TRUE(refused);
    ASSERT_FALSE(*refused);
    // Not DataAcquisitionInProgress: the message was dropped by a stopping actor, not refused by a
    // busy source.
    EXPECT_EQ(refused->error().kind(), ProducerError::Kind::HandleFailure);
    run(dvk_actors::wait_until_stopped(state));
    EXPECT_FALSE(source->is_running());
    EXPECT_EQ(journal->kinds(), "DP");
    EXPECT_TRUE(journal->data_point(1).measurements.at(component(1, "source")));
    EXPECT_EQ(requests("/api/v2/devices/3000").size(), 2U);  // creation and one acquisition
    const auto stopped = capture->wait_for_message("Shutdown DeviceOverviewSource");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->target,
              "vantic_source_mevra::device_overview::__generated_for_device_overview_source");
}

TEST_F(SourceTest, FailedAcquisitionsAreDeliveredAsErrorsAndTheSourceGoesOn) {
    const auto source = created<GroupOverviewSourceType>("group_id: 2000\n");
    const auto journal = record(*source);
    add_rule({.path = "/api/v2/groups/2000", .status = 408, .times = 1});
    // The trigger is accepted and the source gets back to Running although the request fails, so
    // the same helper serves failed acquisitions.
    acquire_once(*source);
    add_rule({.path = "/api/v2/groups/2000", .status = 404, .times = 1});
    acquire_once(*source);
    // Both rules applied once and are used up, so this acquisition gets the normal answer again.
    acquire_once(*source);
    // ASSERT, because the lookups below use fixed indexes and would throw if an entry were missing
    // or of the other kind.
    ASSERT_EQ(journal->kinds(), "DPPP");
    const auto id = component(1, "source");
    // Status 408 is reported as a timeout, while 404 becomes a general error carrying the API
    // error's text.
    EXPECT_EQ(journal->data_point(1).measurements.at(id).error(), MeasurementError::timeout());
    EXPECT_EQ(journal->data_point(2).measurements.at(id).error(),
              MeasurementError::other(to_string(mevra_api::ApiError::response_not_ok(404))));
    EXPECT_TRUE(journal->data_point(3).measurements.at(id));
}

// The number of an actor id such as DeviceOverviewSource3.
int actor_number(const Producer& source, std::string_view type_name) {
    const auto& name = source.id().name();
    EXPECT_TRUE(name.starts_with(type_name)) << name;
    // Cuts off the type name and reads the rest: "DeviceOverviewSource3" leaves "3". A name
    // without a number after it makes stoi throw.
    return std::stoi(name.substr(type_name.size()));
}

TEST_F(SourceTest, CreationFailsForABadConfigurationOrAnUnreadableObject) {
    const auto first = created<DeviceOverviewSourceType>("device_id: 3000\n");
    const auto unreadable = create<DeviceOverviewSourceType>("device_id: x\n");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), ComponentError::Kind::ConfigurationInvalidErr);
    // The "x" is the twelfth character of "device_id: x". The position holds because create() puts
    // the source's own settings before the connection.
    EXPECT_EQ(unreadable.error().cause().text(),
              "device_id: invalid type: string \"x\", expected u32 at line 1 column 12");

    const ApiSourceFactory<DeviceOverviewSourceType> factory(cache_);
    const auto secret =
        run(factory.create("device_id: 1\naddress: " + api_->http_url() + "\napi_key: 9876543210\n",
                           component(1, "source")));
    ASSERT_FALSE(secret);
    // Searches the text of the whole error chain, so the key must not appear in a nested cause
    // either.
    EXPECT_EQ(dvk_common::error_chain_text(secret.error()).find("9876543210"), std::string::npos);

    const auto missing = create<DeviceOverviewSourceType>("device_id: 9\n");
    ASSERT_FALSE(missing);
    // The configuration was readable and the failure came from the API, hence another kind than
    // for the unreadable id above.
    EXPECT_EQ(missing.error().kind(), ComponentError::Kind::CreationFailedErr);
    EXPECT_EQ(missing.error().cause().text(), to_string(mevra_api::ApiError::response_not_ok(404)));

    // Failed creations start no actor and use up no number.
    const auto next = created<DeviceOverviewSourceType>("device_id: 3000\n");
    const int number = actor_number(*first, "DeviceOverviewSource");
    // Compared with the first source's number, not with a fixed one, because sources created by
    // other tests in the same process may have taken numbers too. If the first got 3, this one
    // must get 4 despite the three failures in between.
    EXPECT_EQ(actor_number(*next, "DeviceOverviewSource"), number + 1);
    EXPECT_EQ(first->debug_string(), "ApiSourceHandle(Handle { id: ActorId(\"DeviceOverviewSource" +
                                         std::to_string(number) + "\"), state: Running })");
    EXPECT_EQ(factory.component_type(), "device_overview");
    EXPECT_EQ(factory.debug_string(),
              "ApiSourceFactory { cache: ClientCache, _marker_type: "
              "PhantomData<vantic_source_mevra::DeviceOverviewSourceType> }");
    EXPECT_EQ(ApiSourceFactory<TagStatusSummarySourceType>(cache_).component_type(),
              "tag_status_summary");
}

}  // namespace
}  // namespace vantic_source_mevra
