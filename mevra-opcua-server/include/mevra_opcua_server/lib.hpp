#pragma once

// The start-up sequence: from loaded settings to a running system, in a fixed
// order. Steps the program cannot run without (certificate store folders,
// status server, API client, connection service, the hand-over of the
// start-up errors) end the start with their error; the others (connection
// check, file export, job service) are logged, listed in `Errors` and the
// start goes on.

#include <optional>
#include <string_view>

#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "mevra_api/client.hpp"
#include "mevra_opcua_server/app_server_service.hpp"
#include "mevra_opcua_server/job_service.hpp"
#include "mevra_opcua_server/server_status.hpp"
#include "mevra_opcua_server/settings.hpp"
#include "mevra_opcua_server/settings/args.hpp"

namespace mevra_opcua_server {

// What the program stops in order at its end; every other actor ends with
// the runtime.
struct ApplicationHandles {
    dvk_actors::Handle<AppServerService> app_server_service;
    std::optional<dvk_actors::Handle<JobService>> job_service;  // absent when it failed to start
    // The alarm jobs' internal clients: they leave the server before it stops.
    dvk_actors::Handle<vantic_source_opcua::ClientPool> client_pool;
    // Whose acknowledgements still on their way the stop gives up.
    mevra_api::SharedClientCache api_cache;
};

// The connection service on the status server's `Connected`, its first check
// at once and then every `period`.
[[nodiscard]] dvk_common::Result<dvk_actors::Handle<AppServerService>,
                                 dvk_actors::SendIntervalError>
start_app_server_service(mevra_api::V2Client client, ServerStatusHandle server_status,
                         const dvk_runtime::Executor& executor,
                         dvk_runtime::Duration period = kConnectionCheckPeriod);

// Gives up the acknowledgements on their way to Mevra (each ends after the
// request at hand), stops the job service (when started) and names in one
// WARN the sensors whose acknowledgements were given up, then stops the
// client pool, whose stop closes the internal clients' sessions while the
// server is still up, and then the connection service, each waited for
// until it has stopped; so their periodic sends end as well.
dvk_runtime::Task<void> stop_services(const ApplicationHandles& handles);

// How the sequence starts the job service: start_job_service, or in a test a
// start that fails.
using JobServiceStart =
    dvk_runtime::Task<dvk_common::Result<dvk_actors::Handle<JobService>, ApplicationError>> (*)(
        Settings, vantic_sink_opcua::ServerPoolHandle,
        dvk_actors::Handle<vantic_source_opcua::ClientPool>, mevra_api::SharedClientCache,
        std::optional<dvk_actors::Handle<FileExporter>>, dvk_runtime::Executor);

// The whole sequence. A step that ends it after the connection service has
// started stops the services first (stop_services), so that no periodic
// check goes on while error mode takes over; one that ends it after the
// status server releases that (release_status_server), so that error mode
// can take the port.
[[nodiscard]] dvk_runtime::Task<dvk_common::Result<ApplicationHandles, dvk_common::Cause>>
start_application(Settings settings, dvk_runtime::Executor executor,
                  JobServiceStart start_jobs = &start_job_service);

}  // namespace mevra_opcua_server
