#include "mevra_opcua_server/factory_registry.hpp"

#include <gtest/gtest.h>

#include "dvk_runtime/runtime.hpp"
#include "vantic_source_mevra/sources.hpp"
#include "vantic_source_opcua/client_pool.hpp"

namespace mevra_opcua_server {
namespace {

using vantic_core_job::RegistryError;

vantic_core_job::FqComponentId component_id() {
    return {vantic_core_job::JobId(1), *vantic_core_job::ComponentId::create("component")};
}

// A client pool without hooks of consequence: no test here gets a client.
class NoHooks final : public vantic_source_opcua::ClientLifecycleHooks {
  public:
    [[nodiscard]] std::string to_debug_string() const override { return "NoHooks"; }
    [[nodiscard]] dvk_runtime::Task<vantic_source_opcua::AlarmSourceResult> add_client_certificate(
        dvk_actors::Handle<vantic_source_opcua::SafeClient> /*client*/) override {
        co_return vantic_source_opcua::AlarmSourceResult();
    }
    [[nodiscard]] dvk_runtime::Task<vantic_source_opcua::AlarmSourceResult>
    remove_client_certificate(
        dvk_actors::Handle<vantic_source_opcua::SafeClient> /*client*/) override {
        co_return vantic_source_opcua::AlarmSourceResult();
    }
};

dvk_actors::Handle<vantic_source_opcua::ClientPool> client_pool(dvk_runtime::Runtime& runtime) {
    return vantic_source_opcua::spawn_client_pool(runtime.executor(), std::make_unique<NoHooks>(),
                                                  {});
}

// What exists today: the four API sources and the alarm source; the sinks
// join with their libraries.
TEST(FactoryRegistry, RegistersEveryComponentTypeUnderItsOwnName) {
    dvk_runtime::Runtime runtime(1);
    const mevra_api::SharedClientCache cache;
    auto registries = register_factories(cache, client_pool(runtime));
    ASSERT_TRUE(registries);
    // A configuration no factory accepts: a registered type fails in its
    // factory, an unknown one is not found.
    const auto outcome = [&](const auto& registry, const std::string& type) {
        auto built = runtime.block_on(registry.build(type, "[not a mapping", component_id()));
        EXPECT_FALSE(built) << type;
        return built ? RegistryError::Kind::FactoryFailed : built.error().kind();
    };
    for (const std::string type : {"tag_status_summary", "sensor_overview", "device_overview",
                                   "group_overview", "opcua_alarm_source"}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(outcome(registries->sources, type), RegistryError::Kind::FactoryFailed);
        EXPECT_EQ(outcome(registries->sinks, type), RegistryError::Kind::FactoryNotFound);
    }
    EXPECT_EQ(outcome(registries->sources, "opcua_sink"), RegistryError::Kind::FactoryNotFound);
    EXPECT_EQ(outcome(registries->sources, "Group_Overview"), RegistryError::Kind::FactoryNotFound);
}

TEST(FactoryRegistry, NameTakenTwiceIsRefused) {
    dvk_runtime::Runtime runtime(1);
    const mevra_api::SharedClientCache cache;
    auto registries = register_factories(cache, client_pool(runtime));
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
