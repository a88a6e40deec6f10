/*
 * Builds the component registries with register_factories and checks them from the outside: which
 * type names the source and the sink registry know, that a name already taken is refused, and that
 * the text from ack_sink_config_yaml builds a sink that runs and can be stopped. Each test makes
 * its own runtime, client cache and pools, and waits for the asynchronous builds with block_on.
 */
#include "mevra_opcua_server/factory_registry.hpp"

#include <gtest/gtest.h>

#include "dvk_actors.hpp"
#include "dvk_runtime/runtime.hpp"
#include "mevra_opcua_server/component_configs.hpp"
#include "vantic_sink_mevra/config.hpp"
#include "vantic_sink_opcua/server_pool.hpp"
#include "vantic_source_mevra/sources.hpp"
#include "vantic_source_opcua/testing.hpp"

namespace mevra_opcua_server {
namespace {

using vantic_core_job::RegistryError;

vantic_core_job::FqComponentId component_id() {
    return {vantic_core_job::JobId(1), *vantic_core_job::ComponentId::create("component")};
}

// A client pool without hooks of consequence: no test here gets a client.
dvk_actors::Handle<vantic_source_opcua::ClientPool> client_pool(dvk_runtime::Runtime& runtime) {
    return vantic_source_opcua::testing::spawn_idle_client_pool(runtime.executor());
}

// Every component type the program has.
TEST(FactoryRegistry, RegistersEveryComponentTypeUnderItsOwnName) {
    // Declared before the registries so that it is destroyed after them: the pools handed to the
    // factories run on its executor.
    dvk_runtime::Runtime runtime(1);
    const mevra_api::SharedClientCache cache;
    auto registries = register_factories(vantic_sink_opcua::spawn_server_pool(runtime.executor()),
                                         cache, client_pool(runtime));
    ASSERT_TRUE(registries);
    // A configuration no factory accepts: a registered type fails in its
    // factory, an unknown one is not found.
    const auto outcome = [&](const auto& registry, const std::string& type) {
        // The text opens a YAML flow sequence and does not close it, so the build fails for a
        // known type as well as an unknown one; the kind of the error is what tells the two apart.
        auto built = runtime.block_on(registry.build(type, "[not a mapping", component_id()));
        EXPECT_FALSE(built) << type;
        return built ? RegistryError::Kind::FactoryFailed : built.error().kind();
    };
    for (const std::string type : {"tag_status_summary", "sensor_overview", "device_overview",
                                   "group_overview", "opcua_alarm_source"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(outcome(registries->sources, type), RegistryError::Kind::FactoryFailed);
        // Sources and sinks are separate registries, so a factory registered on the wrong side
        // shows up here.
        EXPECT_EQ(outcome(registries->sinks, type), RegistryError::Kind::FactoryNotFound);
    }
    for (const std::string type : {"opcua_sink", "mevra_api_ack_sink"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(outcome(registries->sinks, type), RegistryError::Kind::FactoryFailed);
        EXPECT_EQ(outcome(registries->sources, type), RegistryError::Kind::FactoryNotFound);
    }
    // Names are matched with their case: `group_overview` is found above, this spelling is not.
    EXPECT_EQ(outcome(registries->sources, "Group_Overview"), RegistryError::Kind::FactoryNotFound);
}

TEST(FactoryRegistry, NameTakenTwiceIsRefused) {
    dvk_runtime::Runtime runtime(1);
    const mevra_api::SharedClientCache cache;
    auto registries = register_factories(vantic_sink_opcua::spawn_server_pool(runtime.executor()),
                                         cache, client_pool(runtime));
    ASSERT_TRUE(registries);
    // No name is passed: the factory brings its own, `device_overview`, which register_factories
    // has already taken.
    const auto again = registries->sources.register_factory(
        std::make_unique<
            vantic_source_mevra::ApiSourceFactory<vantic_source_mevra::DeviceOverviewSourceType>>(
            cache));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), RegistryError::Kind::FactoryAlreadyRegistered);
    EXPECT_EQ(to_string(again.error()), "Factory for `device_overview` already registered");
}

// What the application writes for an alarm job is what the sink reads.
TEST(FactoryRegistry, AcknowledgementSinkTakesTheSettingsOfAnAlarmJob) {
    dvk_runtime::Runtime runtime(1);
    const mevra_api::SharedClientCache cache;
    auto registries = register_factories(vantic_sink_opcua::spawn_server_pool(runtime.executor()),
                                         cache, client_pool(runtime));
    ASSERT_TRUE(registries);
    // The test starts no server for this address, so building the sink must not depend on an
    // answer from it.
    const mevra_api::ApiConfig api{*mevra_api::deserialize_address("http://127.0.0.1:1"), "key",
                                   false};
    const auto settings =
        ack_sink_config_yaml(MevraId::number(2105), *vantic_core_job::ComponentId::create("alarm"),
                             api, vantic_sink_mevra::kDefaultInFlight);
    ASSERT_TRUE(settings);
    auto sink =
        runtime.block_on(registries->sinks.build("mevra_api_ack_sink", *settings, component_id()));
    ASSERT_TRUE(sink) << dvk_common::error_chain_text(sink.error());
    EXPECT_TRUE((*sink)->is_running());
    // The lambda captures nothing and takes the pointer by value, so the coroutine keeps its own
    // share of the sink until it ends.
    runtime.block_on(
        [](std::shared_ptr<vantic_core_job::Consumer> consumer) -> dvk_runtime::Task<void> {
            // Asking for the shutdown is not enough: without the wait for the actor's end,
            // is_running() below could still be true.
            co_await dvk_actors::wait_until_stopped(co_await consumer->shutdown());
        }(*sink));
    EXPECT_FALSE((*sink)->is_running());
}

}  // namespace
}  // namespace mevra_opcua_server
