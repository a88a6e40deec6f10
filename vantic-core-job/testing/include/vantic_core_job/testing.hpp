#pragma once

// Small sources, sinks, factories and observers for tests and benchmarks of
// the job core and of everything built on it. Each double reports what it
// sees through a control object that tests inspect and wait on.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/watch.hpp"
#include "dvk_tracing/capture.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/job_request.hpp"
#include "vantic_core_job/registry.hpp"

namespace vantic_core_job::testing {

// What every test of a job component needs at hand.
using dvk_runtime::Runtime;
using dvk_runtime::Task;

// An event on one line, for comparing level, target, message and fields at
// once: "TRACE vantic_core_job::job Triggered job | job_id=Job#5 | triggered=1",
// the fields in name order.
std::string event_line(const dvk_tracing::CapturedEvent& event);
// The lines of every captured event with this message, in order.
std::vector<std::string> event_lines(const dvk_tracing::CaptureSubscriber& capture,
                                     std::string_view message);

// A count that tests can wait on.
class Counter {
  public:
    Counter();
    void add() const;
    [[nodiscard]] std::uint64_t value() const;
    // Completes once the count has reached `at_least`.
    [[nodiscard]] dvk_runtime::Task<void> wait_for(std::uint64_t at_least) const;

  private:
    mutable std::mutex mutex_;
    mutable std::pair<dvk_runtime::watch::Sender<std::uint64_t>,
                      dvk_runtime::watch::Receiver<std::uint64_t>>
        channel_;
};

// Closed until opened; waiting on an open gate completes at once.
class Gate {
  public:
    Gate();
    void open();
    [[nodiscard]] dvk_runtime::Task<void> wait() const;

  private:
    std::pair<dvk_runtime::watch::Sender<bool>, dvk_runtime::watch::Receiver<bool>> channel_;
};

// A plain error for doubles that fail.
struct TestFailure {
    std::string text;
};
std::string to_string(const TestFailure& failure);

enum class TriggerMode {
    // Delivers a data point to every consumer, then answers success.
    Deliver,
    // The first trigger starts an acquisition that ends with
    // SourceControl::finish_acquisition; triggers meanwhile answer DataAcquisitionInProgress.
    Busy,
    // Answers SourceControl::failure without doing anything.
    Fail,
    // Waits for the hold gate, then delivers and answers success.
    Hold,
};

// A value that tests set while the doubles read it from other threads.
template <class T>
class Shared {
  public:
    explicit Shared(T initial) : value_(std::move(initial)) {}
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    [[nodiscard]] T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

  private:
    mutable std::mutex mutex_;
    T value_;
};

// What a factory of doubles built: the component's state receiver, its
// configuration text and its id, in build order.
class BuildLog {
  public:
    void record(dvk_actors::StateReceiver state, std::string config, FqComponentId id);
    [[nodiscard]] std::vector<dvk_actors::StateReceiver> states() const;
    [[nodiscard]] std::vector<std::string> configs() const;
    [[nodiscard]] std::vector<FqComponentId> ids() const;

  private:
    mutable std::mutex mutex_;
    std::vector<dvk_actors::StateReceiver> states_;
    std::vector<std::string> configs_;
    std::vector<FqComponentId> ids_;
};

// Steers the sources a TestSourceFactory builds and records what they see.
struct SourceControl {
    Shared<TriggerMode> mode{TriggerMode::Deliver};
    // What a source in TriggerMode::Fail answers.
    Shared<ProducerError> failure{ProducerError::trigger_not_supported()};
    // Creations fail with ConfigurationInvalidErr.
    Shared<bool> fail_creation{false};
    // The stop of every source waits for stop_gate.
    Shared<bool> hold_stop{false};
    // Registrations answer FailedToSend.
    Shared<bool> refuse_consumers{false};
    Gate hold_gate;
    Gate stop_gate;

    // Ends the acquisition of a Busy source: it delivers and is idle again.
    void finish_acquisition() const { finished.add(); }
    // Acquisitions ended so far.
    Counter finished;

    // Trigger messages handled, data points delivered, consumers kept.
    Counter triggers;
    Counter deliveries;
    Counter registrations;
    // When each trigger message arrived.
    void record_trigger_time();
    [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> trigger_times() const;
    BuildLog builds;

  private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> trigger_times_;
};

// Steers the sinks a TestSinkFactory builds and records what they receive.
struct SinkControl {
    // Handlers of data points answer with a failure.
    Shared<bool> fail_data_points{false};
    Shared<bool> fail_creation{false};
    Shared<std::shared_ptr<const DataPoint>> last_data_point{nullptr};

    Counter data_points;
    Counter descriptions;
    BuildLog builds;
};

// Builds test sources under the given type name.
class TestSourceFactory final : public ComponentFactory<Producer> {
  public:
    TestSourceFactory(std::string component_type, std::shared_ptr<SourceControl> control);

    [[nodiscard]] std::string debug_string() const override;
    [[nodiscard]] std::string_view component_type() const override;
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<std::shared_ptr<Producer>, ComponentError>>
    create(std::string config, FqComponentId id) const override;

  private:
    std::string component_type_;
    std::shared_ptr<SourceControl> control_;
};

// Builds test sinks, whose Consumer is the sink actor's plain handle.
class TestSinkFactory final : public ComponentFactory<Consumer> {
  public:
    TestSinkFactory(std::string component_type, std::shared_ptr<SinkControl> control);

    [[nodiscard]] std::string debug_string() const override;
    [[nodiscard]] std::string_view component_type() const override;
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<std::shared_ptr<Consumer>, ComponentError>>
    create(std::string config, FqComponentId id) const override;

  private:
    std::string component_type_;
    std::shared_ptr<SinkControl> control_;
};

// A sink actor outside any factory, for tests of the Consumer operations.
std::shared_ptr<Consumer> spawn_test_sink(const dvk_runtime::Executor& executor, FqComponentId id,
                                          const std::shared_ptr<SinkControl>& control);
// A source actor outside any factory.
std::shared_ptr<Producer> spawn_test_source(const dvk_runtime::Executor& executor, FqComponentId id,
                                            const std::shared_ptr<SourceControl>& control);

// A running job of one test source (component id "source"), as the job
// factory builds it, with a handle of its source of its own.
struct TestJob {
    JobHandle job;
    std::shared_ptr<Producer> source;
};
TestJob start_test_job(const dvk_runtime::Executor& executor, std::int64_t job_id,
                       const std::shared_ptr<SourceControl>& control,
                       TriggerType trigger = TriggerType::interval_millis(30000));

// Records every call; each can be made to fail.
class RecordingObserver final : public JobObserver {
  public:
    RecordingObserver();

    [[nodiscard]] std::string debug_string() const override;
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, JobObserverError>> after_job_created(
        JobHandle job) const override;
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<void, JobObserverError>> after_job_deleted(
        JobId job_id) const override;

    void fail_created(std::optional<JobObserverError> failure);
    void fail_deleted(std::optional<JobObserverError> failure);

    // "created Job#1" and "deleted Job#1", in call order.
    [[nodiscard]] std::vector<std::string> calls() const;
    Counter call_count;

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    std::optional<JobObserverError> created_failure_;
    std::optional<JobObserverError> deleted_failure_;
};

// The names the doubles are registered under by test_factory.
inline constexpr std::string_view test_source = "test_source";
inline constexpr std::string_view test_sink = "test_sink";

// A job factory with one test source and one test sink type.
JobFactory test_factory(std::shared_ptr<SourceControl> sources, std::shared_ptr<SinkControl> sinks);

// A request for one test source and `sinks` test sinks.
JobRequest test_request(std::int64_t job_id, std::size_t sinks = 1,
                        TriggerType trigger = TriggerType::interval_millis(30000));

}  // namespace vantic_core_job::testing
