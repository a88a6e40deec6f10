/*
 * Runs an in-process OPC UA server for tests, drives its one alarm condition and answers the
 * pool's lifecycle hooks. Events, session control and trust go through `AlarmServer`, where
 * `mutex_` guards the server's replacement and, where a `ServerLock` is also needed, is taken
 * first. `TestHooks` ties the two halves together: it passes a new client's certificate to
 * `AlarmServer::trust`, connects the client and writes the outcome to the shared `HookLog`. Calls
 * that raise events or look at sessions need a running server, so they belong after `start` and
 * before `stop`.
 */
#include "fixture.hpp"

#include <stdexcept>

#include "dvk_common/error.hpp"
#include "opcua_binding/alarm_condition.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/strings.hpp"
#include "vantic_source_opcua/safe_client.hpp"

namespace vantic_source_opcua::testing {

namespace ob = opcua_binding;

namespace {
// Throws instead of using a test assertion, so it also works in the constructor and in functions
// that return a value. The exception carries only the name of the step, not the library's status.
void require(bool ok, std::string_view what) {
    if (!ok) {
        throw std::runtime_error(std::string(what));
    }
}

// Only writes the field; the caller holds the lock and causes the event that carries the comment.
void set_comment(ob::ServerLock& server, const ob::NodeId& condition, std::string_view comment) {
    require(
        ob::set_condition_field(server, condition, "Comment",
                                ob::variant_from_localized_text(*ob::localized_text_new(comment)))
            .has_value(),
        "comment");
}
}  // namespace

// Certificate and port are chosen once here, which is what lets a client find the same server
// after a restart.
AlarmServer::AlarmServer()
    : credentials_(ob::testing::make_credentials({"Test Server", "urn:test:server"})),
      port_(ob::testing::free_port()) {
    start();
}

ob::NodeId AlarmServer::device() {
    return *ob::node_id_string(1, "Device");
}

// Expects the previous server to be stopped: the new one is started before `emplace` would drop
// the old one, and both use `port_`. It locks `mutex_`, which is not recursive, so no method
// holding that lock may call it.
void AlarmServer::start() {
    const std::lock_guard held(mutex_);
    server_.emplace(
        ob::testing::start_server({.store = &store_, .port = port_, .credentials = &credentials_}));
    ob::ServerLock server = server_->server.lock();
    require(ob::add_object_node(server, device(), ob::ns0_node_id(ob::ns0::ObjectsFolder), "Device",
                                "Device", "")
                .has_value(),
            "adding the device");
    // A new server has none of the earlier nodes, so the condition is created again and
    // `condition_` replaced; the device must exist first, as the condition refers to it.
    auto created = ob::create_condition(server, *ob::node_id_string(1, "Device.SensorDown"),
                                        device(), ob::ns0_node_id(ob::ns0::OffNormalAlarmType),
                                        *ob::qualified_name(1, "SensorDown"));
    require(created.has_value(), "creating the condition");
    condition_ = std::move(*created);
    for (const auto& client : trusted_) {
        require(ob::add_in_memory_client_certificate(server, client).has_value(), "trusting");
    }
}

void AlarmServer::stop() {
    const std::lock_guard held(mutex_);
    server_.reset();
}

// Throws when no session was open, so a test cannot go on believing that it cut one.
void AlarmServer::close_sessions() {
    const std::lock_guard held(mutex_);
    require(ob::testing::close_all_sessions(server_->server) > 0, "closing the sessions");
}

// The certificate is remembered even while the server is stopped; the next `start` then adds it.
void AlarmServer::trust(const dvk_certificate_manager::Certificate& client) {
    const std::lock_guard held(mutex_);
    trusted_.push_back(client);
    if (server_) {
        ob::ServerLock server = server_->server.lock();
        require(ob::add_in_memory_client_certificate(server, client).has_value(), "trusting");
    }
}

// The message is set before the activation because the activation emits the event, which must
// already carry it.
void AlarmServer::raise(std::string_view message) {
    const std::lock_guard held(mutex_);
    ob::ServerLock server = server_->server.lock();
    require(ob::reset_condition(server, condition_).has_value(), "resetting");
    require(ob::set_condition_message(server, condition_, message).has_value(), "message");
    require(ob::set_condition_active(server, condition_).has_value(), "activating");
}

void AlarmServer::acknowledge(std::string_view comment) {
    const std::lock_guard held(mutex_);
    ob::ServerLock server = server_->server.lock();
    set_comment(server, condition_, comment);
    require(ob::set_condition_acknowledged(server, condition_).has_value(), "acknowledging");
}

void AlarmServer::comment(std::string_view comment) {
    const std::lock_guard held(mutex_);
    ob::ServerLock server = server_->server.lock();
    set_comment(server, condition_, comment);
    require(ob::set_condition_message(server, condition_, "A comment was added").has_value(),
            "message");
    require(ob::trigger_condition_event(server, condition_).has_value(), "event");
}

void AlarmServer::emit_malformed() {
    const std::lock_guard held(mutex_);
    ob::ServerLock server = server_->server.lock();
    require(ob::set_condition_field(server, condition_, "ActiveState",
                                    ob::variant_from_localized_text(*ob::localized_text_new("On")))
                .has_value(),
            "active text");
    require(ob::trigger_condition_event(server, condition_).has_value(), "event");
}

// Holding the server lock across the loop keeps the server from running between two events. An
// empty list emits none.
void AlarmServer::announce(const std::vector<std::string>& messages) {
    const std::lock_guard held(mutex_);
    ob::ServerLock server = server_->server.lock();
    for (const std::string& message : messages) {
        require(ob::set_condition_message(server, condition_, message).has_value(), "message");
        require(ob::trigger_condition_event(server, condition_).has_value(), "event");
    }
}

std::uint32_t AlarmServer::monitored_items() {
    const std::lock_guard held(mutex_);
    std::uint32_t items = 0;
    for (const auto& session : ob::testing::session_counts(server_->server)) {
        items += session.monitored_items;
    }
    return items;
}

// Takes no lock and needs no running server, since `port_` never changes after construction.
ClientConfig AlarmServer::client_config(std::uint64_t pause_millis, std::uint64_t attempts) const {
    return {"127.0.0.1", port_, pause_millis, attempts};
}

void HookLog::record(std::string call) {
    const std::lock_guard held(mutex_);
    calls_.push_back(std::move(call));
}

// Returns a copy, so a test can read it while hooks go on recording.
std::vector<std::string> HookLog::calls() const {
    const std::lock_guard held(mutex_);
    return calls_;
}

dvk_runtime::Task<AlarmSourceResult> TestHooks::add_client_certificate(
    dvk_actors::Handle<SafeClient> client) {
    const std::string name = client.id().name();
    log_->record("add " + name);
    if (auto failure = log_->fail_add.get()) {
        log_->adds.add();
        co_return dvk_common::unexpected(std::move(*failure));
    }
    // Trust comes before the connection because the server refuses an unknown certificate. A
    // failed connection is only recorded; the hook still succeeds.
    if (log_->server != nullptr) {
        auto certificate = co_await client.ask(GetCertificateMsg{});
        if (certificate && *certificate) {
            log_->server->trust(**certificate);
        }
        const auto connected = co_await client.ask(ConnectMsg{});
        log_->record(
            "connect " + name + ": " +
            (connected ? std::string("ok") : dvk_common::error_chain_text(connected.error())));
    }
    // Counted last, so a test that waits on `adds` finds the "connect" entry already recorded.
    log_->adds.add();
    co_return AlarmSourceResult();
}

dvk_runtime::Task<AlarmSourceResult> TestHooks::remove_client_certificate(
    dvk_actors::Handle<SafeClient> client) {
    log_->record("remove " + client.id().name());
    // Counted before the configured failure is looked up, so failed removals count too.
    log_->removes.add();
    if (auto failure = log_->fail_remove.get()) {
        co_return dvk_common::unexpected(std::move(*failure));
    }
    co_return AlarmSourceResult();
}

// Reads the first run of digits: in "SafeClient3" it starts at index 10, giving 3. A name without
// digits makes `substr` throw `std::out_of_range`.
std::uint64_t actor_number(const dvk_actors::ActorId& id) {
    const std::string& name = id.name();
    const auto digits = name.find_first_of("0123456789");
    return std::stoull(name.substr(digits));
}

}  // namespace vantic_source_opcua::testing
