/*
 * Drives the alarm source end to end against a test OPC UA server: a source is created through the
 * factory and its client pool, consumers register with it, server events come out as data points,
 * and shutdown hands the client back. The fixture owns the runtime, server, pool and factory, and
 * the test thread enters the asynchronous code through block_on. A typical test registers a
 * counting sink, makes the server act, waits on the sink's counter and then inspects the last
 * point. Those counters run on for the whole test, so a wait names the total so far, not the
 * number of new points. Log captures and hook counters show what the data points can't, such as
 * dropped consumers, reconnects and clients given back.
 */
#include "vantic_source_opcua/source.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dvk_common/error.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"
#include "fixture.hpp"
#include "opcua_binding/server_limits.hpp"
#include "vantic_core_job/testing.hpp"
#include "vantic_source_opcua/factory.hpp"
#include "vantic_source_opcua/safe_client.hpp"

namespace vantic_source_opcua {
namespace {

namespace job = vantic_core_job;
using job::testing::SinkControl;
using testing::actor_number;
using testing::Counter;
using testing::Shared;

// The name must be one that ComponentId::create accepts, because its result is dereferenced
// without a check.
job::FqComponentId component(std::int64_t job_id, std::string_view name) {
    return {job::JobId(job_id), *job::ComponentId::create(name)};
}

// A sink that takes no data point until its gate opens, and records the
// message of each one it takes, in order; everything else is the inner sink's.
class HeldSink final : public job::Consumer {
  public:
    // Shared between the test and the sink, so the test can open the gate and read the messages
    // while the source owns its own reference to the consumer.
    struct Control {
        job::testing::Gate gate;
        Counter entered;  // data points that have reached the gate
        Shared<std::vector<std::string>> messages{{}};
    };

    HeldSink(std::shared_ptr<job::Consumer> inner, job::FqComponentId source,
             std::shared_ptr<Control> control)
        : inner_(std::move(inner)), source_(std::move(source)), control_(std::move(control)) {}

    [[nodiscard]] bool is_running() const override { return inner_->is_running(); }
    [[nodiscard]] dvk_actors::ActorId id() const override { return inner_->id(); }
    [[nodiscard]] dvk_runtime::Task<dvk_actors::StateReceiver> shutdown() const override {
        return inner_->shutdown();
    }
    [[nodiscard]] dvk_actors::StateReceiver state_receiver() const override {
        return inner_->state_receiver();
    }
    [[nodiscard]] std::string debug_string() const override { return inner_->debug_string(); }
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    send_data_description(
        std::shared_ptr<const job::DataPointDescription> description) const override {
        return inner_->send_data_description(std::move(description));
    }
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    send_data_point(std::shared_ptr<const job::DataPoint> data_point) const override {
        // Counted before the wait, so a test can tell that a point is being held here while the
        // gate is still closed.
        control_->entered.add();
        co_await control_->gate.wait();
        // The message is looked up before data_point is moved into the inner sink below. Field 3
        // carries the event's text, and a point without it is recorded as "none" so that the list
        // still has one entry per point.
        const auto* message = data_point->field_value(source_, job::FieldId(3));
        auto messages = control_->messages.get();
        messages.push_back(message != nullptr ? to_debug_string(*message) : "none");
        // The list is read, extended and stored back in separate steps, which relies on points
        // coming through one at a time. It is stored before the inner sink gets the point, so once
        // the inner count has reached n, the list already holds those n messages.
        control_->messages.set(std::move(messages));
        co_return co_await inner_->send_data_point(std::move(data_point));
    }

  private:
    std::shared_ptr<job::Consumer> inner_;
    // Identifies the source's entry in a data point; it is the id of the source under test, not of
    // this sink.
    job::FqComponentId source_;
    std::shared_ptr<Control> control_;
};

// Sources of a pool whose hooks trust their clients on the test server and
// connect them, as the program's certificate exchange does.
class AlarmSourceTest : public ::testing::Test {
  protected:
    // The hooks are built before the test body runs and learn of the server only here, so this
    // must happen before a first source makes the pool connect. The pointer stays good when a test
    // stops and starts the server, since that acts on the same object.
    void SetUp() override { hooks_->server = &*server_; }

    // Builds a complete configuration for the running server. Tests replace the node to provoke a
    // lookup failure, or the port to reach a place where nothing listens; the bare form
    // "ns=1;s=Device" is used as well as the wrapped default.
    [[nodiscard]] std::string config_text(std::string_view node = "NodeId(ns=1;s=Device)",
                                          std::optional<std::uint16_t> port = std::nullopt) const {
        return "address: 127.0.0.1\nport: " + std::to_string(port.value_or(server_->port())) +
               "\nsensor_id: 2105\ncondition_source: " + std::string(node) + "\n";
    }

    // Returns the failure instead of raising it, for tests that expect creation to fail; created()
    // is for those that need a working source.
    dvk_common::Result<std::shared_ptr<job::Producer>, job::ComponentError> create(
        std::string text, job::FqComponentId id = component(7, "alarm")) {
        return runtime_.block_on(factory_.create(std::move(text), std::move(id)));
    }
    std::shared_ptr<job::Producer> created(job::FqComponentId id = component(7, "alarm")) {
        auto source = create(config_text(), std::move(id));
        // Throws because a fatal gtest assertion can't be used in a function that returns a value.
        // The exception ends the test and carries the whole error chain into its report.
        if (!source) {
            throw std::runtime_error(dvk_common::error_chain_text(source.error()));
        }
        return std::move(*source);
    }

    // A test sink registered with the source; it has taken the description.
    std::shared_ptr<job::Consumer> sink(const std::shared_ptr<job::Producer>& source,
                                        const std::shared_ptr<SinkControl>& control,
                                        std::string_view name) {
        auto consumer =
            job::testing::spawn_test_sink(runtime_.executor(), component(7, name), control);
        // A non-fatal check, again because this function returns a value.
        EXPECT_TRUE(runtime_.block_on(source->register_consumer({component(7, name), consumer})));
        // Expects a fresh control: with one that had already counted a description, this wait
        // would not prove that the new registration delivered its own. After it, the next thing
        // the sink counts comes from an event.
        runtime_.block_on(control->descriptions.wait_for(1));
        return consumer;
    }

    // Waits in two steps: shutdown() yields a state receiver, and only the second wait sees the
    // actor actually stopped. Tests rely on this when they next use the component as one that is
    // gone.
    void stop(const job::Component& component) {
        runtime_.block_on(dvk_actors::wait_until_stopped(runtime_.block_on(component.shutdown())));
    }

    // The order of these members matters. The pool's initializer uses the runtime's executor, the
    // hooks and the server's certificate, and the factory uses the pool, so each must come after
    // what it needs. Destruction runs backwards, which leaves the runtime until last.
    dvk_runtime::Runtime runtime_{2};
    std::optional<testing::AlarmServer> server_{std::in_place};
    std::shared_ptr<testing::HookLog> hooks_ = std::make_shared<testing::HookLog>();
    dvk_actors::Handle<ClientPool> pool_ =
        spawn_client_pool(runtime_.executor(), std::make_unique<testing::TestHooks>(hooks_),
                          {server_->certificate()});
    OpcUaAlarmSourceFactory factory_{pool_};
};

// The six fields of the source's entry in the data point.
std::vector<std::string> alarm_fields(const job::DataPoint& data_point,
                                      const job::FqComponentId& id) {
    std::vector<std::string> out;
    for (std::int32_t i = 0; i < 5; ++i) {
        const auto* value = data_point.field_value(id, job::FieldId(i));
        // A missing field becomes "none", so a comparison fails with readable text rather than on
        // a null pointer.
        out.push_back(value != nullptr ? to_debug_string(*value) : "none");
    }
    return out;
}

TEST_F(AlarmSourceTest, EveryEventReachesEveryConsumerAsOneDataPoint) {
    const auto id = component(7, "alarm");
    const auto source = created(id);
    const auto first = std::make_shared<SinkControl>();
    const auto second = std::make_shared<SinkControl>();
    const auto sinks = std::vector{sink(source, first, "ack"), sink(source, second, "other")};
    struct Step {
        std::function<void()> act;
        std::vector<std::string> fields;
    };
    // The actions are only stored here and run one by one in the loop. Their order counts, because
    // the acknowledgement applies to the alarm that the first step raised.
    const std::vector<Step> steps = {
        {[&] { server_->raise("Sensor down"); },
         {"Integer(2105)", "UnsignedInteger(0)", "UnsignedInteger(1)", "String(\"Sensor down\")",
          "String(\"\")"}},
        {[&] { server_->acknowledge("on my way"); },
         {"Integer(2105)", "UnsignedInteger(1)", "UnsignedInteger(1)",
          "String(\"The alarm was acknowledged\")", "String(\"on my way\")"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        // Taken before the action, so it is a lower bound for both times checked below.
        const auto before = job::utc_now();
        steps[i].act();
        for (const auto& control : {first, second}) {
            // Step 0 waits for one point and step 1 for two. As the next action starts only after
            // both sinks have counted this one, last_data_point still belongs to the current step.
            runtime_.block_on(control->data_points.wait_for(i + 1));
            const auto point = control->last_data_point.get();
            ASSERT_TRUE(point);
            EXPECT_EQ(point->measurements.size(), 1U);
            EXPECT_EQ(alarm_fields(*point, id), steps[i].fields);
            const auto* time = point->field_value(id, job::FieldId(5));
            ASSERT_NE(time, nullptr);
            const auto seconds = std::get<std::int64_t>(time->value);
            EXPECT_LE(seconds, std::chrono::duration_cast<std::chrono::seconds>(
                                   job::utc_now().time_since_epoch())
                                   .count());
            // The field holds whole seconds, so the comparison is made in seconds and leaves one
            // second of slack: with a start at 10.9 s, which truncates to 10, a value of 9 would
            // still pass. The point's own timestamp is compared directly, without slack.
            EXPECT_GE(seconds + 1,
                      std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch())
                          .count());
            EXPECT_GE(point->timestamp, before);
        }
    }
    // Still one after two events: the description is sent on registration and not again with the
    // data.
    EXPECT_EQ(first->descriptions.value(), 1U);
    const auto trigger = runtime_.block_on(source->trigger());
    ASSERT_FALSE(trigger);
    EXPECT_EQ(to_string(trigger.error()), "Manual trigger of producer is not supported.");
    EXPECT_EQ(source->debug_string().rfind(
                  "OpcUaAlarmSourceHandle(Handle { id: ActorId(\"OpcUaAlarmSource", 0),
              0U);
}

// The acknowledgement sink acknowledges the sensor for every point whose
// "acknowledge" is 1: a comment on an alarm acknowledged before must not be
// one, while the alarm raised again needs and gets a fresh one.
TEST_F(AlarmSourceTest, OnlyTheEventThatAcknowledgesTheAlarmIsDeliveredAsAnAcknowledgement) {
    const auto id = component(7, "alarm");
    const auto source = created(id);
    const auto control = std::make_shared<SinkControl>();
    const auto consumer = sink(source, control, "ack");
    struct Step {
        std::string name;
        std::function<void()> act;
        std::string acknowledge;
        std::string comment;
    };
    // The third step is the telling one: it has a comment, as an acknowledgement does, yet must
    // report 0. The last step must report 1 again, so having reported the first acknowledgement
    // may not silence a later one after the alarm was raised anew.
    const std::vector<Step> steps = {
        {"raised", [&] { server_->raise("Sensor down"); }, "UnsignedInteger(0)", "String(\"\")"},
        {"acknowledged", [&] { server_->acknowledge("on my way"); }, "UnsignedInteger(1)",
         "String(\"on my way\")"},
        {"a comment added", [&] { server_->comment("still on it"); }, "UnsignedInteger(0)",
         "String(\"still on it\")"},
        {"raised again", [&] { server_->raise("Sensor down"); }, "UnsignedInteger(0)",
         "String(\"\")"},
        {"acknowledged again", [&] { server_->acknowledge("back again"); }, "UnsignedInteger(1)",
         "String(\"back again\")"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(steps[i].name);
        steps[i].act();
        runtime_.block_on(control->data_points.wait_for(i + 1));
        const auto point = control->last_data_point.get();
        ASSERT_TRUE(point);
        const auto fields = alarm_fields(*point, id);
        // Index 1 is the acknowledge flag and index 4 the comment, following the field ids that
        // alarm_fields walks through.
        EXPECT_EQ(fields[1], steps[i].acknowledge);
        EXPECT_EQ(fields[4], steps[i].comment);
    }
}

// However long the consumer holds the source, the events that come meanwhile
// (as many as the server keeps for one item) wait for it, none is lost, and
// the node stays subscribed.
TEST_F(AlarmSourceTest, AServerQueueOfEventsWhileTheConsumerIsHeldAllArriveInOrder) {
    const dvk_tracing::ScopedCapture capture;
    const auto id = component(7, "alarm");
    const auto source = created(id);
    const auto inner = std::make_shared<SinkControl>();
    const auto held = std::make_shared<HeldSink::Control>();
    const auto consumer = std::make_shared<HeldSink>(
        job::testing::spawn_test_sink(runtime_.executor(), component(7, "ack"), inner), id, held);
    ASSERT_TRUE(runtime_.block_on(source->register_consumer({component(7, "ack"), consumer})));
    runtime_.block_on(inner->descriptions.wait_for(1));

    std::vector<std::string> messages;
    std::vector<std::string> expected;
    // Taken from the server's own limit, so the burst fills the queue of one item without
    // exceeding it and follows that limit if it changes.
    const std::size_t burst = opcua_binding::server_limits.queue_size;
    for (std::size_t i = 0; i < burst; ++i) {
        messages.push_back("event " + std::to_string(i));
        expected.push_back("String(\"" + messages.back() + "\")");
    }
    server_->announce(messages);
    // The first event waits at the gate; the others come in behind it.
    runtime_.block_on(held->entered.wait_for(1));
    // Opened only after a point has reached the gate, so the source is known to have been held.
    // Opening it sooner could let the whole burst pass without testing the wait.
    held->gate.open();
    // Polls instead of waiting on the counter, so that a lost event ends in a failure that states
    // how many arrived.
    ASSERT_TRUE(runtime_.block_on(dvk_runtime::testing::eventually([&] {
        return inner->data_points.value() >= burst;
    }))) << inner->data_points.value()
         << " of " << burst << " arrived";
    // Compares the whole list, which catches a lost, repeated or reordered event that a count
    // alone could miss.
    EXPECT_EQ(held->messages.get(), expected);

    // One more event after the queue has drained shows that the subscription outlived the hold.
    server_->announce({"after the burst"});
    runtime_.block_on(inner->data_points.wait_for(burst + 1));
    EXPECT_EQ(held->messages.get().back(), "String(\"after the burst\")");
    EXPECT_EQ(capture->count("sending data failed"), 0U);
}

// Jobs are deleted and made again: each ended source takes its monitored
// item with it, while its neighbour on the same client keeps its own.
TEST_F(AlarmSourceTest, AnEndedSourceLeavesNoMonitoredItemBehind) {
    const auto id = component(1, "kept");
    const auto kept = created(id);
    const auto control = std::make_shared<SinkControl>();
    const auto consumer = sink(kept, control, "ack");
    // Read once the kept source exists, so its item is part of the baseline that each round must
    // return to.
    const std::uint32_t before = server_->monitored_items();
    for (std::int64_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto ended = created(component(2 + round, "ended"));
        // Checked without polling, so creation must not finish before the item exists on the
        // server. The removal below is polled, as it may reach the server after the source has
        // stopped.
        EXPECT_EQ(server_->monitored_items(), before + 1);
        stop(*ended);
        ASSERT_TRUE(runtime_.block_on(dvk_runtime::testing::eventually([&] {
            return server_->monitored_items() == before;
        }))) << server_->monitored_items()
             << " items, " << before << " before";
    }
    // The kept source holds the client through all rounds, so ending a neighbour never leaves it
    // without a user and no second one is added.
    EXPECT_EQ(hooks_->adds.value(), 1U);  // one client all along
    server_->raise("still subscribed");
    runtime_.block_on(control->data_points.wait_for(1));
    const auto* message = control->last_data_point.get()->field_value(id, job::FieldId(3));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(to_debug_string(*message), "String(\"still subscribed\")");
}

TEST_F(AlarmSourceTest, AnErrorItemIsDeliveredAsTheSourcesErrorText) {
    const dvk_tracing::ScopedCapture capture;
    const auto id = component(7, "alarm");
    const auto source = created(id);
    // The same consumer twice: everything twice, the description included.
    const auto control = std::make_shared<SinkControl>();
    const auto consumer =
        job::testing::spawn_test_sink(runtime_.executor(), component(7, "ack"), control);
    // Registers by hand instead of through sink(), because the same consumer and control are used
    // twice and both descriptions are awaited together.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(runtime_.block_on(source->register_consumer({component(7, "ack"), consumer})));
    }
    runtime_.block_on(control->descriptions.wait_for(2));
    const auto before = job::utc_now();
    server_->emit_malformed();
    // One malformed event gives two points, one per registration.
    runtime_.block_on(control->data_points.wait_for(2));
    const auto point = control->last_data_point.get();
    ASSERT_TRUE(point);
    // The entry is a result: here it must be present and hold an error, so the failure travels to
    // consumers as data. The two log checks below make sure it isn't treated as a failed delivery
    // or a failed message as well.
    const auto& entry = point->measurements.at(id);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().text().rfind("Connection problem to the OPC UA server: ", 0), 0U)
        << entry.error().text();
    EXPECT_GE(point->timestamp, before);
    EXPECT_EQ(capture->count("sending data failed"), 0U);
    EXPECT_EQ(capture->count("Failed message processing"), 0U);
}

TEST_F(AlarmSourceTest, EachStopGivesTheClientBackOnce) {
    const dvk_tracing::ScopedCapture capture;
    const auto a = created(component(1, "a"));
    const auto b = created(component(2, "b"));
    // Consecutive numbers show that each creation used exactly one actor number; the
    // failed-creation test builds on the same counting.
    EXPECT_EQ(actor_number(b->id()), actor_number(a->id()) + 1);
    ASSERT_EQ(hooks_->adds.value(), 1U);  // one client for both

    stop(*a);
    EXPECT_FALSE(a->is_running());
    // The stopped source refuses the registration itself, so the error is about sending to it and
    // says nothing of the new sink, which is running.
    const auto refused = runtime_.block_on(
        a->register_consumer({component(1, "sink"), job::testing::spawn_test_sink(
                                                        runtime_.executor(), component(1, "sink"),
                                                        std::make_shared<SinkControl>())}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), dvk_actors::ActorError::failed_to_send());
    EXPECT_EQ(hooks_->removes.value(), 0U);  // b still uses the client
    stop(*b);
    // Waiting first lets the removal arrive; the exact comparison after it then rejects a second
    // one already counted, as would happen if both stops gave the client back.
    runtime_.block_on(hooks_->removes.wait_for(1));
    EXPECT_EQ(hooks_->removes.value(), 1U);
    const auto shutdowns = capture->find("Shutdown OpcUaAlarmSource");
    ASSERT_EQ(shutdowns.size(), 2U);
    EXPECT_EQ(shutdowns[0].target, "vantic_source_opcua::__generated_for_opc_ua_alarm_source");
}

// A lost connection and a session the server closed under an open
// connection: either way the source connects and subscribes again.
TEST_F(AlarmSourceTest, ASourceReconnectsAfterTheServerCameBack) {
    struct Case {
        std::string name;
        std::function<void(testing::AlarmServer&)> fault;
        std::function<void(testing::AlarmServer&)> end;  // once the loss is seen
    };
    // The first case needs a second action to bring the server back. In the other the server keeps
    // running, so its end does nothing and the source must recover by itself.
    const std::vector<Case> cases = {
        {"server stopped and started again", [](testing::AlarmServer& server) { server.stop(); },
         [](testing::AlarmServer& server) { server.start(); }},
        {"session closed by the server",
         [](testing::AlarmServer& server) { server.close_sessions(); },
         [](testing::AlarmServer& /*server*/) {}},
    };
    const dvk_tracing::ScopedCapture capture;
    const auto source = created();
    const auto control = std::make_shared<SinkControl>();
    const auto consumer = sink(source, control, "ack");
    server_->raise("before");
    runtime_.block_on(control->data_points.wait_for(1));
    std::size_t points = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the messages of the previous case; otherwise the waits below could be satisfied by
        // an earlier loss or reconnect.
        capture->clear();
        c.fault(*server_);
        const auto lost = capture->wait_for_message("Lost the connection to the OPC UA server");
        ASSERT_TRUE(lost);
        EXPECT_EQ(lost->level, dvk_tracing::Level::Warn);
        // Run only after the loss has been logged, so a quick restart can't hide the outage from
        // the source.
        c.end(*server_);
        const auto back =
            capture->wait_for_message("Reconnected to the OPC UA server", std::chrono::seconds(30));
        ASSERT_TRUE(back);
        // The one source's subscription must be restored along with the connection.
        EXPECT_EQ(back->fields.at("subscriptions"), "1");
        const std::string message = "after " + c.name;
        // Raised after the reconnect message, since an event sent while the source is not
        // subscribed might not reach it. The text includes the case name, so an old point can't
        // pass for the new one.
        server_->raise(message);
        runtime_.block_on(control->data_points.wait_for(++points));
        const auto point = control->last_data_point.get();
        const auto* field = point->field_value(component(7, "alarm"), job::FieldId(3));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(to_debug_string(*field), "String(\"" + message + "\")");
    }
}

TEST_F(AlarmSourceTest, AConsumerThatIsGoneIsDroppedAfterOneError) {
    const dvk_tracing::ScopedCapture capture;
    const auto source = created();
    const auto gone = std::make_shared<SinkControl>();
    const auto kept = std::make_shared<SinkControl>();
    const auto gone_sink = sink(source, gone, "gone");
    const auto kept_sink = sink(source, kept, "kept");
    // Stopped after registering, so the source still lists it and learns that it is gone only when
    // it next sends.
    stop(*gone_sink);
    server_->raise("one");
    runtime_.block_on(kept->data_points.wait_for(1));
    server_->acknowledge("two");
    // The second event is what proves the drop: were the gone sink still listed, it would fail
    // again and the log would hold two errors. It was registered ahead of the kept one, so its
    // turn is over by the time the kept sink has this point.
    runtime_.block_on(kept->data_points.wait_for(2));
    const auto errors = capture->find("sending data failed");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].level, dvk_tracing::Level::Error);
    EXPECT_EQ(errors[0].fields.at("target_consumer"), "7/gone");
    EXPECT_EQ(errors[0].spans, (std::vector<std::string>{"on_acquired_data"}));

    // A consumer that cannot take the description is never added.
    const auto closed = std::make_shared<SinkControl>();
    const auto closed_sink =
        job::testing::spawn_test_sink(runtime_.executor(), component(7, "closed"), closed);
    stop(*closed_sink);
    // Registration succeeds even though the sink has already stopped; the undelivered description
    // shows up only as a warning, which may be logged after this call returns and is therefore
    // awaited.
    EXPECT_TRUE(
        runtime_.block_on(source->register_consumer({component(7, "closed"), closed_sink})));
    const auto warned = capture->wait_for_message("Could not send initial data description");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->fields.at("target_consumer"), "7/closed");
}

// A sink that fails every description and goes on running, counting what it gets.
class DescriptionFailingSink {
  public:
    static constexpr std::string_view actor_name = "DescriptionFailingSink";
    static constexpr std::string_view module_path = "vantic_source_opcua::tests";
    using Messages = dvk_actors::Messages<job::DataPointMsg, job::DataDescriptionMsg>;

    explicit DescriptionFailingSink(std::shared_ptr<SinkControl> control)
        : control_(std::move(control)) {}

    dvk_runtime::Task<job::DataPointMsg::Result> handle(
        job::DataPointMsg msg, dvk_actors::ActorContext<DescriptionFailingSink>& /*ctx*/) {
        // Stored before the counter goes up, so whoever waits on the count finds the matching
        // point.
        control_->last_data_point.set(std::move(msg.data_point));
        control_->data_points.add();
        co_return job::DataPointMsg::Result();
    }
    dvk_runtime::Task<job::DataDescriptionMsg::Result> handle(
        job::DataDescriptionMsg /*msg*/,
        dvk_actors::ActorContext<DescriptionFailingSink>& /*ctx*/) {
        // Counted although the handler then fails, which lets the test wait until the failure has
        // been provoked before it raises an event.
        control_->descriptions.add();
        co_return dvk_common::unexpected(
            job::SinkHandlerError(job::testing::TestFailure{"no room for the nodes"}));
    }

  private:
    std::shared_ptr<SinkControl> control_;
};

TEST_F(AlarmSourceTest, AConsumerWhoseDescriptionFailsStaysRegistered) {
    const auto source = created();
    const auto failing = std::make_shared<SinkControl>();
    const auto failing_sink = job::make_consumer(
        dvk_actors::ActorBuilder<DescriptionFailingSink>(DescriptionFailingSink(failing))
            .spawn(runtime_.executor()));
    ASSERT_TRUE(
        runtime_.block_on(source->register_consumer({component(7, "failing"), failing_sink})));
    runtime_.block_on(failing->descriptions.wait_for(1));
    // Registered after it, so it has its data point once the failing sink has had its own.
    const auto kept = std::make_shared<SinkControl>();
    const auto kept_sink = sink(source, kept, "kept");
    server_->raise("one");
    runtime_.block_on(kept->data_points.wait_for(1));
    // A description that the sink received but answered with an error doesn't cost it the
    // registration, unlike one that couldn't be delivered because the sink had stopped.
    EXPECT_EQ(failing->data_points.value(), 1U);
    EXPECT_TRUE(failing_sink->is_running());
}

TEST_F(AlarmSourceTest, FailedCreationsNameTheirCauseAndGiveTheClientBack) {
    struct Case {
        std::string name;
        std::string text;
        std::string chain;
        // True where creation gets far enough to take a client from the pool, which must then be
        // returned when the source fails.
        bool gives_back;
    };
    // The first two fail while the text is read, so their addresses are never contacted. The third
    // is well formed and fails only when the server is asked for the node. For broken YAML the
    // expected chain stops before the parser's own wording.
    const std::vector<Case> cases = {
        {"not YAML", "a: [", "The given configuration was invalid; ", false},
        {"missing key", "address: x\nport: 1\nsensor_id: 1\n",
         "The given configuration was invalid; missing field `condition_source`", false},
        {"unknown node", config_text("ns=1;s=Nope"),
         "The given configuration was invalid; Target node not found; " +
             to_string(opcua_binding::StatusCode::Badnodeidunknown),
         true},
    };
    // Each failure below is then the only user of its client.
    const auto before = created();
    stop(*before);
    runtime_.block_on(hooks_->removes.wait_for(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before each attempt, so the wait below looks for a new removal. For the unknown
        // node the count is 1 from the source stopped above, and the test waits for 2.
        const auto removes = hooks_->removes.value();
        const auto failed = create(c.text);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), job::ComponentError::Kind::ConfigurationInvalidErr);
        EXPECT_EQ(dvk_common::error_chain_text(failed.error()).substr(0, c.chain.size()), c.chain);
        if (c.gives_back) {
            runtime_.block_on(hooks_->removes.wait_for(removes + 1));
        }
    }
    // Only the creations that got past the configuration used up a number.
    const auto after = created();
    // If the first source had number 4, the unknown node took 5 and this one gets 6; the two
    // unreadable configurations took none.
    EXPECT_EQ(actor_number(after->id()), actor_number(before->id()) + 2);
}

TEST_F(AlarmSourceTest, AServerThatIsDownIsToldFromABadConfiguration) {
    // Made before the creation is spawned, so that its pauses are timers on this clock and pass
    // without real waiting.
    const dvk_runtime::testing::ManualClock clock(runtime_);
    const std::uint16_t nobody = opcua_binding::testing::free_port();
    auto creating = dvk_runtime::spawn(
        runtime_.executor(),
        factory_.create(config_text("ns=1;s=Device", nobody), component(7, "a")));
    // The pool's three attempts with their pauses, then the source's five looks.
    std::vector<std::chrono::nanoseconds> waits;
    while (waits.size() < 8) {
        // Waits until the creation has set its next timer, then moves the clock by exactly the
        // remaining time. Each round thus records one pause: 1, 2 and 3 seconds, then five of 200
        // ms, 7 seconds of clock time in all.
        ASSERT_TRUE(runtime_.block_on(clock.wait_for_timers(1)));
        const auto wait = *clock.next_deadline() - clock.now();
        waits.push_back(wait);
        clock.advance(wait);
    }
    using std::chrono::milliseconds;
    EXPECT_EQ(waits,
              (std::vector<std::chrono::nanoseconds>{
                  milliseconds(1000), milliseconds(2000), milliseconds(3000), milliseconds(200),
                  milliseconds(200), milliseconds(200), milliseconds(200), milliseconds(200)}));
    const auto failed = runtime_.block_on(creating.join());
    // Two results are nested here: the outer says that the task could be joined, the inner is the
    // creation's own and must be the failure.
    ASSERT_TRUE(failed && !*failed);
    // The outermost text is the same as for a bad configuration; it is the next link, the timeout,
    // that tells the two apart. Finding the text at position 0 makes this a check of the beginning
    // only.
    EXPECT_EQ(
        dvk_common::error_chain_text((*failed).error())
            .rfind(
                "The given configuration was invalid; Connection to the server timed out; Could "
                "not connect to the server; Could not create OPC UA client; Failed to connect to "
                "server",
                0),
        0U)
        << dvk_common::error_chain_text((*failed).error());
    // The client is given back even though it never connected.
    runtime_.block_on(hooks_->removes.wait_for(1));
}

TEST_F(AlarmSourceTest, AStoppedPoolFailsTheCreation) {
    // Waits for the pool to have stopped, so the creation meets an actor that is gone and not one
    // still shutting down.
    runtime_.block_on(dvk_actors::wait_until_stopped(runtime_.block_on(pool_.shutdown())));
    const auto failed = create(config_text());
    ASSERT_FALSE(failed);
    EXPECT_EQ(dvk_common::error_chain_text(failed.error()),
              "The given configuration was invalid; Failed to send message. Actor is no longer "
              "running.");
    // The factory's own descriptions don't depend on a running pool.
    EXPECT_EQ(factory_.component_type(), "opcua_alarm_source");
    EXPECT_EQ(factory_.debug_string().rfind("OpcUaAlarmSourceFactory { pool: Handle { id: "
                                            "ActorId(\"ClientPool",
                                            0),
              0U);
}

}  // namespace
}  // namespace vantic_source_opcua
