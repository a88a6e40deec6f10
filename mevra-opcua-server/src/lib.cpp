/*
 * Starts the server's parts in order and stops them again. start_application brings up the status
 * server first, then the API client, the app server service, the exporter and the jobs, gathering
 * the handles that stop_services needs. Failures fall into two groups: some end the start and undo
 * what already runs, others go into a list that is handed to the status server at the end while
 * the start carries on.
 */
#include "mevra_opcua_server/lib.hpp"

#include <utility>

#include "dvk_logger/start_up.hpp"
#include "dvk_tracing.hpp"
#include "mevra_opcua_server/connection_check.hpp"
#include "mevra_opcua_server/exporter.hpp"
#include "mevra_opcua_server/open_files.hpp"
#include "mevra_opcua_server/startup_steps.hpp"
#include "vantic_sink_mevra/sink.hpp"

namespace mevra_opcua_server {

dvk_common::Result<dvk_actors::Handle<AppServerService>, dvk_actors::SendIntervalError>
start_app_server_service(mevra_api::V2Client client, ServerStatusHandle server_status,
                         const dvk_runtime::Executor& executor, dvk_runtime::Duration period) {
    DVK_DEBUG(kStartupTarget, "Start app server service");
    return start_app_server_service(
        std::move(client), connection_status_target(std::move(server_status)), executor, period);
}

// The job service stops before the client pool, and the app server service comes last. Each
// shutdown is awaited until its actor has stopped before the next begins. job_service is empty
// when starting the jobs failed, and is then skipped.
dvk_runtime::Task<void> stop_services(const ApplicationHandles& handles) {
    // First, so that no job's stop waits for an acknowledgement's tries.
    handles.api_cache.stop_acknowledgements();
    if (handles.job_service) {
        co_await dvk_actors::wait_until_stopped(co_await handles.job_service->shutdown());
    }
    vantic_sink_mevra::tell_given_up_acknowledgements(handles.api_cache);
    co_await dvk_actors::wait_until_stopped(co_await handles.client_pool.shutdown());
    co_await dvk_actors::wait_until_stopped(co_await handles.app_server_service.shutdown());
}

dvk_runtime::Task<dvk_common::Result<ApplicationHandles, dvk_common::Cause>> start_application(
    Settings settings, dvk_runtime::Executor executor, JobServiceStart start_jobs) {
    dvk_logger::log_start_up(settings, kBinaryName, kProgramVersion);
    raise_open_files_limit();
    StartupErrors startup_errors;

    // No status server exists yet, so a failure here returns without a release. Once
    // create_status_server has succeeded, an error exit must call release_status_server first.
    if (auto prepared = prepare_certificate_store(settings); !prepared) {
        co_return dvk_common::unexpected(dvk_common::Cause(std::move(prepared).error()));
    }

    auto status = co_await create_status_server(settings, executor);
    if (!status) {
        co_return dvk_common::unexpected(std::move(status).error());
    }
    warn_if_every_client_accepted(settings.opcua);
    // Every later user of the server description gets the certificate the
    // status server chose, so the store is not searched again.
    settings.opcua = with_resolved_certificate(std::move(settings.opcua), status->server_config);

    const mevra_api::ApiConfig& api_config = settings.mevra.app_server.api;
    auto api = create_api_client(api_config);
    if (!api) {
        co_await release_status_server(std::move(*status));
        co_return dvk_common::unexpected(dvk_common::Cause(std::move(api).error()));
    }

    (void)collect_startup_error(co_await check_connection_with_hints(api->client, api_config),
                                "Initial connection check failed", startup_errors);

    auto service = start_app_server_service(api->client, status->server_status, executor);
    if (!service) {
        co_await release_status_server(std::move(*status));
        co_return dvk_common::unexpected(dvk_common::Cause(service.error()));
    }
    ApplicationHandles handles{std::move(*service), std::nullopt, status->client_pool, api->cache};

    // value_or turns a failed export start into an empty exporter, so the jobs are still started,
    // just without one.
    auto exporter = collect_startup_error(create_file_exporter(settings.export_, executor),
                                          "Starting file export failed", startup_errors)
                        .value_or(std::nullopt);

    handles.job_service = collect_startup_error(
        co_await start_jobs(settings, status->server_pool, status->client_pool, api->cache,
                            std::move(exporter), executor),
        "Starting job service failed", startup_errors);

    // This comes last because startup_errors is moved away here, so the steps that can add to it
    // must have run. On failure the services stop before the status server is released.
    auto handed = co_await status->server_status.ask(SetErrors{{}, std::move(startup_errors)});
    if (!handed) {
        co_await stop_services(handles);
        co_await release_status_server(std::move(*status));
        co_return dvk_common::unexpected(dvk_common::Cause(std::move(handed).error()));
    }
    co_return handles;
}

}  // namespace mevra_opcua_server
