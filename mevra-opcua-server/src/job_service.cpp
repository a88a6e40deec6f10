/*
 * Keeps the running jobs in step with the Mevra objects that carry the configured tags.
 * start_job_service spawns the actor, whose initialiser sets up client, server, scheduler and job
 * manager, creates the summary jobs and starts the periodic CheckTags. A check reads the tagged
 * objects into a tree, converts it, writes it to the server, derives the wanted requests and
 * compares their ids with the running jobs to delete and create. Acknowledgement jobs follow one
 * update interval later, through an AddAcknowledgeJobs message that the service sends to itself.
 */
#include "mevra_opcua_server/job_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"
#include "mevra_api/endpoints.hpp"
#include "mevra_opcua_server/factory_registry.hpp"
#include "mevra_opcua_server/job_ids.hpp"
#include "mevra_opcua_server/node_tree.hpp"
#include "mevra_opcua_server/server_status.hpp"
#include "mevra_opcua_server/summary_jobs.hpp"
#include "mevra_opcua_server/tree_export.hpp"
#include "opcua_binding/ns0.hpp"

namespace mevra_opcua_server {

namespace {

constexpr std::string_view kJobServiceTarget = "mevra_opcua_server::job_service";

using vantic_core_job::JobId;
using vantic_core_job::JobManagerError;

ApplicationError from_api(mevra_api::ApiError error) {
    return ApplicationError::mevra_api(std::move(error));
}

// The job manager's error as the free-form error of the tag check.
ApplicationError from_job_manager(const JobManagerError& error) {
    // Passes the cause on beside the text, so that the chain of errors can still be printed in
    // full.
    return ApplicationError::general(to_string(error), error.cause());
}

// Counts records, not distinct objects. read_tag calls it before descendants are appended, which
// is what makes the result the number of directly tagged objects.
std::uint64_t count_of_kind(const std::vector<mevra_api::ObjectOverview>& objects,
                            mevra_api::ObjectKind kind) {
    return static_cast<std::uint64_t>(
        std::count_if(objects.begin(), objects.end(),
                      [kind](const auto& object) { return object.reference.type == kind; }));
}

// The object records of one kind into the tree; their number.
std::uint64_t add_objects_of_kind(MevraNode& root,
                                  const std::vector<mevra_api::ObjectOverview>& objects,
                                  mevra_api::ObjectKind kind, const std::string& tag) {
    // Counts the records handed to the tree: an object that occurs twice in `objects` is counted
    // twice.
    std::uint64_t added = 0;
    for (const auto& object : objects) {
        if (object.reference.type == kind) {
            add_tagged_object(root, object, tag);
            ++added;
        }
    }
    return added;
}

// Taking `more` by value lets its elements be moved out, and rules out that source and target are
// the same vector, which insert() does not allow.
template <class T>
void append(std::vector<T>& to, std::vector<T> more) {
    to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Creates one job and logs the outcome; true when it was created.
dvk_runtime::Task<bool> create_logged(
    const dvk_actors::Handle<vantic_core_job::JobManager>& manager, JobId job_id,
    vantic_core_job::JobRequest request) {
    // A failed creation is only logged and reported as false, so the callers can go on with the
    // next job.
    auto created = co_await vantic_core_job::create_job(manager, std::move(request));
    if (!created) {
        DVK_ERROR(kJobServiceTarget, "Creation failed", {"job", to_string(job_id)},
                  {"error", dvk_common::error_chain_text(created.error())});
        co_return false;
    }
    DVK_DEBUG(kJobServiceTarget, "Created", {"job", to_string(job_id)});
    co_return true;
}

// Creates the jobs one after the other, each outcome logged; the number
// created. A service asked to stop creates no more: they would only be
// deleted again, and its stop would wait for every one of them.
dvk_runtime::Task<std::uint64_t> create_until_stopped(
    const dvk_actors::Handle<vantic_core_job::JobManager>& manager, JobRequests requests,
    const dvk_actors::WeakHandle<JobService>& self) {
    std::uint64_t count = 0;
    for (auto& [job_id, request] : requests) {
        // Asked before each creation, so after a stop request at most the creation already in
        // progress is still completed.
        if (self.stop_requested()) {
            break;
        }
        if (co_await create_logged(manager, job_id, std::move(request))) {
            ++count;
        }
    }
    co_return count;
}

// Takes the acknowledgement requests out of `requests`.
JobRequests split_acknowledge_jobs(JobRequests& requests) {
    JobRequests acknowledge;
    // The iterator is advanced before extract() invalidates the old position. The map node itself
    // changes hands, so the request is neither copied nor moved.
    for (auto entry = requests.begin(); entry != requests.end();) {
        if (is_acknowledge_job_id(entry->first)) {
            acknowledge.insert(requests.extract(entry++));
        } else {
            ++entry;
        }
    }
    return acknowledge;
}

}  // namespace

std::string to_string(const ExportStats& stats) {
    // Prints tagged before total: 3 directly tagged sensors out of 10 read "Sensors: 3/10".
    return fmt::format("Sensors: {}/{}, Devices: {}/{}, Groups: {}/{}", stats.sensors_tagged,
                       stats.sensors_total, stats.devices_tagged, stats.devices_total,
                       stats.groups_tagged, stats.groups_total);
}

// One failure starts with "Failed to delete 1 job: ", two with "Failed to delete 2 jobs: ". Each
// failure then adds its job id and the whole error chain in brackets, separated by commas.
std::string to_string(const JobDeletionError& error) {
    std::string text = fmt::format("Failed to delete {} job{}: ", error.failures().size(),
                                   error.failures().size() == 1 ? "" : "s");
    bool first = true;
    for (const auto& [job_id, reason] : error.failures()) {
        if (!first) {
            text += ", ";
        }
        first = false;
        text += fmt::format("{} ({})", to_string(job_id), dvk_common::error_chain_text(reason));
    }
    return text;
}

std::string new_job_service_id() {
    return dvk_actors::next_actor_name<JobService>();
}

NodeNameTemplates name_templates(const OpcUaSettings& settings) {
    return NodeNameTemplates{settings.browse_name.text, settings.display_name.text,
                             settings.node_id.text};
}

// The result is used for the summary jobs and for every later tag check, so the jobs of both share
// one server configuration and one update interval.
JobRequestSettings job_request_settings(const Settings& settings,
                                        vantic_sink_opcua::ServerConfig server) {
    return JobRequestSettings{std::move(server), settings.mevra.app_server.api,
                              settings.mevra.update_interval};
}

// Every record that is not a sensor counts as a possible parent, whatever its kind. The order of
// the records is kept, and duplicates are not removed.
std::vector<std::string> descendant_parent_ids(
    const std::vector<mevra_api::ObjectOverview>& objects) {
    std::vector<std::string> ids;
    for (const auto& object : objects) {
        if (object.reference.type != mevra_api::ObjectKind::Sensor) {
            ids.push_back(object.id);
        }
    }
    return ids;
}

// Without parents the result is a success holding no filter, which lets a caller tell "nothing to
// ask for" from a query and from an error.
dvk_common::Result<std::optional<std::string>, mevra_api::ApiError> descendants_filter(
    const std::vector<mevra_api::ObjectOverview>& objects) {
    auto ids = descendant_parent_ids(objects);
    if (ids.empty()) {
        return std::optional<std::string>();
    }
    return mevra_api::descendants_filter(ids).transform(
        [](std::string filter) { return std::optional<std::string>(std::move(filter)); });
}

dvk_runtime::Task<CheckTags::Result> JobService::handle(CheckTags /*message*/,
                                                        dvk_actors::ActorContext<JobService>& ctx) {
    // The service's weak handle goes along so that the creation loop can notice a stop request,
    // and so that the acknowledgement requests can be sent back to this actor.
    co_return co_await update_jobs_from_tags(ctx.handle);
}

dvk_runtime::Task<AddAcknowledgeJobs::Result> JobService::handle(
    AddAcknowledgeJobs message, dvk_actors::ActorContext<JobService>& ctx) {
    // A tag check that comes before the acknowledgement jobs of an earlier
    // one were created hands them over again; those that run by now are
    // left alone instead of being refused as already running. Should the
    // list fail, every creation is tried and its refusal logged.
    auto running = co_await vantic_core_job::get_all_job_ids(state_.job_manager);
    if (running) {
        for (const JobId job_id : *running) {
            message.requests.erase(job_id);
        }
    }
    // Failed creations do not turn into an error of this message. A job that is missing here comes
    // round again, since the next tag check finds its id not running and hands it over once more.
    const std::uint64_t count =
        co_await create_until_stopped(state_.job_manager, std::move(message.requests), ctx.handle);
    if (count > 0) {
        DVK_INFO(kJobServiceTarget, "Added acknowledge jobs:", {"ack_job_count", count});
    }
    co_return JobServiceResult{};
}

// Called on every tag check, so it stays silent while a tag's counts are unchanged. Only the
// numbers are compared: one object replaced by another of the same kind logs nothing. A tag seen
// for the first time is always logged.
void JobService::log_changed_stats(const std::string& tag, const ExportStats& stats) {
    const auto logged = logged_export_stats_.find(tag);
    if (logged != logged_export_stats_.end() && logged->second == stats) {
        return;
    }
    DVK_INFO(kJobServiceTarget, "requested objects for", {"tag", tag},
             {"export_stats", to_string(stats)});
    logged_export_stats_.insert_or_assign(tag, stats);
}

// Adds the objects of one tag to `root`: first the sensors, then the devices and groups. An API
// error returns at once and can leave `root` partly filled, so the caller must not use the tree
// after a failure.
dvk_runtime::Task<JobServiceResult> JobService::read_tag(MevraNode& root, const std::string& tag) {
    const auto& client = state_.client;
    // With inheritance disabled `parents` stays empty, and that alone skips both descendants
    // queries.
    const bool inherit = !state_.settings.mevra.disable_tag_inheritance;
    DVK_CO_TRY_ASSIGN(
        auto objects,
        (co_await mevra_api::get_objects_by_tag(client, tag)).transform_error(from_api));
    ExportStats stats;

    DVK_CO_TRY_ASSIGN(
        auto listed,
        (co_await mevra_api::get_sensors_by_tags(client, {tag})).transform_error(from_api));
    DVK_CO_TRY_ASSIGN(auto sensors,
                      (co_await mevra_api::get_sensor_overviews(client, std::move(listed)))
                          .transform_error(from_api));
    // Has to be taken before the sensors below tagged parents are appended, or inherited ones
    // would count as tagged.
    stats.sensors_tagged = sensors.size();
    // Both descendants queries read below the records of the tag query alone.
    const auto parents = inherit ? descendant_parent_ids(objects) : std::vector<std::string>{};
    if (!parents.empty()) {
        DVK_CO_TRY_ASSIGN(auto below,
                          (co_await mevra_api::get_descendant_sensors_of(client, parents))
                              .transform_error(from_api));
        DVK_CO_TRY_ASSIGN(auto read,
                          (co_await mevra_api::get_sensor_overviews(client, std::move(below)))
                              .transform_error(from_api));
        append(sensors, std::move(read));
    }
    stats.sensors_total = add_tagged_sensors(root, std::move(sensors), tag);

    // Taken while `objects` still holds only the result of the tag query; the totals further down
    // follow after the descendants have been appended.
    stats.groups_tagged = count_of_kind(objects, mevra_api::ObjectKind::Group);
    stats.devices_tagged = count_of_kind(objects, mevra_api::ObjectKind::Device);
    if (!parents.empty()) {
        DVK_CO_TRY_ASSIGN(auto below,
                          (co_await mevra_api::get_descendant_objects_of(client, parents))
                              .transform_error(from_api));
        append(objects, std::move(below));
    }
    // Records of other kinds in `objects` are passed over here; the sensors came in through their
    // own queries above.
    stats.devices_total = add_objects_of_kind(root, objects, mevra_api::ObjectKind::Device, tag);
    stats.groups_total = add_objects_of_kind(root, objects, mevra_api::ObjectKind::Group, tag);
    log_changed_stats(tag, stats);
    co_return JobServiceResult{};
}

// Without configured tags the result is the bare root.
dvk_runtime::Task<dvk_common::Result<MevraNode, ApplicationError>> JobService::read_tags() {
    MevraNode root = MevraNode::root();
    const auto& tags = state_.settings.mevra.app_server.tags;
    if (tags) {
        for (const auto& tag : *tags) {
            // One failed tag gives up the whole tree. Going on with a partial one would make the
            // objects of that tag look untagged, and update_jobs_from_tags would delete their
            // jobs.
            DVK_CO_TRY(co_await read_tag(root, tag));
        }
    }
    co_return root;
}

// A failure while reading the tags, converting the tree or listing the running jobs returns before
// any job is touched. From the deletions on, single failures are collected or logged, so that one
// job does not hold up the rest. Jobs are compared by id: with 1, 2 and 3 running and 2, 3 and 4
// wanted, job 1 is deleted and job 4 is created.
dvk_runtime::Task<JobServiceResult> JobService::update_jobs_from_tags(
    const dvk_actors::WeakHandle<JobService>& self) {
    const auto& manager = state_.job_manager;
    DVK_CO_TRY_ASSIGN(const MevraNode root, co_await read_tags());

    auto converted = convert_tree(root, name_templates(state_.settings.opcua));
    if (!converted) {
        co_return dvk_common::unexpected(ApplicationError::mevra_tree_error(
            TreeError::opcua_tree_conversion_error(std::move(converted).error())));
    }
    const OpcUaNode& tree = *converted;
    node_id_clashes_.warn_new(tree);
    // Comes before any job of this check is created, since the sink configurations name nodes and
    // parent nodes of this tree by id.
    write_tree_to_server(*state_.server, tree);

    JobRequests wanted = collect_job_requests(tree, state_.request_settings);
    // Kept now for the log line at the end, because `wanted` is emptied on the way. The number
    // includes the acknowledgement requests.
    const std::size_t job_request_count = wanted.size();

    // Deletions: every running job that is no longer wanted, except the
    // summaries, which the tag check never owns. Each is asked for on its
    // own, so that one refusal neither stops the others nor the creations.
    DVK_CO_TRY_ASSIGN(
        const auto running,
        (co_await vantic_core_job::get_all_job_ids(manager)).transform_error(from_job_manager));
    std::uint64_t delete_count = 0;
    std::vector<JobDeletionError::Failure> refused;
    for (const JobId job_id : running) {
        // Without the exception for summaries, every check would delete them: they come from
        // create_summary_jobs and do not appear in the requests derived from the tree.
        if (is_summary_job_id(job_id) || wanted.contains(job_id)) {
            continue;
        }
        DVK_DEBUG(kJobServiceTarget, "Deleted", {"job", to_string(job_id)});
        auto deleted = co_await vantic_core_job::delete_job(manager, job_id);
        if (deleted) {
            ++delete_count;
        } else {
            // Kept with its reason and reported only after the creations and the export.
            refused.emplace_back(job_id, std::move(deleted).error());
        }
    }

    // Creations: a running job stays as it is even when its request changed,
    // since jobs are compared by id only.
    DVK_CO_TRY_ASSIGN(
        const auto still_running,
        (co_await vantic_core_job::get_all_job_ids(manager)).transform_error(from_job_manager));
    // Uses a list read after the deletions. A job that has ended since the first list is therefore
    // still in `wanted` and gets created again in this same check.
    for (const JobId job_id : still_running) {
        wanted.erase(job_id);
    }
    // From here on `wanted` holds only the object jobs. `create_count` leaves out the
    // acknowledgement jobs, so a check that lacks nothing but those neither exports nor logs an
    // update.
    JobRequests acknowledge = split_acknowledge_jobs(wanted);
    const std::uint64_t create_count =
        co_await create_until_stopped(manager, std::move(wanted), self);
    if (!acknowledge.empty()) {
        // The upgrade fails when the service is already gone; the requests are then dropped, as
        // nothing is left to receive them.
        if (auto handle = self.upgrade()) {
            // Neither awaited nor watched: a request still waiting when the
            // service stops is dropped with the delayed send.
            (void)dvk_actors::send_later(
                *handle, AddAcknowledgeJobs{{}, std::move(acknowledge)},
                dvk_runtime::Duration::from_secs(state_.settings.mevra.update_interval));
        }
    }

    // The file export is tied to jobs coming or going. A change that keeps the job ids, such as a
    // new display name, does not trigger it.
    if (delete_count > 0 || create_count > 0) {
        if (state_.file_exporter) {
            auto sent = co_await state_.file_exporter->send(
                ExportNodes{{}, collect_export_information(tree)});
            if (!sent) {
                // The actor error is taken from the cause if there is one of that type; otherwise
                // a general failure to send stands in, because communication_failure needs an
                // actor error.
                const auto* actor_error = sent.error().cause().as<dvk_actors::ActorError>();
                co_return dvk_common::unexpected(ApplicationError::communication_failure(
                    actor_error != nullptr ? *actor_error
                                           : dvk_actors::ActorError::failed_to_send()));
            }
        }
        DVK_INFO(kJobServiceTarget,
                 "updated job requests:", {"job_request_count", job_request_count},
                 {"delete_count", delete_count}, {"create_count", create_count});
    }
    // The refused jobs are still running and still unwanted, so the next check tries to delete
    // them again.
    if (!refused.empty()) {
        co_return dvk_common::unexpected(
            ApplicationError::general("Deleting unwanted jobs failed",
                                      dvk_common::Cause(JobDeletionError(std::move(refused)))));
    }
    co_return JobServiceResult{};
}

dvk_common::Result<opcua_binding::NodeId, opcua_binding::NulError> tag_summary_folder_id() {
    // Written in OPC UA notation this is ns=1;s=TagStatusSummary. The same id serves as the
    // folder's own and is passed to the tag summary requests.
    return opcua_binding::node_id_string(1, "TagStatusSummary");
}

dvk_actors::Handle<vantic_core_scheduler::Scheduler> create_scheduler(
    std::optional<dvk_runtime::Duration> start_delay, const dvk_runtime::Executor& executor) {
    return dvk_actors::ActorBuilder<vantic_core_scheduler::Scheduler>(
               vantic_core_scheduler::Scheduler(start_delay))
        .spawn(executor);
}

namespace {

// Has no result to check: a failure is logged, and the start-up goes on without this summary.
dvk_runtime::Task<void> create_sensor_summary(
    const Settings& settings, const JobRequestSettings& request_settings,
    const dvk_actors::Handle<vantic_core_job::JobManager>& manager) {
    DVK_INFO(kJobServiceTarget, "Create sensor summary job");
    // Missing tags become an empty list, so this summary is requested even when no tags are
    // configured.
    const auto tags = settings.mevra.app_server.tags.value_or(std::vector<std::string>{});
    auto request = create_sensor_summary_job(request_settings, tags, SENSOR_SUMMARY_JOB_ID);
    if (!request) {
        DVK_ERROR(kJobServiceTarget, "failed to create sensor summary",
                  {"err", to_string(request.error())});
        co_return;
    }
    auto created = co_await vantic_core_job::create_job(manager, std::move(*request));
    if (!created) {
        DVK_ERROR(kJobServiceTarget, "failed to create sensor summary",
                  {"err", to_string(created.error())});
    }
}

// The folder below the Objects folder; its creation's error text on failure.
dvk_common::Result<opcua_binding::NodeId, std::string> create_tag_summary_folder(
    opcua_binding::Server& server) {
    auto folder = tag_summary_folder_id();
    if (!folder) {
        return dvk_common::unexpected(to_string(folder.error()));
    }
    // Held until the function returns, because add_object_node works on the locked server. Doing
    // this in a plain function means that the lock is released before the calling coroutine
    // suspends to create jobs.
    auto lock = server.lock();
    auto added = opcua_binding::add_object_node(
        lock, *folder, opcua_binding::ns0_node_id(opcua_binding::ns0::ObjectsFolder),
        "TagStatusSummary", "Tag Status Summary", "Sensor states per Tag");
    if (!added) {
        return dvk_common::unexpected(to_string(added.error()));
    }
    return std::move(*folder);
}

// Creates the folder even when no tags are configured. The first tag that fails ends the loop:
// summaries of earlier tags stay, later ones are not created, and the start-up continues.
dvk_runtime::Task<void> create_tag_summaries(
    const Settings& settings, const JobRequestSettings& request_settings,
    const dvk_actors::Handle<vantic_core_job::JobManager>& manager, opcua_binding::Server& server) {
    DVK_INFO(kJobServiceTarget, "Create tag status summary jobs");
    auto folder = create_tag_summary_folder(server);
    if (!folder) {
        DVK_ERROR(kJobServiceTarget, "failed to create tag summary jobs", {"err", folder.error()});
        co_return;
    }
    const auto& tags = settings.mevra.app_server.tags;
    if (!tags) {
        co_return;
    }
    // The job id comes from the tag's position in the configured list and not from its name, so
    // reordering the tags gives them different summary ids.
    for (std::size_t position = 0; position < tags->size(); ++position) {
        auto request = create_tag_status_summary_job(request_settings, tag_summary_job_id(position),
                                                     (*tags)[position], *folder);
        if (!request) {
            DVK_ERROR(kJobServiceTarget, "failed to create tag summary jobs",
                      {"err", to_string(request.error())});
            co_return;
        }
        auto created = co_await vantic_core_job::create_job(manager, std::move(*request));
        if (!created) {
            DVK_ERROR(kJobServiceTarget, "failed to create tag summary jobs",
                      {"err", to_string(created.error())});
            co_return;
        }
    }
}

}  // namespace

// The two settings are taken by reference and used across suspension points, so the caller has to
// keep them alive until this task has finished; init_job_service does so by awaiting it. The
// handles and the server are held by value.
dvk_runtime::Task<void> create_summary_jobs(const Settings& settings,
                                            const JobRequestSettings& request_settings,
                                            dvk_actors::Handle<vantic_core_job::JobManager> manager,
                                            vantic_sink_opcua::SharedServer server,
                                            dvk_actors::Handle<JobService> service) {
    co_await create_sensor_summary(settings, request_settings, manager);
    co_await create_tag_summaries(settings, request_settings, manager, *server);

    const auto& tags = settings.mevra.app_server.tags;
    // Without tags no CheckTags is ever scheduled from here, and the service is left with the
    // sensor summary.
    if (!tags || tags->empty()) {
        co_return;
    }
    DVK_INFO(kJobServiceTarget,
             fmt::format("Create jobs for {} tags",
                         dvk_common::debug_list(*tags, [](const std::string& tag) {
                             return dvk_common::debug_quoted(tag);
                         })));
    // The periodic sender ends by itself when the service stops; a refusal
    // (the service is gone already) leaves nothing to check tags for.
    (void)dvk_actors::send_interval(
        service, CheckTags{}, dvk_runtime::Duration::from_secs(settings.mevra.tag_check_interval));
}

// Runs before the JobService object exists and returns it as its last step. `self` is needed early
// for the executor and for the periodic sender. Any error returned here means that no service is
// created, whereas failures of the summary jobs are only logged.
dvk_runtime::Task<dvk_common::Result<JobService, ApplicationError>> init_job_service(
    Settings settings, vantic_sink_opcua::ServerPoolHandle server_pool,
    dvk_actors::Handle<vantic_source_opcua::ClientPool> client_pool,
    mevra_api::SharedClientCache cache,
    std::optional<dvk_actors::Handle<FileExporter>> file_exporter,
    dvk_actors::Handle<JobService> self) {
    // The same configuration as the start-up's client: the same client.
    DVK_CO_TRY_ASSIGN(
        auto client,
        mevra_api::get_client(cache, settings.mevra.app_server.api).transform_error(from_api));
    // The start-up hands on settings whose certificate is resolved already;
    // the description may still read the store, so it runs off the workers.
    auto description = co_await dvk_runtime::spawn_blocking(
        [opcua = settings.opcua] { return application_description(opcua); });
    // The description is needed twice: here to request the server, and later as the server
    // configuration in the request settings. It may be moved only after both the check and the
    // request.
    if (!description) {
        co_return dvk_common::unexpected(
            ApplicationError::server_pool_error(std::move(description).error()));
    }
    DVK_CO_TRY_ASSIGN(auto server,
                      (co_await vantic_sink_opcua::request_server(server_pool, *description))
                          .transform_error(&ApplicationError::server_pool_error));

    // Scheduler and job manager are spawned on the service's own executor.
    const dvk_runtime::Executor executor = self.executor();
    // The scheduler's start delay equals one update interval, in seconds.
    auto scheduler = create_scheduler(
        dvk_runtime::Duration::from_secs(settings.mevra.update_interval), executor);
    // The factories get the same server pool and client cache that this function uses itself.
    auto registries = register_factories(server_pool, cache, client_pool);
    if (!registries) {
        co_return dvk_common::unexpected(
            ApplicationError::general(to_string(registries.error()), registries.error().cause()));
    }
    // Takes over both registries and the scheduler's handle, so neither `registries` nor
    // `scheduler` may be used afterwards.
    auto manager = dvk_actors::ActorBuilder<vantic_core_job::JobManager>(
                       vantic_core_job::JobManager(
                           vantic_core_job::JobFactory(std::move(registries->sources),
                                                       std::move(registries->sinks)),
                           {std::make_shared<vantic_core_scheduler::NotificationHandle>(
                               std::move(scheduler))}))
                       .spawn(executor);

    // Moves the description the server was requested with into the settings, so the sinks carry
    // the same server configuration.
    auto request_settings = job_request_settings(settings, std::move(*description));
    // `manager` and `server` are passed as copies because the state below still needs them, while
    // `self` is used here for the last time.
    co_await create_summary_jobs(settings, request_settings, manager, server, std::move(self));
    // Moving the settings is possible only now that create_summary_jobs, which refers to them, has
    // finished.
    co_return JobService(JobServiceState{std::move(settings), std::move(request_settings),
                                         std::move(client), std::move(manager), std::move(server),
                                         std::move(file_exporter)});
}

dvk_runtime::Task<dvk_common::Result<dvk_actors::Handle<JobService>, ApplicationError>>
start_job_service(Settings settings, vantic_sink_opcua::ServerPoolHandle server_pool,
                  dvk_actors::Handle<vantic_source_opcua::ClientPool> client_pool,
                  mevra_api::SharedClientCache cache,
                  std::optional<dvk_actors::Handle<FileExporter>> file_exporter,
                  dvk_runtime::Executor executor) {
    DVK_DEBUG("mevra_opcua_server", "Start job service");
    dvk_actors::ActorOptions<JobService> options{
        new_job_service_id(), {}, dvk_actors::default_mailbox_capacity};
    // The initialiser runs with the new actor's handle, and the caller gets either the handle of a
    // service that is set up or the error from init_job_service.
    co_return co_await dvk_actors::ActorBuilder<JobService>::spawn_with_init(
        std::move(executor), std::move(options),
        [settings = std::move(settings), server_pool = std::move(server_pool),
         client_pool = std::move(client_pool), cache = std::move(cache),
         file_exporter = std::move(file_exporter)](dvk_actors::Handle<JobService> self) mutable {
            // The captures are moved on, hence the `mutable` lambda; it can therefore be run only
            // once.
            return init_job_service(std::move(settings), std::move(server_pool),
                                    std::move(client_pool), std::move(cache),
                                    std::move(file_exporter), std::move(self));
        });
}

}  // namespace mevra_opcua_server
