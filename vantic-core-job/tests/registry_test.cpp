/*
 * Checks how the registry accepts factories and builds producers by type name. Each factory shares
 * a SourceControl with the test, which sets failures through it beforehand and afterwards reads
 * which configurations reached that factory.
 */
#include "vantic_core_job/registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "dvk_runtime/runtime.hpp"
#include "vantic_core_job/testing.hpp"

namespace {

using namespace vantic_core_job;
using namespace vantic_core_job::testing;

FqComponentId source_id() {
    return {JobId(7), ComponentId::create("source").value()};
}

// One build attempt and its expected outcome; the chain is the full error text.
struct Build {
    std::string type;
    std::string chain;  // empty: built
};

TEST(Registry, FirstRegistrationWinsAndNamesMatchExactly) {
    // Declared first, so it is destroyed last, after the registry and the controls.
    Runtime rt(2);
    auto first = std::make_shared<SourceControl>();
    auto second = std::make_shared<SourceControl>();
    auto failing = std::make_shared<SourceControl>();
    // Makes this factory refuse at build time; registering it still succeeds.
    failing->fail_creation.set(true);
    auto registry = std::make_shared<Registry<Producer>>();
    ASSERT_TRUE(
        registry->register_factory(std::make_unique<TestSourceFactory>("group_overview", first)));
    auto again =
        registry->register_factory(std::make_unique<TestSourceFactory>("group_overview", second));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), RegistryError::Kind::FactoryAlreadyRegistered);
    EXPECT_EQ(to_string(again.error()), "Factory for `group_overview` already registered");
    ASSERT_TRUE(registry->register_factory(std::make_unique<TestSourceFactory>("broken", failing)));

    // The upper-case name must miss, as lookup does not fold case. For "broken" the chain runs
    // from the registry's own error down to the factory's, joined by "; ".
    const Build builds[] = {
        {"group_overview", ""},
        {"opcua_sink", "Factory for `opcua_sink` not found"},
        {"GROUP_OVERVIEW", "Factory for `GROUP_OVERVIEW` not found"},
        {"broken",
         "Factory failed to build a new instance; The given configuration was invalid; "
         "unreadable source configuration"},
    };
    for (const auto& b : builds) {
        SCOPED_TRACE(b.type);
        auto built = rt.block_on(registry->build(b.type, "object_id: 5\n", source_id()));
        EXPECT_EQ(built.has_value(), b.chain.empty());
        if (built) {
            EXPECT_TRUE((*built)->is_running());
        } else {
            EXPECT_EQ(dvk_common::error_chain_text(built.error()), b.chain);
        }
    }
    // The first factory built the source, with the configuration text unchanged.
    EXPECT_EQ(first->builds.configs(), std::vector<std::string>{"object_id: 5\n"});
    // The refused factory was never asked to build, so the duplicate did not replace the first
    // one.
    EXPECT_TRUE(second->builds.configs().empty());
}

}  // namespace
