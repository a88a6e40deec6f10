/*
 * Turns a job request into a running job, and supplies the debug texts and error values that go
 * with it. build_job checks the number of sources, has the one source built, then builds each sink
 * and registers it with that source before spawn_job takes over. The first step that fails ends
 * the build, and its error comes back wrapped in a JobCreationError whose kind names the step.
 * Message texts come from constexpr tables indexed by error kind.
 */
#include "vantic_core_job/job_request.hpp"

#include <asio/this_coro.hpp>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"

namespace vantic_core_job {

namespace {

// In place of a configuration text, which may hold an API key.
constexpr std::string_view hidden_config = "******";

// Names one overload of to_debug_string, so that debug_list can take it as a callable; the
// overloaded name alone does not say which one is meant.
std::string debug_of_spec(const ComponentSpec& spec) {
    return to_debug_string(spec);
}

}  // namespace

std::string to_debug_string(const ComponentSpec& spec) {
    return dvk_common::DebugStruct("ComponentSpec")
        .field("component_type", dvk_common::debug_quoted(spec.component_type))
        .field("config", dvk_common::debug_quoted(hidden_config))
        .field("id", dvk_common::debug_optional(
                         spec.id, [](const ComponentId& id) { return to_debug_string(id); }))
        .finish();
}

std::string to_debug_string(const JobRequest& request) {
    return dvk_common::DebugStruct("JobRequest")
        .field("job_id", to_debug_string(request.job_id))
        .field("trigger", to_debug_string(request.trigger))
        .field("sources", dvk_common::debug_list(request.sources, debug_of_spec))
        .field("sinks", dvk_common::debug_list(request.sinks, debug_of_spec))
        .finish();
}

// An explicit id wins; otherwise the id comes from the type name alone. Two specs of the same type
// therefore need explicit ids to be told apart.
ComponentId component_id_of(const ComponentSpec& spec) {
    if (spec.id) {
        return *spec.id;
    }
    std::string_view name = spec.component_type;
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
        // Drops everything up to and including the last dot: in "sensor.http.get" that dot is at
        // 11, so 12 characters go and "get" remains. A name without a dot is used whole.
        name.remove_prefix(dot + 1);
    }
    return sanitize_component_id(name);
}

namespace {

using dvk_common::carried_error;
using dvk_common::CauseRule;

// The constructor picks the row by kind, so a new Kind needs a row here. The {} of the first row
// takes the job id that job_already_running carries.
constexpr dvk_common::ErrorRows<JobCreationError::Kind> job_creation_error_rows({
    {"JobAlreadyRunning", "A job with id {} is already running", CauseRule::None},
    {"BuildSourceFailed", "Could not build source", CauseRule::Carried},
    {"BuildSinkFailed", "Could not build sink or filter", CauseRule::Carried},
    {"RequestIsMissingSources", "JobRequest is incomplete: No sources are given", CauseRule::None},
    {"TooManySources",
     "JobRequest has too many sources: At the moment only one source is supported",
     CauseRule::None},
    {"FilterIsNotSupported",
     "JobRequest includes filter step(s): Filters are currently not supported, please remove "
     "filter step(s)",
     CauseRule::None},
    {"SourceAlreadyDropped", "Source already dropped during creation", CauseRule::Carried},
    {"FailedCommunication", "Communication between actors failed", CauseRule::Carried},
});

// The first two rows show the job id in their {}, the third the text of the error the observer
// gave.
constexpr dvk_common::ErrorRows<JobObserverError::Kind> job_observer_error_rows({
    {"AlreadyExists", "Job {} already exists", CauseRule::None},
    {"DoesNotExist", "Job {} does not exist", CauseRule::None},
    {"ObserverRefused", "Observer refused: {}", CauseRule::None},
});

}  // namespace

JobCreationError::JobCreationError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(job_creation_error_rows[kind], std::move(carried)), kind_(kind) {}

JobCreationError JobCreationError::job_already_running(JobId job_id) {
    // The id is kept twice: in the carried data for the message text, and in job_id_ as a typed
    // value.
    JobCreationError error(Kind::JobAlreadyRunning, dvk_common::carried_value(job_id));
    error.job_id_ = job_id;
    return error;
}
JobCreationError JobCreationError::build_source_failed(RegistryError error) {
    return {Kind::BuildSourceFailed, carried_error(std::move(error))};
}
JobCreationError JobCreationError::build_sink_failed(RegistryError error) {
    return {Kind::BuildSinkFailed, carried_error(std::move(error))};
}
JobCreationError JobCreationError::request_is_missing_sources() {
    return JobCreationError(Kind::RequestIsMissingSources);
}
JobCreationError JobCreationError::too_many_sources() {
    return JobCreationError(Kind::TooManySources);
}
JobCreationError JobCreationError::filter_is_not_supported() {
    return JobCreationError(Kind::FilterIsNotSupported);
}
JobCreationError JobCreationError::source_already_dropped(ProducerError error) {
    return {Kind::SourceAlreadyDropped, carried_error(std::move(error))};
}
JobCreationError JobCreationError::failed_communication(dvk_actors::ActorError error) {
    return {Kind::FailedCommunication, carried_error(error)};
}

JobObserverError::JobObserverError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(job_observer_error_rows[kind], std::move(carried)), kind_(kind) {}

JobObserverError::JobObserverError(Kind kind, JobId job_id)
    : JobObserverError(kind, dvk_common::carried_value(job_id)) {
    // Assigned in the body because a delegating constructor cannot initialize members itself.
    job_id_ = job_id;
}

JobObserverError JobObserverError::already_exists(JobId job_id) {
    return {Kind::AlreadyExists, job_id};
}
JobObserverError JobObserverError::does_not_exist(JobId job_id) {
    return {Kind::DoesNotExist, job_id};
}
JobObserverError JobObserverError::observer_refused(dvk_common::Cause error) {
    // Taken before the error is moved away. The braces below run left to right, so {text} reads
    // the string before the last element moves from it.
    std::string text = error.text();
    return {Kind::ObserverRefused, {{text}, std::move(error), std::move(text)}};
}

// The request is taken by value, so the coroutine owns it across every suspension and can move the
// strings out of its specs.
dvk_runtime::Task<dvk_common::Result<JobHandle, JobCreationError>> JobFactory::build_job(
    JobRequest request) const {
    if (request.sources.size() > 1) {
        co_return dvk_common::unexpected(JobCreationError::too_many_sources());
    }
    if (request.sources.empty()) {
        co_return dvk_common::unexpected(JobCreationError::request_is_missing_sources());
    }
    auto& source_spec = request.sources.front();
    // Must come before the build call, which moves component_type away while component_id_of may
    // still need to read it.
    FqComponentId source_id{request.job_id, component_id_of(source_spec)};
    DVK_CO_TRY_ASSIGN(auto source,
                      (co_await sources_.build(std::move(source_spec.component_type),
                                               std::move(source_spec.config), source_id))
                          .transform_error(&JobCreationError::build_source_failed));
    ProducerHandleObject producer{std::move(source_id), std::move(source)};

    // Sinks are built one by one in request order, and each registration is awaited, so all
    // consumers are in place before the job is spawned. A request without sinks skips the loop and
    // still yields a job.
    for (auto& sink_spec : request.sinks) {
        FqComponentId sink_id{request.job_id, component_id_of(sink_spec)};
        DVK_CO_TRY_ASSIGN(auto sink, (co_await sinks_.build(std::move(sink_spec.component_type),
                                                            std::move(sink_spec.config), sink_id))
                                         .transform_error(&JobCreationError::build_sink_failed));
        DVK_CO_TRY((co_await producer.register_consumer(
                        ConsumerHandleObject{std::move(sink_id), std::move(sink)}))
                       .transform_error(&JobCreationError::failed_communication));
    }

    // The job gets the executor this coroutine runs on.
    auto executor = co_await asio::this_coro::executor;
    std::vector<ProducerHandleObject> sources;
    // Moved in with push_back, since an initializer list could only copy the handle.
    sources.push_back(std::move(producer));
    co_return spawn_job(executor, request.job_id, request.trigger, std::move(sources));
}

}  // namespace vantic_core_job
