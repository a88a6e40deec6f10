#include "mevra_opcua_server/job_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_common/try.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_tracing/capture.hpp"
#include "mevra_api_double/mevra_api_double.hpp"
#include "mevra_opcua_server/factory_registry.hpp"
#include "mevra_opcua_server/job_ids.hpp"
#include "mevra_opcua_server/server_status.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "vantic_core_job/testing.hpp"
#include "vantic_sink_opcua/sink.hpp"
#include "vantic_source_mevra/sources.hpp"
#include "vantic_source_opcua/testing.hpp"

namespace mevra_opcua_server {
namespace {

namespace cm = dvk_certificate_manager;
namespace ua = opcua_binding;
using mevra_api_double::FixtureFile;
using mevra_api_double::MevraApiDouble;
using vantic_core_job::JobId;

// Root > probe 1 > group 2000 (t1) > device 3000 (t1) > sensor 4000 (t1)
//                                  > device 3001      > sensor 4001
//              > device 3100 (t2) > sensor 4100
constexpr std::string_view kSite = R"({
  "api_key": "test-api-key",
  "version": {"application_server_version": "25.1.0", "mevra_release_channel": "stable",
              "mevra_version": "25.1.102"},
  "probes": [{"id": "1", "name": "Local Probe", "tags": []}],
  "groups": [{"id": "2000", "name": "Site", "parent": "1", "tags": ["t1"]}],
  "devices": [{"id": "3000", "name": "switch", "parent": "2000", "tags": ["t1"]},
              {"id": "3001", "name": "router", "parent": "2000", "tags": []},
              {"id": "3100", "name": "spare", "parent": "1", "tags": ["t2"]}],
  "sensors": [{"id": "4000", "name": "Ping", "parent": "3000", "kind_name": "Ping", "tags": ["t1"],
               "channels": [{"number": 0, "name": "Time", "value": 1.5, "display_value": 1.5}]},
              {"id": "4001", "name": "HTTP", "parent": "3001", "kind_name": "HTTP", "tags": [],
               "channels": [{"number": 0, "name": "Load", "value": 231, "display_value": 231}]},
              {"id": "4100", "name": "Disk", "parent": "3100", "kind_name": "Disk", "tags": [],
               "channels": [{"number": 0, "name": "C:", "value": 42, "display_value": 42},
                            {"number": 1, "name": "D:", "value": 77, "display_value": 77}]}]
})";

std::vector<JobId> ids(std::initializer_list<std::int64_t> values) {
    std::vector<JobId> out;
    for (const auto value : values) {
        out.emplace_back(value);
    }
    return out;
}

// A certificate for `application_uri` in the store's own bucket, named by
// its fingerprint, so that no key is made while the test runs.
vantic_sink_opcua::LoadFromStore store_certificate(const ua::testing::TestStore& store,
                                                   const std::string& application_uri) {
    const auto credentials = ua::testing::make_credentials({"Test Server", application_uri});
    const auto location = cm::StoreLocation::directory(store.root());
    auto bucket = cm::create_bucket(cm::own_bucket(location));
    if (!bucket ||
        !cm::add_certificate(*bucket, credentials.certificate, &credentials.private_key)) {
        throw std::runtime_error("could not fill the own bucket");
    }
    const cm::Thumbprint thumbprint = cm::certificate_thumbprint(credentials.certificate);
    return {location, std::vector<std::uint8_t>(thumbprint.begin(), thumbprint.end()), true};
}

// Serves `kSite` from a file with the API double and points `settings` at
// it, its values read every second.
void serve_site(std::optional<FixtureFile>& fixture, std::optional<MevraApiDouble>& api,
                Settings& settings) {
    auto written = FixtureFile::write(kSite);
    ASSERT_TRUE(written) << written.error().text;
    fixture.emplace(std::move(*written));
    auto started = MevraApiDouble::start({.fixture = fixture->path()});
    ASSERT_TRUE(started) << started.error().text;
    api.emplace(std::move(*started));
    auto address = mevra_api::deserialize_address(api->http_url());
    ASSERT_TRUE(address);
    settings.mevra.app_server.api =
        mevra_api::ApiConfig{*address, MevraApiDouble::default_api_key(), false};
    settings.mevra.update_interval = 1;
}

// Unencrypted endpoints, every client accepted.
vantic_sink_opcua::ServerConfig loopback_server_config(const ua::testing::TestStore& store,
                                                       std::uint16_t port) {
    vantic_sink_opcua::ServerConfig config;
    config.port = port;
    config.security.certificate = store_certificate(store, "urn:test:server");
    config.security.policies = {ua::SecurityPolicy::None};
    config.security.modes = {ua::SecurityMode::None};
    config.build_info = {"urn:test:product", "Test Maker", "Test Product", "1.0", "7"};
    config.application_info = {"urn:test:server", "Test Server"};
    return config;
}

// The real parts of a job service on loopback: the API double serving the
// site, a pooled OPC UA server, the registry, a scheduler that starts jobs
// at once and the job manager. The test plays the service's own loop: it
// hands the messages to the service's handlers and takes what the service
// sends itself (and the exporter) from their mailboxes.
class JobServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(serve_site(fixture_, api_, settings_));
        settings_.mevra.app_server.tags = std::vector<std::string>{"t1"};

        server_config_ = loopback_server_config(store_, ua::testing::free_port());
        auto server = runtime_.block_on(vantic_sink_opcua::request_server(pool_, server_config_));
        ASSERT_TRUE(server) << to_string(server.error());
        server_ = *server;

        auto registries = component_registries();
        ASSERT_TRUE(registries);
        auto scheduler = create_scheduler(std::nullopt, runtime_.executor());
        manager_.emplace(
            dvk_actors::ActorBuilder<vantic_core_job::JobManager>(
                vantic_core_job::JobManager(
                    vantic_core_job::JobFactory(std::move(registries->sources),
                                                std::move(registries->sinks)),
                    {std::make_shared<vantic_core_scheduler::NotificationHandle>(scheduler)}))
                .spawn(runtime_.executor()));
    }

    // The components the jobs are built from: the program's API sources and
    // OPC UA sink, without the acknowledgement road, so that every
    // acknowledgement job fails to be built as one with a missing factory does.
    virtual dvk_common::Result<ComponentRegistries, vantic_core_job::RegistryError>
    component_registries() {
        ComponentRegistries registries;
        DVK_TRY(vantic_source_mevra::register_api_sources(registries.sources, cache_));
        DVK_TRY(registries.sinks.register_factory(
            std::make_unique<vantic_sink_opcua::OpcUaSinkFactory>(pool_)));
        return registries;
    }

    void TearDown() override {
        if (api_) {
            (void)api_->release();  // so that no job waits on a held answer
        }
        if (manager_) {
            runtime_.block_on(
                dvk_actors::wait_until_stopped(runtime_.block_on(manager_->shutdown())));
        }
    }

    // A service over the world's parts with the settings as they are now.
    JobService service() {
        auto client = mevra_api::get_client(cache_, settings_.mevra.app_server.api);
        if (!client) {
            throw std::runtime_error("no API client");
        }
        return JobService(JobServiceState{settings_,
                                          job_request_settings(settings_, server_config_), *client,
                                          *manager_, server_, exporter_.handle});
    }

    JobServiceResult check(JobService& service) {
        return runtime_.block_on(service.handle(CheckTags{}, own_.context));
    }

    // Waits for the acknowledgement jobs the service sent itself and hands
    // them to it.
    void add_acknowledge_jobs(JobService& service) {
        auto mail = runtime_.block_on(own_.mailbox.async_receive());
        ASSERT_TRUE(mail);
        auto* sent = dvk_actors::envelope_if<AddAcknowledgeJobs>(*mail);
        ASSERT_NE(sent, nullptr);
        EXPECT_TRUE(runtime_.block_on(service.handle(std::move(sent->message), own_.context)));
    }

    std::vector<JobId> running_jobs() {
        auto running = runtime_.block_on(vantic_core_job::get_all_job_ids(*manager_));
        EXPECT_TRUE(running);
        return running.value_or(std::vector<JobId>{});
    }

    bool node_exists(const ua::NodeId& node) {
        auto lock = server_->lock();
        auto exists = ua::node_exists(lock, node);
        return exists && *exists;
    }

    // The export the last check sent, or nothing.
    std::optional<ExportNodes> sent_export() {
        auto mail = exporter_.mailbox.try_receive();
        if (!mail) {
            return std::nullopt;
        }
        auto* sent = dvk_actors::envelope_if<ExportNodes>(*mail);
        if (sent == nullptr) {
            ADD_FAILURE() << "the exporter got another message";
            return std::nullopt;
        }
        return std::move(sent->message);
    }

    // The site with each text replaced, in order, served from now on.
    void rewrite_site(const std::vector<std::pair<std::string, std::string>>& replacements) {
        std::string json(kSite);
        for (const auto& [from, to] : replacements) {
            for (auto at = json.find(from); at != std::string::npos; at = json.find(from, at)) {
                json.replace(at, from.size(), to);
                at += to.size();
            }
        }
        std::ofstream(fixture_->path()) << json;
        ASSERT_TRUE(api_->reset());
    }

    std::vector<dvk_tracing::CapturedEvent> events(std::string_view message) const {
        return capture_->find(message);
    }

    // The job of every DEBUG "Created", in order.
    std::vector<std::string> created() const {
        std::vector<std::string> jobs;
        for (const auto& event : events("Created")) {
            jobs.push_back(event.fields.at("job"));
        }
        return jobs;
    }

    dvk_tracing::ScopedCapture capture_;
    dvk_runtime::Runtime runtime_{2};
    std::optional<FixtureFile> fixture_;
    std::optional<MevraApiDouble> api_;
    ua::testing::TestStore store_;
    Settings settings_ = Settings::default_value();
    vantic_sink_opcua::ServerConfig server_config_;
    vantic_sink_opcua::ServerPoolHandle pool_ =
        vantic_sink_opcua::spawn_server_pool(runtime_.executor());
    vantic_sink_opcua::SharedServer server_;
    // Long enough that a request held by the double outlives the test's
    // steps; the double answers it when the test ends.
    mevra_api::SharedClientCache cache_{std::chrono::seconds(120)};
    std::optional<dvk_actors::Handle<vantic_core_job::JobManager>> manager_;
    // The mailboxes of the service itself and of the exporter, read by the test.
    dvk_actors::Channels<JobService> own_ =
        dvk_actors::ActorOptions<JobService>{new_job_service_id(), {}, 10}.into_channels(
            runtime_.executor());
    dvk_actors::Channels<FileExporter> exporter_ =
        dvk_actors::ActorOptions<FileExporter>{"FileExporter", {}, 10}.into_channels(
            runtime_.executor());
};

TEST_F(JobServiceTest, FirstCheckWritesTheNodesAndCreatesTheJobsASecondChangesNothing) {
    JobService jobs = service();
    ASSERT_TRUE(check(jobs));

    // The tagged group and device, and with inheritance everything below them.
    EXPECT_EQ(running_jobs(), ids({2000, 3000, 3001, 4000, 4001}));
    for (const std::uint32_t id : {1U, 2000U, 3000U, 3001U, 4000U, 4001U}) {
        SCOPED_TRACE(id);
        EXPECT_TRUE(node_exists(ua::node_id_numeric(1, id)));
    }
    EXPECT_FALSE(node_exists(ua::node_id_numeric(1, 3100)));

    const auto requested = events("requested objects for");
    ASSERT_EQ(requested.size(), 1U);
    EXPECT_EQ(requested[0].level, dvk_tracing::Level::Info);
    EXPECT_EQ(requested[0].target, "mevra_opcua_server::job_service");
    EXPECT_EQ(requested[0].fields.at("tag"), "t1");
    EXPECT_EQ(requested[0].fields.at("export_stats"), "Sensors: 1/3, Devices: 1/3, Groups: 1/1");
    const auto updated = events("updated job requests:");
    ASSERT_EQ(updated.size(), 1U);
    EXPECT_EQ(updated[0].fields.at("job_request_count"), "7");  // two of them acknowledgements
    EXPECT_EQ(updated[0].fields.at("delete_count"), "0");
    EXPECT_EQ(updated[0].fields.at("create_count"), "5");
    EXPECT_EQ(capture_->count("Created"), 5U);

    // The export: every node in pre-order, each sensor followed by its channels.
    auto exported = sent_export();
    ASSERT_TRUE(exported);
    std::vector<std::string> rows;
    for (const auto& record : exported->records) {
        rows.push_back(record.name + "|" + ua::to_string(record.node_id) + "|" +
                       record.parent_name);
    }
    EXPECT_EQ(
        rows,
        (std::vector<std::string>{
            "Root|ns=1;s=root|", "Local Probe|ns=1;i=1|Root", "Site|ns=1;i=2000|Local Probe",
            "switch|ns=1;i=3000|Site", "Ping|ns=1;i=4000|switch", "Time|ns=1;s=4000.0|Ping",
            "router|ns=1;i=3001|Site", "HTTP|ns=1;i=4001|router", "Load|ns=1;s=4001.0|HTTP"}));

    // One update interval later: the acknowledgement jobs. Their alarm source
    // is not registered yet, so each creation fails on its own and is logged.
    add_acknowledge_jobs(jobs);
    const auto failed = events("Creation failed");
    ASSERT_EQ(failed.size(), 2U);
    EXPECT_EQ(failed[0].fields.at("job"), "Job#10000004000");
    EXPECT_EQ(failed[1].fields.at("job"), "Job#10000004001");
    EXPECT_EQ(failed[0].level, dvk_tracing::Level::Error);
    // The line says why, down to the last cause.
    EXPECT_EQ(failed[0].fields.at("error"),
              "Failed to create Job; Could not build source; Factory for `opcua_alarm_source` not "
              "found");
    EXPECT_EQ(capture_->count("Added acknowledge jobs:"), 0U);

    // Unchanged data: nothing logged at INFO, nothing exported, no job
    // touched; the acknowledgement jobs that are still missing come again.
    ASSERT_TRUE(api_->clear_requests());
    ASSERT_TRUE(check(jobs));
    EXPECT_EQ(capture_->count("requested objects for"), 1U);
    EXPECT_EQ(capture_->count("updated job requests:"), 1U);
    EXPECT_FALSE(sent_export());
    EXPECT_EQ(running_jobs(), ids({2000, 3000, 3001, 4000, 4001}));
    add_acknowledge_jobs(jobs);
    EXPECT_EQ(capture_->count("Creation failed"), 4U);
}

// Objects whose templates give one node id keep them until the site or the
// templates change: an unchanged site is warned about at its first check.
TEST_F(JobServiceTest, ObjectsSharingANodeIdAreWarnedAboutOnceWhileTheyDo) {
    settings_.opcua.node_id.text = "%TYPE";
    JobService jobs = service();
    ASSERT_TRUE(check(jobs));
    const std::string_view warning =
        "Two objects get the same node id, only the first one gets a node";
    const std::size_t first = capture_->count(warning);
    EXPECT_GT(first, 0U);
    ASSERT_TRUE(check(jobs));
    ASSERT_TRUE(check(jobs));
    EXPECT_EQ(capture_->count(warning), first);
}

TEST_F(JobServiceTest, ChangedTagsDeleteTheJobsNoLongerWantedAndCreateTheNewOnes) {
    JobService jobs = service();
    ASSERT_TRUE(check(jobs));
    ASSERT_TRUE(sent_export());

    // t1 moves from the site to the spare device.
    rewrite_site({{R"(["t1"])", "[]"}, {R"(["t2"])", R"(["t1"])"}});
    ASSERT_TRUE(check(jobs));

    // The deleted jobs are listed until they have stopped: the creations are
    // what the check has certainly done.
    EXPECT_EQ(created(), (std::vector<std::string>{"Job#2000", "Job#3000", "Job#3001", "Job#4000",
                                                   "Job#4001", "Job#3100", "Job#4100"}));
    const auto updated = events("updated job requests:");
    ASSERT_EQ(updated.size(), 2U);
    EXPECT_EQ(updated[1].fields.at("job_request_count"), "3");
    EXPECT_EQ(updated[1].fields.at("delete_count"), "5");
    EXPECT_EQ(updated[1].fields.at("create_count"), "2");
    std::vector<std::string> deleted;
    for (const auto& event : events("Deleted")) {
        deleted.push_back(event.fields.at("job"));
    }
    EXPECT_EQ(deleted, (std::vector<std::string>{"Job#2000", "Job#3000", "Job#3001", "Job#4000",
                                                 "Job#4001"}));
    const auto requested = events("requested objects for");
    ASSERT_EQ(requested.size(), 2U);
    EXPECT_EQ(requested[1].fields.at("export_stats"), "Sensors: 0/1, Devices: 1/1, Groups: 0/0");
    // The old folders stay; the new ones are added.
    EXPECT_TRUE(node_exists(ua::node_id_numeric(1, 3000)));
    EXPECT_TRUE(node_exists(ua::node_id_numeric(1, 4100)));
    auto exported = sent_export();
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->records.size(), 6U);  // root, probe, device, sensor, two channels
}

TEST_F(JobServiceTest, RefusedDeletionStopsNeitherTheOtherDeletionsNorTheCreations) {
    // Device 3000's next acquisition stays open, so its job, once asked to
    // stop, is still listed while it waits for it: a second deletion is
    // refused.
    JobService first = service();
    ASSERT_TRUE(check(first));
    ASSERT_TRUE(api_->add_rule({.path = "/api/v2/devices/3000", .hold = true}));
    ASSERT_TRUE(api_->wait_for_held(1));
    ASSERT_TRUE(runtime_.block_on(vantic_core_job::delete_job(*manager_, JobId(3000))));

    settings_.mevra.app_server.tags = std::vector<std::string>{"t2"};
    JobService second = service();
    const auto result = check(second);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ApplicationError::Kind::General);
    EXPECT_EQ(to_string(result.error()), "Deleting unwanted jobs failed");
    EXPECT_EQ(result.error().cause().text(),
              "Failed to delete 1 job: Job#3000 (" +
                  to_string(vantic_core_job::JobManagerError::double_delete(JobId(3000))) + ")");

    // Every other unwanted job is gone, every new one created and exported.
    const auto updated = events("updated job requests:");
    ASSERT_EQ(updated.size(), 2U);
    EXPECT_EQ(updated[1].fields.at("delete_count"), "4");
    EXPECT_EQ(updated[1].fields.at("create_count"), "2");
    const auto running = running_jobs();
    for (const std::int64_t id : {3000, 3100, 4100}) {
        SCOPED_TRACE(id);
        EXPECT_NE(std::find(running.begin(), running.end(), JobId(id)), running.end());
    }
    const auto made = created();
    EXPECT_EQ(std::vector<std::string>(made.end() - 2, made.end()),
              (std::vector<std::string>{"Job#3100", "Job#4100"}));
    EXPECT_TRUE(sent_export());
    EXPECT_TRUE(sent_export());
}

TEST_F(JobServiceTest, ExporterThatTakesNothingEndsTheCheckAfterTheJobsAreMade) {
    exporter_.mailbox.close();
    JobService jobs = service();
    const auto result = check(jobs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ApplicationError::Kind::CommunicationFailure);
    EXPECT_EQ(to_string(result.error()), to_string(dvk_actors::ActorError::failed_to_send()));
    EXPECT_EQ(running_jobs(), ids({2000, 3000, 3001, 4000, 4001}));
    EXPECT_EQ(capture_->count("updated job requests:"), 0U);
}

TEST_F(JobServiceTest, WithoutInheritanceOnlyTheTaggedObjectsAreRead) {
    settings_.mevra.disable_tag_inheritance = true;
    JobService jobs = service();
    ASSERT_TRUE(check(jobs));
    EXPECT_EQ(running_jobs(), ids({2000, 3000, 4000}));
    const auto requested = events("requested objects for");
    ASSERT_EQ(requested.size(), 1U);
    EXPECT_EQ(requested[0].fields.at("export_stats"), "Sensors: 1/1, Devices: 1/1, Groups: 1/1");
    auto log = api_->requests();
    ASSERT_TRUE(log);
    for (const auto& request : *log) {
        EXPECT_EQ(request.query.find("descendants"), std::string::npos) << request.url;
    }
}

TEST_F(JobServiceTest, FailingApiEndsTheCheckBeforeAnyJobIsTouched) {
    JobService jobs = service();
    ASSERT_TRUE(check(jobs));
    ASSERT_TRUE(sent_export());
    settings_.mevra.app_server.tags = std::vector<std::string>{"t2", "t1"};
    JobService two_tags = service();
    ASSERT_TRUE(api_->add_rule({.path = "/api/v2/experimental/sensors", .status = 500}));
    const auto result = check(two_tags);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ApplicationError::Kind::MevraApi);
    EXPECT_EQ(running_jobs(), ids({2000, 3000, 3001, 4000, 4001}));
    EXPECT_FALSE(sent_export());
    EXPECT_EQ(capture_->count("Deleted"), 0U);
}

// Passes every event on to a capture and, at the first event with
// `message`, calls `hook` on the thread that logs it, before the code that
// logged it goes on. Installed for its scope.
class EventHook final : public dvk_tracing::Subscriber {
  public:
    EventHook(dvk_tracing::CaptureSubscriber& capture, std::string message,
              std::function<void()> hook)
        : capture_(capture), message_(std::move(message)), hook_(std::move(hook)) {}

    [[nodiscard]] dvk_tracing::LevelFilter max_level() const noexcept override {
        return capture_.max_level();
    }
    [[nodiscard]] bool enabled(dvk_tracing::Level level,
                               std::string_view target) const noexcept override {
        return capture_.enabled(level, target);
    }
    void on_event(const dvk_tracing::Event& event) override {
        capture_.on_event(event);
        if (event.message == message_ && !fired_.exchange(true)) {
            hook_();
        }
    }

  private:
    dvk_tracing::CaptureSubscriber& capture_;
    std::string message_;
    std::function<void()> hook_;
    std::atomic<bool> fired_{false};
};

class ScopedEventHook {
  public:
    ScopedEventHook(dvk_tracing::CaptureSubscriber& capture, std::string message,
                    std::function<void()> hook)
        : previous_(dvk_tracing::subscriber()) {
        dvk_tracing::set_subscriber(
            std::make_shared<EventHook>(capture, std::move(message), std::move(hook)));
    }
    ScopedEventHook(const ScopedEventHook&) = delete;
    ScopedEventHook& operator=(const ScopedEventHook&) = delete;
    ScopedEventHook(ScopedEventHook&&) = delete;
    ScopedEventHook& operator=(ScopedEventHook&&) = delete;
    ~ScopedEventHook() { dvk_tracing::set_subscriber(previous_); }

  private:
    std::shared_ptr<dvk_tracing::Subscriber> previous_;
};

TEST_F(JobServiceTest, AStopAskedForDuringTheCreationsEndsThemAndTheServiceStops) {
    const auto running = dvk_actors::ActorBuilder<JobService>(service()).spawn(runtime_.executor());
    // Asked for as the first job is reported, on the service's own thread:
    // the check sees it before the next creation.
    const ScopedEventHook stop_at_first(*capture_, "Created",
                                        [&running] { (void)running.shutdown(); });
    ASSERT_TRUE(runtime_.block_on(running.send(CheckTags{})));
    const auto updated =
        capture_->wait_for_message("updated job requests:", std::chrono::seconds(60));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->fields.at("job_request_count"), "7");
    EXPECT_EQ(updated->fields.at("create_count"), "1");
    EXPECT_EQ(created(), (std::vector<std::string>{"Job#2000"}));
    EXPECT_EQ(running_jobs(), ids({2000}));

    runtime_.block_on(dvk_actors::wait_until_stopped(runtime_.block_on(running.shutdown())));
    EXPECT_EQ(running.state(), dvk_actors::ActorState::Stopped);
    EXPECT_TRUE(sent_export());
    for (const auto& event : capture_->events()) {
        EXPECT_NE(event.level, dvk_tracing::Level::Error) << event.message;
    }
}

// Stand-ins for the alarm source and the acknowledgement sink join, so that
// acknowledgement jobs can be created.
class AcknowledgingJobServiceTest : public JobServiceTest {
  protected:
    dvk_common::Result<ComponentRegistries, vantic_core_job::RegistryError> component_registries()
        override {
        DVK_TRY_ASSIGN(auto registries, JobServiceTest::component_registries());
        DVK_TRY(registries.sources.register_factory(
            std::make_unique<vantic_core_job::testing::TestSourceFactory>(
                "opcua_alarm_source",
                std::make_shared<vantic_core_job::testing::SourceControl>())));
        DVK_TRY(registries.sinks.register_factory(
            std::make_unique<vantic_core_job::testing::TestSinkFactory>(
                "mevra_api_ack_sink", std::make_shared<vantic_core_job::testing::SinkControl>())));
        return registries;
    }
};

TEST_F(AcknowledgingJobServiceTest, AcknowledgementJobsFollowTheirSensorsInAndOut) {
    JobService jobs = service();
    ASSERT_TRUE(check(jobs));
    // A second check before the first one's acknowledgement jobs are made
    // hands them over again; the later hand-over finds them running.
    ASSERT_TRUE(check(jobs));
    add_acknowledge_jobs(jobs);
    add_acknowledge_jobs(jobs);
    const auto added = events("Added acknowledge jobs:");
    ASSERT_EQ(added.size(), 1U);
    EXPECT_EQ(added[0].level, dvk_tracing::Level::Info);
    EXPECT_EQ(added[0].fields.at("ack_job_count"), "2");
    EXPECT_EQ(running_jobs(), ids({2000, 3000, 3001, 4000, 4001, 10'000'004'000, 10'000'004'001}));
    // The scheduler refuses jobs without an interval: one ERROR per
    // acknowledgement job, and the job runs all the same.
    const auto refused = events("Failed to notify scheduler about job creation");
    ASSERT_EQ(refused.size(), 2U);
    EXPECT_EQ(refused[0].level, dvk_tracing::Level::Error);
    EXPECT_EQ(capture_->count("Creation failed"), 0U);

    // Running acknowledgement jobs are not asked for again; a sensor that
    // loses its tag loses both its jobs.
    rewrite_site({{R"("tags": ["t1"],
               "channels": [{"number": 0, "name": "Time")",
                   R"("tags": [],
               "channels": [{"number": 0, "name": "Time")"},
                  {R"({"id": "3000", "name": "switch", "parent": "2000", "tags": ["t1"]})",
                   R"({"id": "3000", "name": "switch", "parent": "2000", "tags": []})"},
                  {R"({"id": "2000", "name": "Site", "parent": "1", "tags": ["t1"]})",
                   R"({"id": "2000", "name": "Site", "parent": "1", "tags": []})"},
                  {R"({"id": "3001", "name": "router", "parent": "2000", "tags": []})",
                   R"({"id": "3001", "name": "router", "parent": "2000", "tags": ["t1"]})"}});
    ASSERT_TRUE(check(jobs));
    std::vector<std::string> deleted;
    for (const auto& event : events("Deleted")) {
        deleted.push_back(event.fields.at("job"));
    }
    EXPECT_EQ(deleted,
              (std::vector<std::string>{"Job#2000", "Job#3000", "Job#4000", "Job#10000004000"}));
    const auto updated = events("updated job requests:");
    ASSERT_EQ(updated.size(), 2U);
    EXPECT_EQ(updated[1].fields.at("job_request_count"), "3");  // 3001, 4001 and its ack job
    EXPECT_EQ(updated[1].fields.at("delete_count"), "4");
    EXPECT_EQ(updated[1].fields.at("create_count"), "0");
}

// The service as the start-up starts it: from the settings, on a pool that
// builds the program's server from their `opcua` section.
class StartedJobServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(serve_site(fixture_, api_, settings_));
        settings_.mevra.app_server.tags = std::nullopt;
        settings_.mevra.tag_check_interval = 3600;  // the first check alone, at once
        // A store certificate named by its fingerprint: no key is made.
        const auto certificate = store_certificate(store_, std::string(kApplicationUri));
        settings_.opcua.port = ua::testing::free_port();
        settings_.opcua.certificate = {certificate.path, certificate.fingerprint, true};
    }

    dvk_common::Result<dvk_actors::Handle<JobService>, ApplicationError> start() {
        return runtime_.block_on(start_job_service(
            settings_, pool_,
            vantic_source_opcua::testing::spawn_idle_client_pool(runtime_.executor()), cache_,
            std::nullopt, runtime_.executor()));
    }

    // The program's server, as every user of the description gets it.
    vantic_sink_opcua::SharedServer program_server() {
        auto description = application_description(settings_.opcua);
        EXPECT_TRUE(description);
        auto server = runtime_.block_on(vantic_sink_opcua::request_server(pool_, *description));
        EXPECT_TRUE(server);
        return server.value_or(nullptr);
    }

    bool has_tag_summary_folder() {
        auto server = program_server();
        if (!server) {
            return false;
        }
        auto lock = server->lock();
        auto exists = ua::node_exists(lock, *tag_summary_folder_id());
        return exists && *exists;
    }

    void stop(const dvk_actors::Handle<JobService>& service) {
        runtime_.block_on(dvk_actors::wait_until_stopped(runtime_.block_on(service.shutdown())));
    }

    std::size_t tag_check_announcements() const {
        std::size_t count = 0;
        for (const auto& event : capture_->events()) {
            count += event.message.starts_with("Create jobs for") ? 1 : 0;
        }
        return count;
    }

    dvk_tracing::ScopedCapture capture_;
    dvk_runtime::Runtime runtime_{2};
    std::optional<FixtureFile> fixture_;
    std::optional<MevraApiDouble> api_;
    ua::testing::TestStore store_;
    Settings settings_ = Settings::default_value();
    vantic_sink_opcua::ServerPoolHandle pool_ =
        vantic_sink_opcua::spawn_server_pool(runtime_.executor());
    mevra_api::SharedClientCache cache_;
};

TEST_F(StartedJobServiceTest, WithTagsTheSummariesAreMadeAndTheFirstCheckRunsAtOnce) {
    settings_.mevra.app_server.tags = std::vector<std::string>{"t1", "t2"};
    auto service = start();
    ASSERT_TRUE(service) << dvk_common::error_chain_text(service.error());
    EXPECT_EQ(service->id().name().rfind("JobService", 0), 0U);

    // Nobody but the periodic sender asks for this check.
    const auto updated =
        capture_->wait_for_message("updated job requests:", std::chrono::seconds(60));
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->fields.at("create_count"), "7");  // the site and the spare device
    EXPECT_EQ(updated->fields.at("delete_count"), "0");  // the summaries are never deleted
    EXPECT_EQ(capture_->count("Deleted"), 0U);
    for (const auto* message : {"Create sensor summary job", "Create tag status summary jobs",
                                R"(Create jobs for ["t1", "t2"] tags)"}) {
        SCOPED_TRACE(message);
        const auto events = capture_->find(message);
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].level, dvk_tracing::Level::Info);
        EXPECT_EQ(events[0].target, "mevra_opcua_server::job_service");
    }
    EXPECT_EQ(capture_->count("failed to create sensor summary"), 0U);
    EXPECT_EQ(capture_->count("failed to create tag summary jobs"), 0U);
    EXPECT_TRUE(has_tag_summary_folder());

    stop(*service);
    const auto stopped = capture_->find("Shutdown JobService");
    ASSERT_EQ(stopped.size(), 1U);
    EXPECT_EQ(stopped[0].level, dvk_tracing::Level::Trace);
    EXPECT_EQ(stopped[0].target, "mevra_opcua_server::job_service::__generated_for_job_service");
}

TEST_F(StartedJobServiceTest, WithoutTagsTheSummariesAreMadeAndNoTagCheckIsStarted) {
    auto service = start();
    ASSERT_TRUE(service) << dvk_common::error_chain_text(service.error());
    EXPECT_EQ(capture_->count("Create sensor summary job"), 1U);
    EXPECT_EQ(capture_->count("Create tag status summary jobs"), 1U);
    EXPECT_EQ(tag_check_announcements(), 0U);
    EXPECT_TRUE(has_tag_summary_folder());
    // No check has written the tree's root folder.
    auto server = program_server();
    ASSERT_TRUE(server);
    auto lock = server->lock();
    EXPECT_FALSE(*ua::node_exists(lock, *ua::node_id_string(1, "root")));
}

TEST_F(StartedJobServiceTest, RefusedServerEndsTheStartBeforeAnyJob) {
    settings_.mevra.app_server.tags = std::vector<std::string>{"t1"};
    // Another configuration holds the port already.
    ua::testing::TestStore other;
    auto taken = runtime_.block_on(vantic_sink_opcua::request_server(
        pool_, loopback_server_config(other, settings_.opcua.port)));
    ASSERT_TRUE(taken) << to_string(taken.error());
    auto service = start();
    ASSERT_FALSE(service);
    EXPECT_EQ(service.error().kind(), ApplicationError::Kind::ServerPoolError);
    EXPECT_EQ(capture_->count("Create sensor summary job"), 0U);
    EXPECT_EQ(tag_check_announcements(), 0U);
}

TEST(JobServiceTexts, StatsDeletionsAndDescendantsFilter) {
    EXPECT_EQ(to_string(ExportStats{3, 1, 2, 1, 5, 4}), "Sensors: 1/3, Devices: 4/5, Groups: 1/2");
    EXPECT_EQ(to_string(JobDeletionError(
                  {{JobId(7), vantic_core_job::JobManagerError::double_delete(JobId(7))},
                   {JobId(9), vantic_core_job::JobManagerError::job_not_available(JobId(9))}})),
              "Failed to delete 2 jobs: Job#7 (" +
                  to_string(vantic_core_job::JobManagerError::double_delete(JobId(7))) +
                  "), Job#9 (" +
                  to_string(vantic_core_job::JobManagerError::job_not_available(JobId(9))) + ")");

    const auto record = [](std::string id, mevra_api::ObjectKind kind) {
        mevra_api::ObjectOverview object;
        object.id = id;
        object.reference = {std::move(id), kind, "name", ""};
        return object;
    };
    using mevra_api::ObjectKind;
    struct Row {
        std::vector<mevra_api::ObjectOverview> objects;
        std::optional<std::string> filter;
    };
    const std::vector<Row> rows = {
        {{}, std::nullopt},
        {{record("4000", ObjectKind::Sensor)}, std::nullopt},
        {{record("2000", ObjectKind::Group), record("4000", ObjectKind::Sensor),
          record("3000", ObjectKind::Device), record("1", ObjectKind::Probe)},
         R"(descendants id in ["2000", "3000", "1"])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.filter.value_or("none"));
        EXPECT_EQ(descendants_filter(row.objects).value_or("refused"), row.filter);
    }
    const auto refused = descendants_filter({record(R"(2"0)", ObjectKind::Group)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), mevra_api::ApiError::Kind::InvalidRequestFilter);
    EXPECT_EQ(new_job_service_id().rfind("JobService", 0), 0U);
}

}  // namespace
}  // namespace mevra_opcua_server
