#pragma once

// What a job is made of, the factory that turns a request into a running job,
// and the interface through which observers hear of created and deleted jobs.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/job.hpp"
#include "vantic_core_job/registry.hpp"
#include "vantic_core_job/trigger.hpp"

namespace vantic_core_job {

// One source or sink of a request. The configuration may carry secrets (the
// API key in clear text), so no text of this program ever shows it.
struct ComponentSpec {
    // The registry key of the component's factory.
    std::string component_type;
    // YAML for the factory, handed over unchanged.
    std::string config;
    // Without one, the id comes from the component type (component_id_of).
    std::optional<ComponentId> id;

    friend bool operator==(const ComponentSpec&, const ComponentSpec&) = default;
};

struct JobRequest {
    JobId job_id;
    TriggerType trigger;
    // Exactly one can be built.
    std::vector<ComponentSpec> sources;
    // Built and registered with the source in this order.
    std::vector<ComponentSpec> sinks;

    friend bool operator==(const JobRequest&, const JobRequest&) = default;
};

// The debug texts show every configuration as "******".
std::string to_debug_string(const ComponentSpec& spec);
std::string to_debug_string(const JobRequest& request);

// The explicit id, unchanged; else the sanitised part of the component type
// after its last '.'.
ComponentId component_id_of(const ComponentSpec& spec);

class JobCreationError : public dvk_common::ErrorBase {
  public:
    enum class Kind {
        JobAlreadyRunning,
        BuildSourceFailed,
        BuildSinkFailed,
        RequestIsMissingSources,
        TooManySources,
        FilterIsNotSupported,
        SourceAlreadyDropped,
        FailedCommunication,
        kind_count
    };

    static JobCreationError job_already_running(JobId job_id);
    static JobCreationError build_source_failed(RegistryError error);
    static JobCreationError build_sink_failed(RegistryError error);
    static JobCreationError request_is_missing_sources();
    static JobCreationError too_many_sources();
    static JobCreationError filter_is_not_supported();
    static JobCreationError source_already_dropped(ProducerError error);
    static JobCreationError failed_communication(dvk_actors::ActorError error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The id of JobAlreadyRunning.
    [[nodiscard]] const std::optional<JobId>& job_id() const noexcept { return job_id_; }

  private:
    JobCreationError(Kind kind, dvk_common::Carried carried = {});

    Kind kind_;
    std::optional<JobId> job_id_;
};

class JobObserverError : public dvk_common::ErrorBase {
  public:
    enum class Kind { AlreadyExists, DoesNotExist, ObserverRefused, kind_count };

    static JobObserverError already_exists(JobId job_id);
    static JobObserverError does_not_exist(JobId job_id);
    static JobObserverError observer_refused(dvk_common::Cause error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The id of AlreadyExists and DoesNotExist.
    [[nodiscard]] const std::optional<JobId>& job_id() const noexcept { return job_id_; }
    // The observer's own error of ObserverRefused; its text is part of this
    // error's text, and it is no cause.
    [[nodiscard]] const dvk_common::Cause& refusal() const noexcept { return inner(); }

  private:
    JobObserverError(Kind kind, JobId job_id);
    JobObserverError(Kind kind, dvk_common::Carried carried);

    Kind kind_;
    std::optional<JobId> job_id_;
};

// Told by the job manager after each creation and each accepted deletion.
// Implementations are shared objects that any task may call.
class JobObserver {
  public:
    JobObserver() = default;
    JobObserver(const JobObserver&) = delete;
    JobObserver& operator=(const JobObserver&) = delete;
    JobObserver(JobObserver&&) = delete;
    JobObserver& operator=(JobObserver&&) = delete;
    virtual ~JobObserver() = default;

    [[nodiscard]] virtual std::string debug_string() const = 0;
    [[nodiscard]] virtual dvk_runtime::Task<dvk_common::Result<void, JobObserverError>>
    after_job_created(JobHandle job) const = 0;
    [[nodiscard]] virtual dvk_runtime::Task<dvk_common::Result<void, JobObserverError>>
    after_job_deleted(JobId job_id) const = 0;
};

// Turns requests into running jobs through the two registries, which are
// filled before and only read here.
class JobFactory {
  public:
    JobFactory(Registry<Producer> sources, Registry<Consumer> sinks)
        : sources_(std::move(sources)), sinks_(std::move(sinks)) {}

    // Checks the number of sources, builds the source, builds and registers
    // each sink in order, then starts the Job actor. A failure releases what
    // was built, which then ends by itself.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<JobHandle, JobCreationError>> build_job(
        JobRequest request) const;

  private:
    Registry<Producer> sources_;
    Registry<Consumer> sinks_;
};

}  // namespace vantic_core_job
