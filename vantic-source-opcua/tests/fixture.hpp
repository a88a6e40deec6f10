#pragma once

// What the tests of the safe client, the pool and the alarm source share: a
// loopback server with an alarm condition that can be stopped and started
// again on its port, and lifecycle hooks that trust a client on that server
// and record what the pool asked of them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_runtime/runtime.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "vantic_core_job/testing.hpp"
#include "vantic_source_opcua/client_pool.hpp"
#include "vantic_source_opcua/config.hpp"

namespace vantic_source_opcua::testing {

using vantic_core_job::testing::Counter;
using vantic_core_job::testing::Shared;

// A secure server that trusts client certificates in memory only, with the
// object "Device" (ns=1;s=Device) and its OffNormal condition.
class AlarmServer {
  public:
    AlarmServer();

    // Stops the server; `start` brings it back on the same port with the
    // same certificate, trusting the clients trusted before.
    void stop();
    void start();
    // Closes the clients' sessions and leaves their connections open.
    void close_sessions();

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const dvk_certificate_manager::Certificate& certificate() const {
        return credentials_.certificate;
    }
    [[nodiscard]] static opcua_binding::NodeId device();

    void trust(const dvk_certificate_manager::Certificate& client);

    // The condition active with this message; the library emits an event.
    void raise(std::string_view message);
    // The condition acknowledged with this comment; an event too.
    void acknowledge(std::string_view comment);
    // A comment added as a client's AddComment does it: the comment and the
    // library's message, then an event with the condition's state as it is.
    void comment(std::string_view comment);
    // An event whose ActiveState text is neither word, so that it cannot be decoded.
    void emit_malformed();
    // One event per message, in order, in one hold of the server, so that
    // they reach the clients together.
    void announce(const std::vector<std::string>& messages);

    // The event monitored items the clients' sessions hold on the server.
    [[nodiscard]] std::uint32_t monitored_items();

    // The configuration of a client of this server.
    [[nodiscard]] ClientConfig client_config(std::uint64_t pause_millis = 1000,
                                             std::uint64_t attempts = 3) const;

  private:
    opcua_binding::testing::TestStore store_;
    opcua_binding::testing::Credentials credentials_;
    std::uint16_t port_;
    std::mutex mutex_;
    std::optional<opcua_binding::testing::TestServer> server_;
    opcua_binding::NodeId condition_;
    std::vector<dvk_certificate_manager::Certificate> trusted_;
};

// What the pool asked of the hooks, and how they answer.
struct HookLog {
    // "add SafeClient3", "connect SafeClient3: ok", "remove SafeClient3".
    void record(std::string call);
    [[nodiscard]] std::vector<std::string> calls() const;

    // Trust and connect each new client on this server; none: neither.
    AlarmServer* server = nullptr;
    Shared<std::optional<OpcUaAlarmSourceError>> fail_add{std::nullopt};
    Shared<std::optional<OpcUaAlarmSourceError>> fail_remove{std::nullopt};
    Counter adds;
    Counter removes;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class TestHooks final : public ClientLifecycleHooks {
  public:
    explicit TestHooks(std::shared_ptr<HookLog> log) : log_(std::move(log)) {}

    [[nodiscard]] std::string to_debug_string() const override { return "TestHooks"; }
    [[nodiscard]] dvk_runtime::Task<AlarmSourceResult> add_client_certificate(
        dvk_actors::Handle<SafeClient> client) override;
    [[nodiscard]] dvk_runtime::Task<AlarmSourceResult> remove_client_certificate(
        dvk_actors::Handle<SafeClient> client) override;

  private:
    std::shared_ptr<HookLog> log_;
};

// The number at the end of an actor's name.
[[nodiscard]] std::uint64_t actor_number(const dvk_actors::ActorId& id);

}  // namespace vantic_source_opcua::testing
