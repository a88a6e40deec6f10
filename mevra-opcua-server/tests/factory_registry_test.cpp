#include "mevra_opcua_server/factory_registry.hpp"

#include <gtest/gtest.h>

#include "dvk_runtime/runtime.hpp"
#include "vantic_sink_opcua/server_pool.hpp"
#include "vantic_source_mevra/sources.hpp"

namespace mevra_opcua_server {
namespace {

using vantic_core_job::RegistryError;

vantic_core_job::FqComponentId component_id() {
    return {vantic_core_job::JobId(1), *vantic_core_job::ComponentId::create("component")};
}

// What exists today: the four API sources and the OPC UA sink; the alarm
// source and the acknowledgement sink join with their libraries.
TEST(FactoryRegistry, RegistersEveryComponentTypeUnderItsOwnName) {
    dvk_runtime::Runtime runtime(1);
    const mevra_api::SharedClientCache cache;
    auto registries =
        register_factories(vantic_sink_opcua::spawn_server_pool(runtime.executor()), cache);
    ASSERT_TRUE(registries);
    // A configuration no factory accepts: a registered type fails in its
    // factory, an unknown one is not found.
    const auto outcome = [&](const auto& registry, const std::string& type) {
        auto built = runtime.block_on(registry.build(type, "[not a mapping", component_id()));
        EXPECT_FALSE(built) << type;
        return built ? RegistryError::Kind::FactoryFailed : built.error().kind();
    };
    for (const std::string type :
         {"tag_status_summary", "sensor_overview", "device_overview", "group_overview"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(outcome(registries->sources, type), RegistryError::Kind::FactoryFailed);
        EXPECT_EQ(outcome(registries->sinks, type), RegistryError::Kind::FactoryNotFound);
    }
    EXPECT_EQ(outcome(registries->sinks, "opcua_sink"), RegistryError::Kind::FactoryFailed);
    EXPECT_EQ(outcome(registries->sources, "opcua_sink"), RegistryError::Kind::FactoryNotFound);
    EXPECT_EQ(outcome(registries->sources, "Group_Overview"), RegistryError::Kind::FactoryNotFound);
}

TEST(FactoryRegistry, NameTakenTwiceIsRefused) {
    dvk_runtime::Runtime runtime(1);
    const mevra_api::SharedClientCache cache;
    auto registries =
        register_factories(vantic_sink_opcua::spawn_server_pool(runtime.executor()), cache);
    ASSERT_TRUE(registries);
    const auto again = registries->sources.register_factory(
        std::make_unique<
            vantic_source_mevra::ApiSourceFactory<vantic_source_mevra::DeviceOverviewSourceType>>(
            cache));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), RegistryError::Kind::FactoryAlreadyRegistered);
    EXPECT_EQ(to_string(again.error()), "Factory for `device_overview` already registered");
}

}  // namespace
}  // namespace mevra_opcua_server
