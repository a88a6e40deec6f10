/*
 * Supplies source and sink actors for tests, with factories, an observer and request builders
 * around them. A trigger makes TestSource act by the mode set in its control; when it delivers, it
 * builds one data point and forwards it to its consumers, and TestSink stores what it accepts in a
 * control of its own. Tests and actors share these controls across threads, so settings sit behind
 * mutexes and counts are watch channels that can be awaited. What is recorded is written before
 * the matching count rises, so a test that has waited for the count finds the record.
 */
#include "vantic_core_job/testing.hpp"

#include <asio/this_coro.hpp>

#include "dvk_runtime/spawn.hpp"

namespace vantic_core_job::testing {

std::string event_line(const dvk_tracing::CapturedEvent& event) {
    std::string line(to_string(event.level));
    line += ' ';
    line += event.target;
    line += ' ';
    line += event.message;
    for (const auto& [name, value] : event.fields) {
        line += " | ";
        line += name;
        line += '=';
        line += value;
    }
    return line;
}

std::vector<std::string> event_lines(const dvk_tracing::CaptureSubscriber& capture,
                                     std::string_view message) {
    std::vector<std::string> lines;
    for (const auto& event : capture.find(message)) {
        lines.push_back(event_line(event));
    }
    return lines;
}

// Both ends are kept as members: add sends through the first, value and wait_for read through the
// second.
Counter::Counter() : channel_(dvk_runtime::watch::channel<std::uint64_t>(0)) {}

void Counter::add() const {
    // Makes reading and sending one step. Without the lock, two threads could both read 4 and both
    // send 5, and one count would be lost.
    std::lock_guard lock(mutex_);
    channel_.first.send(channel_.first.borrow() + 1);
}

std::uint64_t Counter::value() const {
    return channel_.second.borrow();
}

dvk_runtime::Task<void> Counter::wait_for(std::uint64_t at_least) const {
    // Each waiter works on its own copy of the receiver, so several can wait at once and the
    // method can be const. The condition is >= because the count may already be past the target,
    // or jump past it between two looks.
    auto receiver = channel_.second;
    (void)co_await receiver.async_wait_for([at_least](std::uint64_t n) { return n >= at_least; });
}

Gate::Gate() : channel_(dvk_runtime::watch::channel<bool>(false)) {}

// Nothing sends false again, so a gate once opened stays open for all later waiters.
void Gate::open() {
    channel_.first.send(true);
}

dvk_runtime::Task<void> Gate::wait() const {
    auto receiver = channel_.second;
    (void)co_await receiver.async_wait_for([](bool open) { return open; });
}

std::string to_string(const TestFailure& failure) {
    return failure.text;
}

// The three lists grow under one lock, so index i means the same build in each. The getters lock
// separately, so lists fetched while builds are still going on can differ in length.
void BuildLog::record(dvk_actors::StateReceiver state, std::string config, FqComponentId id) {
    std::lock_guard lock(mutex_);
    states_.push_back(std::move(state));
    configs_.push_back(std::move(config));
    ids_.push_back(std::move(id));
}
std::vector<dvk_actors::StateReceiver> BuildLog::states() const {
    std::lock_guard lock(mutex_);
    // A copy, because a reference would be read after the lock is released.
    return states_;
}
std::vector<std::string> BuildLog::configs() const {
    std::lock_guard lock(mutex_);
    return configs_;
}
std::vector<FqComponentId> BuildLog::ids() const {
    std::lock_guard lock(mutex_);
    return ids_;
}

void SourceControl::record_trigger_time() {
    std::lock_guard lock(mutex_);
    // The steady clock is not moved by changes of the wall clock, so differences between the
    // recorded times are reliable.
    trigger_times_.push_back(std::chrono::steady_clock::now());
}
std::vector<std::chrono::steady_clock::time_point> SourceControl::trigger_times() const {
    std::lock_guard lock(mutex_);
    return trigger_times_;
}

namespace {

struct SourceTrigger : dvk_actors::Ask<dvk_common::Result<void, ProducerError>> {};
struct SourceRegister : dvk_actors::Ask<dvk_common::Result<void, dvk_actors::ActorError>> {
    ConsumerHandleObject consumer;
};
// Sent by finish_later to the source itself, so that the end of an acquisition is handled by the
// actor and the waiting task never touches its state.
struct AcquisitionDone : dvk_actors::Tell<dvk_common::Result<void, dvk_actors::ActorError>> {};

// Used in the description and in every measurement; the two must agree for a consumer to find the
// name and type of the value.
constexpr FieldId value_field{0};

// Its counters, flag and consumer list have no lock, because they are touched only from the
// actor's own handlers. What tests may see goes through the control object.
class TestSource {
  public:
    static constexpr std::string_view actor_name = "TestSource";
    static constexpr std::string_view module_path = "vantic_core_job::testing";
    using Messages = dvk_actors::Messages<SourceTrigger, SourceRegister, AcquisitionDone>;

    TestSource(FqComponentId id, std::shared_ptr<SourceControl> control)
        : id_(std::move(id)), control_(std::move(control)) {
        auto description = std::make_shared<DataPointDescription>();
        // Reads the member id_, as the parameter id has already been moved from. The description
        // is built once and shared unchanged with every consumer.
        description->insert_field(id_, value_field, FieldDescription{"value", DataType::Integer});
        description_ = std::move(description);
    }

    // Every trigger is recorded and counted, even one that is then refused. The mode is read once
    // per trigger, so a change takes effect with the next one. In Deliver and Hold the answer
    // comes after the delivery, in Busy right after the acquisition has started.
    dvk_runtime::Task<SourceTrigger::Result> handle(SourceTrigger /*msg*/,
                                                    dvk_actors::ActorContext<TestSource>& ctx) {
        control_->record_trigger_time();  // before the count that tests wait on
        control_->triggers.add();
        switch (control_->mode.get()) {
            case TriggerMode::Deliver:
                co_await deliver(ctx);
                break;
            case TriggerMode::Hold:
                co_await control_->hold_gate.wait();
                co_await deliver(ctx);
                break;
            case TriggerMode::Fail:
                co_return dvk_common::unexpected(control_->failure.get());
            case TriggerMode::Busy:
                if (busy_) {
                    co_return dvk_common::unexpected(ProducerError::data_acquisition_in_progress());
                }
                busy_ = true;
                // The count is read here and not inside the spawned task. If it is 2, the task
                // waits for 3, even when finish_acquisition is called before the task first runs;
                // read later, it could already be 3 and the task would wait for a call too many.
                dvk_runtime::spawn(ctx.handle.executor(),
                                   finish_later(ctx.handle, control_, control_->finished.value()));
                break;
        }
        co_return SourceTrigger::Result();
    }

    // The description goes out before the consumer joins the list, so a consumer never gets a data
    // point ahead of it. A consumer that cannot take the description is not kept; the answer is
    // still success, and registrations shows the difference.
    dvk_runtime::Task<SourceRegister::Result> handle(
        SourceRegister msg, dvk_actors::ActorContext<TestSource>& /*ctx*/) {
        if (control_->refuse_consumers.get()) {
            co_return dvk_common::unexpected(dvk_actors::ActorError::failed_to_send());
        }
        if (co_await forward_data_description(msg.consumer, description_)) {
            consumers_.push_back(std::move(msg.consumer));
            control_->registrations.add();
        }
        co_return SourceRegister::Result();
    }

    dvk_runtime::Task<AcquisitionDone::Result> handle(AcquisitionDone /*msg*/,
                                                      dvk_actors::ActorContext<TestSource>& ctx) {
        // The data point goes out first; only then can a new acquisition start.
        co_await deliver(ctx);
        busy_ = false;
        co_return AcquisitionDone::Result();
    }

    dvk_runtime::Task<void> on_stop(dvk_actors::ActorContext<TestSource>& /*ctx*/) {
        // Read once when the stop begins. Clearing hold_stop afterwards does not release a waiting
        // stop, only opening stop_gate does.
        if (control_->hold_stop.get()) {
            co_await control_->stop_gate.wait();
        }
    }

  private:
    // Static, and given its own copies, because the task can outlive the actor. The weak handle
    // does not keep the source alive while the test takes its time, and the result of the send is
    // ignored since the source may be gone by then.
    static dvk_runtime::Task<void> finish_later(dvk_actors::WeakHandle<TestSource> self,
                                                std::shared_ptr<SourceControl> control,
                                                std::uint64_t after) {
        co_await control->finished.wait_for(after + 1);
        (void)co_await self.send(AcquisitionDone{});
    }

    // One data point, handed to every consumer at once.
    dvk_runtime::Task<void> deliver(dvk_actors::ActorContext<TestSource>& ctx) {
        Measurement measurement;
        // Incremented before use, so the first data point carries 1, the second 2, and tests can
        // tell deliveries apart.
        measurement.fields.insert_or_assign(
            value_field, FieldValue::integer(static_cast<std::int64_t>(++delivered_)));
        auto data_point = std::make_shared<DataPoint>();
        data_point->insert_measurement(id_, std::move(measurement));
        // Made const before it is handed out, so all consumers can share one object without
        // copies.
        std::shared_ptr<const DataPoint> shared = std::move(data_point);
        std::vector<dvk_runtime::JoinHandle<dvk_common::Result<void, dvk_actors::ActorError>>>
            sends;
        sends.reserve(consumers_.size());
        // All sends are started before any is awaited, so a slow consumer does not hold back the
        // others.
        for (const auto& consumer : consumers_) {
            sends.push_back(
                dvk_runtime::spawn(ctx.handle.executor(), forward_data_point(consumer, shared)));
        }
        for (auto& send : sends) {
            (void)co_await send.join();
        }
        // Rises once all sends have ended, whatever their results. A source without consumers
        // counts a delivery too.
        control_->deliveries.add();
    }

    FqComponentId id_;
    std::shared_ptr<SourceControl> control_;
    std::shared_ptr<const DataPointDescription> description_;
    std::vector<ConsumerHandleObject> consumers_;
    bool busy_ = false;
    std::uint64_t delivered_ = 0;
};

// Gives the actor the Producer interface by turning each call into a message, whose answer is the
// result of the returned task.
class TestSourceHandle final : public HandleComponent<TestSource, Producer> {
  public:
    using HandleComponent::HandleComponent;

    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, dvk_actors::ActorError>>
    register_consumer(ConsumerHandleObject consumer) const override {
        // The empty braces initialize the Ask base, which comes first in the aggregate.
        return handle().send(SourceRegister{{}, std::move(consumer)});
    }
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, ProducerError>> trigger()
        const override {
        return handle().send(SourceTrigger{});
    }
    [[nodiscard]] std::string debug_string() const override {
        return "TestSourceHandle(" + to_debug_string(handle()) + ")";
    }
};

class TestSink {
  public:
    static constexpr std::string_view actor_name = "TestSink";
    static constexpr std::string_view module_path = "vantic_core_job::testing";
    using Messages = dvk_actors::Messages<DataPointMsg, DataDescriptionMsg>;

    explicit TestSink(std::shared_ptr<SinkControl> control) : control_(std::move(control)) {}

    dvk_runtime::Task<DataPointMsg::Result> handle(DataPointMsg msg,
                                                   dvk_actors::ActorContext<TestSink>& /*ctx*/) {
        // A refused data point leaves both last_data_point and the count unchanged.
        if (control_->fail_data_points.get()) {
            co_return dvk_common::unexpected(
                SinkHandlerError(TestFailure{"sink refused the data point"}));
        }
        control_->last_data_point.set(std::move(msg.data_point));
        control_->data_points.add();
        co_return DataPointMsg::Result();
    }

    dvk_runtime::Task<DataDescriptionMsg::Result> handle(
        DataDescriptionMsg /*msg*/, dvk_actors::ActorContext<TestSink>& /*ctx*/) {
        // The content of the description is dropped; tests see only that one arrived.
        control_->descriptions.add();
        co_return DataDescriptionMsg::Result();
    }

  private:
    std::shared_ptr<SinkControl> control_;
};

// The actor gets a copy of the id, because the build log takes the original afterwards. The log
// receives the state receiver, so a test can follow the actor's state without holding a handle to
// it.
std::shared_ptr<Producer> start_source(const dvk_runtime::Executor& executor, FqComponentId id,
                                       const std::shared_ptr<SourceControl>& control,
                                       std::string config) {
    auto handle = dvk_actors::ActorBuilder<TestSource>(TestSource(id, control)).spawn(executor);
    control->builds.record(handle.state_receiver(), std::move(config), std::move(id));
    return std::make_shared<TestSourceHandle>(std::move(handle));
}

// TestSink does not know its id, which goes to the build log only.
std::shared_ptr<Consumer> start_sink(const dvk_runtime::Executor& executor, FqComponentId id,
                                     const std::shared_ptr<SinkControl>& control,
                                     std::string config) {
    auto handle = dvk_actors::ActorBuilder<TestSink>(TestSink(control)).spawn(executor);
    control->builds.record(handle.state_receiver(), std::move(config), std::move(id));
    return make_consumer(std::move(handle));
}

}  // namespace

// Goes through start_sink like the factory, so the build is logged in the control as well.
std::shared_ptr<Consumer> spawn_test_sink(const dvk_runtime::Executor& executor, FqComponentId id,
                                          const std::shared_ptr<SinkControl>& control) {
    return start_sink(executor, std::move(id), control, {});
}

std::shared_ptr<Producer> spawn_test_source(const dvk_runtime::Executor& executor, FqComponentId id,
                                            const std::shared_ptr<SourceControl>& control) {
    return start_source(executor, std::move(id), control, {});
}

// Skips the factory and its registries and starts the job without consumers. The job and the
// returned struct share one source, so a test can register consumers or trigger it directly beside
// the job.
TestJob start_test_job(const dvk_runtime::Executor& executor, std::int64_t job_id,
                       const std::shared_ptr<SourceControl>& control, TriggerType trigger) {
    FqComponentId source_id{JobId(job_id), ComponentId::create("source").value()};
    auto source = start_source(executor, source_id, control, {});
    std::vector<ProducerHandleObject> sources;
    sources.push_back({std::move(source_id), source});
    return {spawn_job(executor, JobId(job_id), trigger, std::move(sources)), std::move(source)};
}

TestSourceFactory::TestSourceFactory(std::string component_type,
                                     std::shared_ptr<SourceControl> control)
    : component_type_(std::move(component_type)), control_(std::move(control)) {}

std::string TestSourceFactory::debug_string() const {
    return "TestSourceFactory { component_type: " + component_type_ + " }";
}

std::string_view TestSourceFactory::component_type() const {
    return component_type_;
}

dvk_runtime::Task<dvk_common::Result<std::shared_ptr<Producer>, ComponentError>>
TestSourceFactory::create(std::string config, FqComponentId id) const {
    // Read on each call, so it affects later builds and not components already running. A failed
    // creation starts no actor and leaves no entry in the build log.
    if (control_->fail_creation.get()) {
        co_return dvk_common::unexpected(
            ComponentError::configuration_invalid(TestFailure{"unreadable source configuration"}));
    }
    // The actor runs on the executor of the coroutine that awaits the creation.
    co_return start_source(co_await asio::this_coro::executor, std::move(id), control_,
                           std::move(config));
}

TestSinkFactory::TestSinkFactory(std::string component_type, std::shared_ptr<SinkControl> control)
    : component_type_(std::move(component_type)), control_(std::move(control)) {}

std::string TestSinkFactory::debug_string() const {
    return "TestSinkFactory { component_type: " + component_type_ + " }";
}

std::string_view TestSinkFactory::component_type() const {
    return component_type_;
}

dvk_runtime::Task<dvk_common::Result<std::shared_ptr<Consumer>, ComponentError>>
TestSinkFactory::create(std::string config, FqComponentId id) const {
    // Checked before anything is started, as for the sources, but through the sinks' own control,
    // so either side can fail alone.
    if (control_->fail_creation.get()) {
        co_return dvk_common::unexpected(
            ComponentError::configuration_invalid(TestFailure{"unreadable sink configuration"}));
    }
    co_return start_sink(co_await asio::this_coro::executor, std::move(id), control_,
                         std::move(config));
}

RecordingObserver::RecordingObserver() = default;

std::string RecordingObserver::debug_string() const {
    return "RecordingObserver";
}

// The call is recorded even when it is set to fail. The failure is copied inside the locked block,
// and the lock is released before the count rises, so a test woken by the count can read calls()
// at once.
dvk_runtime::Task<dvk_common::Result<void, JobObserverError>> RecordingObserver::after_job_created(
    JobHandle job) const {
    std::optional<JobObserverError> failure;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("created " + to_string(job.job_id));
        failure = created_failure_;
    }
    call_count.add();
    if (failure) {
        co_return dvk_common::unexpected(*failure);
    }
    co_return dvk_common::Result<void, JobObserverError>();
}

// Follows the same steps with a failure of its own, so creation and deletion can be made to fail
// independently.
dvk_runtime::Task<dvk_common::Result<void, JobObserverError>> RecordingObserver::after_job_deleted(
    JobId job_id) const {
    std::optional<JobObserverError> failure;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("deleted " + to_string(job_id));
        failure = deleted_failure_;
    }
    call_count.add();
    if (failure) {
        co_return dvk_common::unexpected(*failure);
    }
    co_return dvk_common::Result<void, JobObserverError>();
}

// The failure stays in force for every later call, until another one or nullopt replaces it.
void RecordingObserver::fail_created(std::optional<JobObserverError> failure) {
    std::lock_guard lock(mutex_);
    created_failure_ = std::move(failure);
}

void RecordingObserver::fail_deleted(std::optional<JobObserverError> failure) {
    std::lock_guard lock(mutex_);
    deleted_failure_ = std::move(failure);
}

std::vector<std::string> RecordingObserver::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// The results of both registrations are dropped: each registry is new and gets a single factory,
// so no type can be registered twice.
JobFactory test_factory(std::shared_ptr<SourceControl> sources,
                        std::shared_ptr<SinkControl> sinks) {
    Registry<Producer> source_registry;
    (void)source_registry.register_factory(
        std::make_unique<TestSourceFactory>(std::string(test_source), std::move(sources)));
    Registry<Consumer> sink_registry;
    (void)sink_registry.register_factory(
        std::make_unique<TestSinkFactory>(std::string(test_sink), std::move(sinks)));
    return {std::move(source_registry), std::move(sink_registry)};
}

JobRequest test_request(std::int64_t job_id, std::size_t sinks, TriggerType trigger) {
    JobRequest request{JobId(job_id), trigger, {}, {}};
    // Has no id, so component_id_of derives one from the type name, which contains no dot and is
    // therefore used whole.
    request.sources.push_back(ComponentSpec{std::string(test_source), "source: {}", std::nullopt});
    // Sinks get the explicit ids "sink0", "sink1" and so on, because they share one type and would
    // otherwise all derive the same id. With sinks at 0 the request has only its source.
    for (std::size_t i = 0; i < sinks; ++i) {
        request.sinks.push_back(
            ComponentSpec{std::string(test_sink), "sink: {}",
                          ComponentId::create("sink" + std::to_string(i)).value()});
    }
    return request;
}

}  // namespace vantic_core_job::testing
