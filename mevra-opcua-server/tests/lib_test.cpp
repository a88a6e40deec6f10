// The start-up sequence in the test's own process: against the API test
// double and a real loopback server, the diagnostics read with node-opcua's
// client.

#include "mevra_opcua_server/lib.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_tracing/capture.hpp"
#include "mevra_api/config.hpp"
#include "mevra_api_double/mevra_api_double.hpp"
#include "mevra_opcua_server/app.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "peer_client.hpp"
#include "program_helpers.hpp"

namespace mevra_opcua_server {
namespace {

namespace fs = std::filesystem;
using mevra_api_double::MevraApiDouble;
using opcua_binding::testing::free_port;
using StartDir = dvk_certificate_manager::test_certs::TempDir;

constexpr std::string_view kErrorsNodeId = "ns=1;s=MevraOpcUaServerDiagnostics/Errors";

Settings settings_for(const std::string& api_url) {
    Settings settings = Settings::default_value();
    settings.opcua.port = free_port();
    settings.opcua.enable_unencrypted_endpoint = true;
    settings.mevra.app_server.api.address = *mevra_api::deserialize_address(api_url);
    settings.mevra.app_server.api.api_key = MevraApiDouble::default_api_key();
    settings.mevra.app_server.tags.reset();
    settings.export_ = FileExportSettings{};
    return settings;
}

std::vector<std::string> errors_shown(testing::PeerClient& client) {
    const auto read = client.read(kErrorsNodeId);
    std::vector<std::string> texts;
    if (!read.contains("value") || !read["value"].is_array()) {
        ADD_FAILURE() << read.dump();
        return texts;
    }
    for (const auto& text : read["value"]) {
        texts.push_back(text.get<std::string>());
    }
    return texts;
}

TEST(StartupSequence, StepsThatFailWithoutEndingTheStartAreShownInErrors) {
    auto api = MevraApiDouble::start();
    ASSERT_TRUE(api) << api.error().text;
    const StartDir dir;
    struct Case {
        std::string name;
        bool api_reachable;
        std::optional<fs::path> export_path;
        std::vector<std::string> prefixes;  // of the entries, in order
    };
    const std::vector<Case> cases{
        {"all steps succeed", true, std::nullopt, {}},
        {"export into a folder that is missing",
         true,
         dir.path() / "missing" / "export.csv",
         {"Starting file export failed: Failed to write CSV file"}},
        {"monitoring server unreachable",
         false,
         dir.path() / "export.csv",
         {"Initial connection check failed: "}},
    };
    // One peer for every case: its start costs more than a case's run.
    testing::PeerClient client(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const dvk_tracing::ScopedCapture capture;
        Settings settings = settings_for(
            c.api_reachable ? api->http_url() : "http://127.0.0.1:" + std::to_string(free_port()));
        if (c.export_path) {
            settings.export_ = FileExportSettings{*c.export_path, true};
        }
        const auto port = settings.opcua.port;
        dvk_runtime::Runtime runtime(2);
        auto started = runtime.block_on(start_application(settings, runtime.executor()));
        ASSERT_TRUE(started) << started.error().text();

        ASSERT_TRUE(client.connect(port, [] { return true; }));
        const auto errors = errors_shown(client);
        ASSERT_EQ(errors.size(), c.prefixes.size()) << ::testing::PrintToString(errors);
        for (std::size_t i = 0; i < errors.size(); ++i) {
            EXPECT_EQ(errors[i].rfind(c.prefixes[i], 0), 0U) << errors[i];
        }
        // One ERROR per entry, the step's context in `error_description`.
        std::size_t logged = 0;
        for (const auto& event : capture->events()) {
            if (event.fields.contains("error_description")) {
                ++logged;
                EXPECT_EQ(event.level, dvk_tracing::Level::Error);
            }
        }
        EXPECT_EQ(logged, c.prefixes.size());

        // The stop that both the shutdown and a failed start use: each
        // service has stopped when it returns, its periodic checks with it.
        runtime.block_on(stop_services(*started));
        EXPECT_EQ(started->app_server_service.state(), dvk_actors::ActorState::Stopped);
        EXPECT_EQ(started->client_pool.state(), dvk_actors::ActorState::Stopped);
    }
}

TEST(StartupSequence, StepsTheProgramCannotRunWithoutEndTheStartWithTheirError) {
    auto api = MevraApiDouble::start();
    ASSERT_TRUE(api) << api.error().text;
    const StartDir dir;
    // A file where the certificate store's own bucket belongs.
    const fs::path store = dir.path() / "pki";
    fs::create_directories(store);
    std::ofstream(store / "own") << "not a folder";
    Settings bad_store = settings_for(api->http_url());
    bad_store.opcua.certificate.store_path =
        dvk_certificate_manager::StoreLocation::directory(store);
    // The status server cannot take a port that another server holds.
    Settings taken_port = settings_for(api->http_url());
    dvk_runtime::Runtime holder_runtime(1);
    auto holder = holder_runtime.block_on(
        create_status_server(settings_for(api->http_url()), holder_runtime.executor()));
    ASSERT_TRUE(holder) << holder.error().text();
    taken_port.opcua.port = holder->server_config.port;

    for (const auto& [name, settings] :
         {std::pair{"certificate store", bad_store}, std::pair{"status server", taken_port}}) {
        SCOPED_TRACE(name);
        dvk_runtime::Runtime runtime(2);
        auto started = runtime.block_on(start_application(settings, runtime.executor()));
        ASSERT_FALSE(started);
        EXPECT_FALSE(started.error().text().empty());
        // Nothing asked the Mevra server: the start ended before its check.
        auto requests = api->requests();
        ASSERT_TRUE(requests);
        EXPECT_TRUE(requests->empty());
    }
}

TEST(StartupSequence, AJobServiceThatCannotStartIsShownInErrorsAndChecksNoTags) {
    auto api = MevraApiDouble::start();
    ASSERT_TRUE(api) << api.error().text;
    const StartDir dir;
    const dvk_tracing::ScopedCapture capture;
    Settings settings = settings_for(api->http_url());
    settings.mevra.app_server.tags = std::vector<std::string>{"t1"};
    const auto port = settings.opcua.port;
    dvk_runtime::Runtime runtime(2);
    // The job service asks the start's pool for the port's server with another
    // description than the status server's, and the pool refuses it.
    auto started = runtime.block_on(start_application(
        settings, runtime.executor(),
        [](Settings changed, vantic_sink_opcua::ServerPoolHandle pool,
           dvk_actors::Handle<vantic_source_opcua::ClientPool> clients,
           mevra_api::SharedClientCache cache,
           std::optional<dvk_actors::Handle<FileExporter>> exporter,
           dvk_runtime::Executor executor) {
            changed.opcua.enable_unencrypted_endpoint = !changed.opcua.enable_unencrypted_endpoint;
            return start_job_service(std::move(changed), std::move(pool), std::move(clients),
                                     std::move(cache), std::move(exporter), std::move(executor));
        }));
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_FALSE(started->job_service);

    testing::PeerClient client(dir.path());
    ASSERT_TRUE(client.connect(port, [] { return true; }));
    const auto errors = errors_shown(client);
    ASSERT_EQ(errors.size(), 1U) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind("Starting job service failed: ", 0), 0U) << errors[0];
    // Neither the summaries nor a tag check: nothing has read the tagged objects.
    EXPECT_EQ(capture->count("Create sensor summary job"), 0U);
    EXPECT_EQ(capture->count(R"(Create jobs for ["t1"] tags)"), 0U);
    EXPECT_EQ(testing::requests_to(*api, "/api/v2/experimental/objects"), 0U);

    runtime.block_on(shutdown_application(std::move(*started)));
    EXPECT_EQ(capture->count("Cancelled all jobs"), 1U);
}

TEST(StartupSequence, TheShutdownStopsTheJobServiceBeforeTheConnectionService) {
    auto api = MevraApiDouble::start();
    ASSERT_TRUE(api) << api.error().text;
    const dvk_tracing::ScopedCapture capture;
    dvk_runtime::Runtime runtime(2);
    auto started =
        runtime.block_on(start_application(settings_for(api->http_url()), runtime.executor()));
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_TRUE(started->job_service);

    runtime.block_on(shutdown_application(std::move(*started)));
    // Each service logs its last line as it stops, and the next stop is
    // asked for only after it.
    const std::vector<std::string> steps{"Shutting down mevra-opcua-server v2.0.0",
                                         "Shutdown JobService", "Shutdown AppServerService",
                                         "Cancelled all jobs"};
    std::vector<std::string> seen;
    for (const auto& event : capture->events()) {
        if (std::find(steps.begin(), steps.end(), event.message) != steps.end()) {
            seen.push_back(event.message);
        }
    }
    EXPECT_EQ(seen, steps);
}

TEST(StartupSequence, AReleasedStatusServerHasLetGoOfItsPort) {
    const Settings settings = settings_for("http://127.0.0.1:" + std::to_string(free_port()));
    dvk_runtime::Runtime runtime(2);
    auto first = runtime.block_on(create_status_server(settings, runtime.executor()));
    ASSERT_TRUE(first) << first.error().text();
    // What a start that fails after its status server does; dropping the
    // handles alone leaves the server on its port for a while.
    runtime.block_on(release_status_server(std::move(*first)));
    EXPECT_TRUE(testing::port_is_free(settings.opcua.port));
    // Error mode's server takes the same port at once.
    auto second = runtime.block_on(create_status_server(settings, runtime.executor()));
    EXPECT_TRUE(second) << second.error().text();
}

}  // namespace
}  // namespace mevra_opcua_server
