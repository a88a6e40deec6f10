#pragma once

// The program's own OPC UA server, brought up before anything else uses it:
// its description from the `opcua` settings (shared by the status server, the
// job service and every sink, so that all land on one server), the
// diagnostics folder with `Errors` and `Connected`, and the ServerStatus
// actor that owns those two variables.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/executor.hpp"
#include "mevra_opcua_server/app_server_service.hpp"
#include "mevra_opcua_server/settings.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/strings.hpp"
#include "vantic_sink_opcua/error.hpp"
#include "vantic_sink_opcua/server_config.hpp"
#include "vantic_sink_opcua/server_pool.hpp"
#include "vantic_source_opcua/client_pool.hpp"

namespace mevra_opcua_server {

// What the server tells its clients about itself; one set for every
// configuration the program builds.
inline constexpr std::string_view kProductUri = "https://docs.example.invalid/mevra/opcua-server";
inline constexpr std::string_view kManufacturerName = "Dravik GmbH";
inline constexpr std::string_view kProductName = "Dravik Mevra OPC UA Server";
inline constexpr std::string_view kSoftwareVersion = "2.0.0";
inline constexpr std::string_view kBuildNumber = "6120";
inline constexpr std::string_view kApplicationUri = "urn:dravik:mevra-opcua-server";
inline constexpr std::string_view kApplicationName = "Dravik Mevra OPC UA Server";

// The server configuration of the `opcua` settings. Without a certificate
// store the server makes its certificate in memory; with a fingerprint the
// store is named and not opened here; otherwise the first certificate of the
// store's `own` bucket is taken, or a new one is made and stored there, and
// named by its SHA-1 thumbprint. Blocks (store reads, a 4096-bit key): call
// it on the runtime's pool for blocking work.
[[nodiscard]] dvk_common::Result<vantic_sink_opcua::ServerConfig, vantic_sink_opcua::OpcUaSinkError>
application_description(const OpcUaSettings& settings);

// The settings with the store certificate that `config` resolved named by
// its fingerprint, so that application_description of the result reads no
// store and yields `config` again. The start-up hands these on to the job
// service, so the store is read once per run, not once per user. Settings
// without a store, or with a fingerprint already, come back unchanged.
[[nodiscard]] OpcUaSettings with_resolved_certificate(
    OpcUaSettings settings, const vantic_sink_opcua::ServerConfig& config);

// Logs one WARN when the server takes every client certificate (no store, or
// accept-all); the program's server also admits anonymous users, so any
// client can then read data and acknowledge alarms. Called once at start-up.
void warn_if_every_client_accepted(const OpcUaSettings& settings);

class ServerStatusError : public dvk_common::ErrorBase {
  public:
    enum class Kind : std::uint8_t { NodeId, ServerError, CommunicationFailure, kind_count };

    // What a failed ask to ServerStatus gives.
    explicit ServerStatusError(dvk_actors::ActorError error);

    [[nodiscard]] static ServerStatusError node_id(opcua_binding::StringError error);
    [[nodiscard]] static ServerStatusError server_error(opcua_binding::Error error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    ServerStatusError(Kind kind, dvk_common::Carried carried);
    Kind kind_;
};

// The diagnostics folder's display name; its identifier is this name as a
// node identifier (MevraOpcUaServerDiagnostics).
inline constexpr std::string_view kDiagnosticsFolderName = "Mevra OPC UA Server Diagnostics";

// ns=1;s=MevraOpcUaServerDiagnostics/Errors and .../Connected.
[[nodiscard]] dvk_common::Result<opcua_binding::NodeId, ServerStatusError> errors_node_id();
[[nodiscard]] dvk_common::Result<opcua_binding::NodeId, ServerStatusError> connected_node_id();

// The folder under Objects with `Errors` (an empty String array) and
// `Connected` (false), both read-only, made under one hold of the server's
// lock. A server that holds the folder already refuses it (ServerError).
[[nodiscard]] dvk_common::Result<void, ServerStatusError> create_diagnostics_nodes(
    const vantic_sink_opcua::SharedServer& server);

// A text as an OPC UA string. The library's strings cannot hold a NUL
// character: each one is shown as U+FFFD, so the rest of the text stays visible.
[[nodiscard]] opcua_binding::UaString to_ua_string(std::string_view text);

// Replaces the list that `Errors` shows; an empty list shows an empty array.
[[nodiscard]] dvk_common::Result<void, ServerStatusError> update_errors_node(
    const vantic_sink_opcua::SharedServer& server, const std::vector<std::string>& errors);

// Replaces the flag that `Connected` shows.
[[nodiscard]] dvk_common::Result<void, ServerStatusError> update_connected_node(
    const vantic_sink_opcua::SharedServer& server, bool connected);

struct SetErrors : dvk_actors::Ask<dvk_common::Result<void, ServerStatusError>> {
    std::vector<std::string> errors;  // in display order
};

struct SetConnected : dvk_actors::Ask<dvk_common::Result<void, ServerStatusError>> {
    bool connected = false;
};

// Owns the two diagnostics variables; keeps no copy of their values, so each
// update replaces what the node shows. A failed update is answered, not
// logged, and leaves the node as it was.
class ServerStatus {
  public:
    static constexpr std::string_view actor_name = "ServerStatus";
    static constexpr std::string_view module_path = "mevra_opcua_server::server_status";
    using Messages = dvk_actors::Messages<SetErrors, SetConnected>;
    using Context = dvk_actors::ActorContext<ServerStatus>;

    explicit ServerStatus(vantic_sink_opcua::SharedServer server) : server_(std::move(server)) {}

    dvk_runtime::Task<SetErrors::Result> handle(SetErrors message, Context& ctx);
    dvk_runtime::Task<SetConnected::Result> handle(SetConnected message, Context& ctx);

  private:
    vantic_sink_opcua::SharedServer server_;
};

using ServerStatusHandle = dvk_actors::Handle<ServerStatus>;

// "ServerStatus" followed by its counter (ServerStatus0 first).
[[nodiscard]] std::string new_server_status_id();

// Spawned with a mailbox of 10 messages.
[[nodiscard]] ServerStatusHandle spawn_server_status(vantic_sink_opcua::SharedServer server,
                                                     const dvk_runtime::Executor& executor);

// The connection service's target: asks ServerStatus `SetConnected`.
[[nodiscard]] std::shared_ptr<ConnectionStatusTarget> connection_status_target(
    ServerStatusHandle server_status);

// What the status server step hands on.
struct StatusServer {
    vantic_sink_opcua::ServerPoolHandle server_pool;
    ServerStatusHandle server_status;
    // The internal clients of the alarm jobs, trusted by this server through
    // the certificate exchange.
    dvk_actors::Handle<vantic_source_opcua::ClientPool> client_pool;

    // The description the server was built from, certificate resolved: see
    // with_resolved_certificate.
    vantic_sink_opcua::ServerConfig server_config;
};

// How long the release of a status server waits for each of its actors.
inline constexpr dvk_runtime::Duration kStatusServerReleaseBound =
    dvk_runtime::Duration::from_secs(5);

// Starts the server pool, takes the server of the `opcua` settings from it,
// makes the diagnostics nodes and starts ServerStatus. The error is the
// OpcUaSinkError or ServerStatusError that stopped it; nothing is logged here,
// and a server it had built has closed its port again.
[[nodiscard]] dvk_runtime::Task<dvk_common::Result<StatusServer, dvk_common::Cause>>
create_status_server(Settings settings, dvk_runtime::Executor executor);

// For a start that fails after its status server: stops the client pool (its
// internal clients leave while the server is up), the pool (its own
// reference) and ServerStatus, each waited for at most `bound`. When nothing
// else holds the server, ServerStatus lets go of its last reference as it
// stops, so the server has closed its port when this returns, and error mode
// can take it. A stop that takes longer is not waited for further; the
// server then closes its port when its last holder lets go.
dvk_runtime::Task<void> release_status_server(
    StatusServer status, dvk_runtime::Duration bound = kStatusServerReleaseBound);

}  // namespace mevra_opcua_server
