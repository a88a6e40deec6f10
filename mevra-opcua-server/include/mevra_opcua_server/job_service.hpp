#pragma once

// The job service: the actor that keeps the running jobs in step with the
// tagged objects of the Mevra server. Each tag check reads every tagged object
// and sensor again, writes the folders that are new to the OPC UA server,
// deletes the jobs no longer wanted, creates the missing ones, hands the
// acknowledgement jobs to itself for one update interval later and, when
// anything changed, sends the export records to the file exporter. Between
// two checks it keeps only the per-tag counters it last logged.
//
// The start-up functions below build what the service talks to: the pooled
// server, the scheduler, the component registry and the job manager, the
// summary jobs and the periodic tag check.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/duration.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/records.hpp"
#include "mevra_opcua_server/app_errors.hpp"
#include "mevra_opcua_server/exporter.hpp"
#include "mevra_opcua_server/job_requests.hpp"
#include "mevra_opcua_server/node_names.hpp"
#include "mevra_opcua_server/node_tree.hpp"
#include "mevra_opcua_server/settings.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/server.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/job_manager.hpp"
#include "vantic_core_scheduler/scheduler.hpp"
#include "vantic_sink_opcua/server_pool.hpp"
#include "vantic_source_opcua/client_pool.hpp"

namespace mevra_opcua_server {

// The counters of one tag in one tag check; "total" counts the records of the
// tag query and of the descendants query together (a sensor found by both
// twice), "tagged" those of the tag query alone.
struct ExportStats {
    std::uint64_t sensors_total = 0;
    std::uint64_t sensors_tagged = 0;
    std::uint64_t groups_total = 0;
    std::uint64_t groups_tagged = 0;
    std::uint64_t devices_total = 0;
    std::uint64_t devices_tagged = 0;

    friend bool operator==(const ExportStats&, const ExportStats&) = default;
};

// "Sensors: 2/3, Devices: 1/1, Groups: 0/1" (tagged/total).
[[nodiscard]] std::string to_string(const ExportStats& stats);

// The deletions of one tag check that the job manager refused, each with its
// reason. The tag check goes on past them and reports them together at its end.
class JobDeletionError {
  public:
    using Failure = std::pair<vantic_core_job::JobId, vantic_core_job::JobManagerError>;

    explicit JobDeletionError(std::vector<Failure> failures) : failures_(std::move(failures)) {}
    [[nodiscard]] const std::vector<Failure>& failures() const noexcept { return failures_; }

  private:
    std::vector<Failure> failures_;
};

// "Failed to delete 2 jobs: Job#7 (<reason>), Job#9 (<reason>)".
[[nodiscard]] std::string to_string(const JobDeletionError& error);

using JobServiceResult = dvk_common::Result<void, ApplicationError>;

// A tag check; sent by the periodic sender that the start-up sets up.
struct CheckTags : dvk_actors::Tell<JobServiceResult> {};
// Acknowledgement jobs to create now; sent by the service to itself one
// update interval after the tag check that found them.
struct AddAcknowledgeJobs : dvk_actors::Tell<JobServiceResult> {
    JobRequests requests;
};

// What the service works with, assembled once by the start-up.
struct JobServiceState {
    // The service's own copy of the whole tree.
    Settings settings;
    // What the job requests take from the settings, with the description of
    // the program's own server.
    JobRequestSettings request_settings;
    mevra_api::V2Client client;
    dvk_actors::Handle<vantic_core_job::JobManager> job_manager;
    vantic_sink_opcua::SharedServer server;
    std::optional<dvk_actors::Handle<FileExporter>> file_exporter;
};

class JobService {
  public:
    static constexpr std::string_view actor_name = "JobService";
    static constexpr std::string_view module_path = "mevra_opcua_server::job_service";
    using Messages = dvk_actors::Messages<CheckTags, AddAcknowledgeJobs>;

    explicit JobService(JobServiceState state) : state_(std::move(state)) {}

    dvk_runtime::Task<CheckTags::Result> handle(CheckTags message,
                                                dvk_actors::ActorContext<JobService>& ctx);
    dvk_runtime::Task<AddAcknowledgeJobs::Result> handle(AddAcknowledgeJobs message,
                                                         dvk_actors::ActorContext<JobService>& ctx);

  private:
    dvk_runtime::Task<JobServiceResult> update_jobs_from_tags(
        const dvk_actors::WeakHandle<JobService>& self);
    dvk_runtime::Task<dvk_common::Result<MevraNode, ApplicationError>> read_tags();
    dvk_runtime::Task<JobServiceResult> read_tag(MevraNode& root, const std::string& tag);
    void log_changed_stats(const std::string& tag, const ExportStats& stats);

    JobServiceState state_;
    // What was last logged per tag, so that an unchanged system logs nothing.
    std::map<std::string, ExportStats> logged_export_stats_;
    // The clashes of the last tree, for the same reason.
    NodeIdClashes node_id_clashes_;
};

// "JobService" followed by the service counter (JobService0 first).
[[nodiscard]] std::string new_job_service_id();

// The name templates of the `opcua` settings.
[[nodiscard]] NodeNameTemplates name_templates(const OpcUaSettings& settings);

// What the job requests take from the settings, on the server `server`.
[[nodiscard]] JobRequestSettings job_request_settings(const Settings& settings,
                                                      vantic_sink_opcua::ServerConfig server);

// The ids of the records whose descendants a tag check reads: every record
// that is not a sensor, in list order. Empty: no descendants request is made.
[[nodiscard]] std::vector<std::string> descendant_parent_ids(
    const std::vector<mevra_api::ObjectOverview>& objects);

// The filter text of the descendants queries of `objects`, nothing when no
// record has descendants to read, or the API's refusal of an id that the
// filter language cannot hold.
[[nodiscard]] dvk_common::Result<std::optional<std::string>, mevra_api::ApiError>
descendants_filter(const std::vector<mevra_api::ObjectOverview>& objects);

// The folder of the tag status summaries: ns=1;s=TagStatusSummary.
[[nodiscard]] dvk_common::Result<opcua_binding::NodeId, opcua_binding::NulError>
tag_summary_folder_id();

// The Scheduler, spawned with the default options; every job it is told of
// starts after a random delay below `start_delay`, or at once without one.
[[nodiscard]] dvk_actors::Handle<vantic_core_scheduler::Scheduler> create_scheduler(
    std::optional<dvk_runtime::Duration> start_delay, const dvk_runtime::Executor& executor);

// The sensor summary job, the tag summary folder with one summary job per
// tag and, with at least one tag, the periodic tag check of `service` (the
// first due at once). Failures are logged; it never fails.
dvk_runtime::Task<void> create_summary_jobs(const Settings& settings,
                                            const JobRequestSettings& request_settings,
                                            dvk_actors::Handle<vantic_core_job::JobManager> manager,
                                            vantic_sink_opcua::SharedServer server,
                                            dvk_actors::Handle<JobService> service);

// The initialisation of a new service `self`: the API client from `cache`,
// the program's server from the pool (by the description of the `opcua`
// settings), the scheduler with the update interval as start delay, the
// component registry, the job manager, then the summary jobs and the tag
// check. The first failure ends it; the actors started until then end with
// their handles.
dvk_runtime::Task<dvk_common::Result<JobService, ApplicationError>> init_job_service(
    Settings settings, vantic_sink_opcua::ServerPoolHandle server_pool,
    dvk_actors::Handle<vantic_source_opcua::ClientPool> client_pool,
    mevra_api::SharedClientCache cache,
    std::optional<dvk_actors::Handle<FileExporter>> file_exporter,
    dvk_actors::Handle<JobService> self);

// Spawns the service (mailbox of 10) once init_job_service has succeeded.
dvk_runtime::Task<dvk_common::Result<dvk_actors::Handle<JobService>, ApplicationError>>
start_job_service(Settings settings, vantic_sink_opcua::ServerPoolHandle server_pool,
                  dvk_actors::Handle<vantic_source_opcua::ClientPool> client_pool,
                  mevra_api::SharedClientCache cache,
                  std::optional<dvk_actors::Handle<FileExporter>> file_exporter,
                  dvk_runtime::Executor executor);

}  // namespace mevra_opcua_server
