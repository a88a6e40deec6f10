#include "vantic_core_job/job_request.hpp"

#include <asio/this_coro.hpp>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"

namespace vantic_core_job {

namespace {

// In place of a configuration text, which may hold an API key.
constexpr std::string_view hidden_config = "******";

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

ComponentId component_id_of(const ComponentSpec& spec) {
    if (spec.id) {
        return *spec.id;
    }
    std::string_view name = spec.component_type;
    if (const auto dot = name.rfind('.'); dot != std::string_view::npos) {
        name.remove_prefix(dot + 1);
    }
    return sanitize_component_id(name);
}

JobCreationError JobCreationError::job_already_running(JobId job_id) {
    return {Kind::JobAlreadyRunning, job_id, {}};
}
JobCreationError JobCreationError::build_source_failed(RegistryError error) {
    return {Kind::BuildSourceFailed, std::nullopt, std::move(error)};
}
JobCreationError JobCreationError::build_sink_failed(RegistryError error) {
    return {Kind::BuildSinkFailed, std::nullopt, std::move(error)};
}
JobCreationError JobCreationError::request_is_missing_sources() {
    return {Kind::RequestIsMissingSources, std::nullopt, {}};
}
JobCreationError JobCreationError::too_many_sources() {
    return {Kind::TooManySources, std::nullopt, {}};
}
JobCreationError JobCreationError::filter_is_not_supported() {
    return {Kind::FilterIsNotSupported, std::nullopt, {}};
}
JobCreationError JobCreationError::source_already_dropped(ProducerError error) {
    return {Kind::SourceAlreadyDropped, std::nullopt, std::move(error)};
}
JobCreationError JobCreationError::failed_communication(dvk_actors::ActorError error) {
    return {Kind::FailedCommunication, std::nullopt, error};
}

std::string to_string(const JobCreationError& error) {
    switch (error.kind()) {
        case JobCreationError::Kind::JobAlreadyRunning:
            return "A job with id " + to_string(*error.job_id()) + " is already running";
        case JobCreationError::Kind::BuildSourceFailed:
            return "Could not build source";
        case JobCreationError::Kind::BuildSinkFailed:
            return "Could not build sink or filter";
        case JobCreationError::Kind::RequestIsMissingSources:
            return "JobRequest is incomplete: No sources are given";
        case JobCreationError::Kind::TooManySources:
            return "JobRequest has too many sources: At the moment only one source is supported";
        case JobCreationError::Kind::FilterIsNotSupported:
            return "JobRequest includes filter step(s): Filters are currently not supported, "
                   "please remove filter step(s)";
        case JobCreationError::Kind::SourceAlreadyDropped:
            return "Source already dropped during creation";
        case JobCreationError::Kind::FailedCommunication:
            return "Communication between actors failed";
    }
    return {};
}

std::string to_debug_string(const JobCreationError& error) {
    switch (error.kind()) {
        case JobCreationError::Kind::JobAlreadyRunning:
            return dvk_common::debug_tuple("JobAlreadyRunning", to_debug_string(*error.job_id()));
        case JobCreationError::Kind::BuildSourceFailed:
            return dvk_common::debug_tuple("BuildSourceFailed",
                                           to_debug_string(*error.cause().as<RegistryError>()));
        case JobCreationError::Kind::BuildSinkFailed:
            return dvk_common::debug_tuple("BuildSinkFailed",
                                           to_debug_string(*error.cause().as<RegistryError>()));
        case JobCreationError::Kind::RequestIsMissingSources:
            return "RequestIsMissingSources";
        case JobCreationError::Kind::TooManySources:
            return "TooManySources";
        case JobCreationError::Kind::FilterIsNotSupported:
            return "FilterIsNotSupported";
        case JobCreationError::Kind::SourceAlreadyDropped:
            return dvk_common::debug_tuple("SourceAlreadyDropped",
                                           to_debug_string(*error.cause().as<ProducerError>()));
        case JobCreationError::Kind::FailedCommunication:
            return dvk_common::debug_tuple(
                "FailedCommunication",
                dvk_actors::to_debug_string(*error.cause().as<dvk_actors::ActorError>()));
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const JobCreationError& error) {
    return out << to_string(error);
}

JobObserverError JobObserverError::already_exists(JobId job_id) {
    return {Kind::AlreadyExists, job_id, {}};
}
JobObserverError JobObserverError::does_not_exist(JobId job_id) {
    return {Kind::DoesNotExist, job_id, {}};
}
JobObserverError JobObserverError::observer_refused(dvk_common::Cause error) {
    return {Kind::ObserverRefused, std::nullopt, std::move(error)};
}

std::string to_string(const JobObserverError& error) {
    switch (error.kind()) {
        case JobObserverError::Kind::AlreadyExists:
            return "Job " + to_string(*error.job_id()) + " already exists";
        case JobObserverError::Kind::DoesNotExist:
            return "Job " + to_string(*error.job_id()) + " does not exist";
        case JobObserverError::Kind::ObserverRefused:
            return "Observer refused: " + error.refusal().text();
    }
    return {};
}

std::string to_debug_string(const JobObserverError& error) {
    switch (error.kind()) {
        case JobObserverError::Kind::AlreadyExists:
            return dvk_common::debug_tuple("AlreadyExists", to_debug_string(*error.job_id()));
        case JobObserverError::Kind::DoesNotExist:
            return dvk_common::debug_tuple("DoesNotExist", to_debug_string(*error.job_id()));
        case JobObserverError::Kind::ObserverRefused:
            return dvk_common::debug_tuple("ObserverRefused", error.refusal().text());
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const JobObserverError& error) {
    return out << to_string(error);
}

dvk_runtime::Task<dvk_common::Result<JobHandle, JobCreationError>> JobFactory::build_job(
    JobRequest request) const {
    if (request.sources.size() > 1) {
        co_return dvk_common::unexpected(JobCreationError::too_many_sources());
    }
    if (request.sources.empty()) {
        co_return dvk_common::unexpected(JobCreationError::request_is_missing_sources());
    }
    auto& source_spec = request.sources.front();
    FqComponentId source_id{request.job_id, component_id_of(source_spec)};
    auto source = co_await sources_.build(std::move(source_spec.component_type),
                                          std::move(source_spec.config), source_id);
    if (!source) {
        co_return dvk_common::unexpected(
            JobCreationError::build_source_failed(std::move(source).error()));
    }
    ProducerHandleObject producer{std::move(source_id), std::move(*source)};

    for (auto& sink_spec : request.sinks) {
        FqComponentId sink_id{request.job_id, component_id_of(sink_spec)};
        auto sink = co_await sinks_.build(std::move(sink_spec.component_type),
                                          std::move(sink_spec.config), sink_id);
        if (!sink) {
            co_return dvk_common::unexpected(
                JobCreationError::build_sink_failed(std::move(sink).error()));
        }
        auto registered = co_await producer.register_consumer(
            ConsumerHandleObject{std::move(sink_id), std::move(*sink)});
        if (!registered) {
            co_return dvk_common::unexpected(
                JobCreationError::failed_communication(registered.error()));
        }
    }

    auto executor = co_await asio::this_coro::executor;
    std::vector<ProducerHandleObject> sources;
    sources.push_back(std::move(producer));
    co_return spawn_job(executor, request.job_id, request.trigger, std::move(sources));
}

}  // namespace vantic_core_job
