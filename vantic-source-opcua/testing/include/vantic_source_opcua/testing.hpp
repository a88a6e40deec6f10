#pragma once

// A client pool for tests that need one to exist but never get a client
// from it: its hooks trust nothing and refuse nothing.

#include <memory>
#include <string>

#include "vantic_source_opcua/client_pool.hpp"

namespace vantic_source_opcua::testing {

class NoHooks final : public ClientLifecycleHooks {
  public:
    [[nodiscard]] std::string to_debug_string() const override { return "NoHooks"; }
    [[nodiscard]] dvk_runtime::Task<AlarmSourceResult> add_client_certificate(
        dvk_actors::Handle<SafeClient> /*client*/) override {
        co_return AlarmSourceResult();
    }
    [[nodiscard]] dvk_runtime::Task<AlarmSourceResult> remove_client_certificate(
        dvk_actors::Handle<SafeClient> /*client*/) override {
        co_return AlarmSourceResult();
    }
};

[[nodiscard]] inline dvk_actors::Handle<ClientPool> spawn_idle_client_pool(
    const dvk_runtime::Executor& executor) {
    return spawn_client_pool(executor, std::make_unique<NoHooks>(), {});
}

}  // namespace vantic_source_opcua::testing
