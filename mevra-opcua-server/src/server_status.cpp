/*
 * Builds the OPC UA server's configuration from the settings, starts the server and publishes a
 * diagnostics folder on it with a list of errors and a connection flag. create_status_server runs
 * the steps in order: server pool, configuration, server, diagnostics nodes, client pool and
 * finally the actor that owns later updates. From then on a change arrives as a message to that
 * actor, whose handlers write the value under the server's lock. The server is shared between
 * these parts, so it is released only when its holders have let go of it. release_status_server
 * stops the three actors again.
 */
#include "mevra_opcua_server/server_status.hpp"

#include <utility>
#include <variant>

#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_common/try.hpp"
#include "dvk_runtime/clock.hpp"
#include "dvk_runtime/race.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"
#include "mevra_opcua_server/certificate_exchange.hpp"
#include "opcua_binding/ns0.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/variant.hpp"
#include "vantic_sink_opcua/node_identifier.hpp"
#include "vantic_sink_opcua/server_build.hpp"

namespace mevra_opcua_server {
namespace {

namespace cm = dvk_certificate_manager;
using opcua_binding::SecurityMode;
using opcua_binding::SecurityPolicy;
using vantic_sink_opcua::OpcUaSinkError;
using vantic_sink_opcua::ServerConfig;

constexpr std::string_view kServerStatusTarget = "mevra_opcua_server::server_status";

template <class T>
using SinkResult = dvk_common::Result<T, OpcUaSinkError>;
template <class T>
using StatusResult = dvk_common::Result<T, ServerStatusError>;

using dvk_common::Carried;
using dvk_common::carried_error;
using dvk_common::CauseRule;

// The constructor of ServerStatusError looks up its row here by kind.
constexpr dvk_common::ErrorRows<ServerStatusError::Kind> server_status_error_rows({
    {"NodeId", "Failed to create NodeId", CauseRule::Carried},
    {"ServerError", "Failed to create server nodes", CauseRule::Carried},
    {"CommunicationFailure", "", CauseRule::TextOnly},
});

// The diagnostics nodes all lie in the program's own namespace.
constexpr std::uint16_t kDiagnosticsNamespace = 1;
constexpr std::string_view kFolderDescription = "The current status of the Mevra OPC UA Server";
constexpr std::string_view kErrorsName = "Errors";
constexpr std::string_view kErrorsDescription =
    "Errors are preventing the OPC UA server from working correctly";
constexpr std::string_view kConnectedName = "Connected";
constexpr std::string_view kConnectedDescription =
    "Whether or not the connection to Mevra is currently up";
// U+FFFD REPLACEMENT CHARACTER in UTF-8.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// An identifier that holds a NUL is refused. The binding's error is wrapped twice, first as a
// StringError and then as a ServerStatusError, so that callers deal with one error type.
StatusResult<opcua_binding::NodeId> diagnostics_node_id(const std::string& identifier) {
    return opcua_binding::node_id_string(kDiagnosticsNamespace, identifier)
        .transform_error([](opcua_binding::NulError error) {
            return ServerStatusError::node_id(
                opcua_binding::StringError::null_in_string(std::move(error)));
        });
}

std::string folder_identifier() {
    return vantic_sink_opcua::to_node_identifier(kDiagnosticsFolderName);
}

// The identifier is the folder's, a slash, and the variable's own, with both names passed through
// to_node_identifier separately. Creating and updating a variable both come through here, so they
// address the same node.
StatusResult<opcua_binding::NodeId> variable_node_id(std::string_view name) {
    return diagnostics_node_id(folder_identifier() + "/" +
                               vantic_sink_opcua::to_node_identifier(name));
}

OpcUaSinkError store_failure(cm::CertificateManagerError error) {
    return OpcUaSinkError::failed_to_interact_with_certificate_store(std::move(error));
}

// The thumbprint of the own bucket's first certificate; a bucket without one
// gets a new certificate and key for `config` first.
SinkResult<cm::Thumbprint> own_certificate_thumbprint(const cm::StoreLocation& location,
                                                      const ServerConfig& config) {
    DVK_TRY_ASSIGN(const auto store,
                   cm::CertificateStore::open(location).transform_error(store_failure));
    DVK_TRY_ASSIGN(const auto bucket, cm::open_own_bucket(store).transform_error(store_failure));
    DVK_TRY_ASSIGN(
        const auto found,
        cm::find_certificate(bucket, cm::CertificateQuery::any()).transform_error(store_failure));
    // A certificate already in the bucket is used as it is; it is not compared with `config`.
    if (found) {
        return cm::certificate_thumbprint(*found);
    }
    DVK_TRY_ASSIGN(const auto created, vantic_sink_opcua::create_server_certificate(config));
    // The private key is stored together with its certificate. Once both are in the bucket, the
    // next start finds this certificate and creates no other.
    DVK_TRY(cm::add_certificate(bucket, created.certificate, &created.private_key)
                .transform_error(store_failure));
    return cm::certificate_thumbprint(created.certificate);
}

// Asks ServerStatus; the connection service sees only a flag target.
class ServerStatusConnectionTarget final : public ConnectionStatusTarget {
  public:
    explicit ServerStatusConnectionTarget(ServerStatusHandle server_status)
        : server_status_(std::move(server_status)) {}

    // Waits for the actor's reply, so success means that the message was handled. An error is
    // handed on as a Cause, which spares the caller the actor's own error type.
    dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> set_connected(
        bool connected) override {
        auto reply = co_await server_status_.ask(SetConnected{{}, connected});
        if (!reply) {
            co_return dvk_common::unexpected(dvk_common::Cause(std::move(reply).error()));
        }
        co_return dvk_common::Result<void, dvk_common::Cause>{};
    }

  private:
    ServerStatusHandle server_status_;
};

}  // namespace

// Can read the certificate store and create a key, so it may block for a while;
// create_status_server runs it on a blocking thread for that reason. An error can come only from
// the certificate part at the end.
SinkResult<ServerConfig> application_description(const OpcUaSettings& settings) {
    std::vector<SecurityPolicy> policies;
    std::vector<SecurityMode> modes;
    // The setting adds the None policy and the None mode as a pair. The signing and encrypting
    // ones below are offered in either case, so the unencrypted endpoint is an addition and not a
    // replacement.
    if (settings.enable_unencrypted_endpoint) {
        policies.push_back(SecurityPolicy::None);
        modes.push_back(SecurityMode::None);
    }
    policies.insert(policies.end(),
                    {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep});
    modes.insert(modes.end(), {SecurityMode::Sign, SecurityMode::SignAndEncrypt});

    auto security = vantic_sink_opcua::SecurityConfig::make_default();
    security.policies = std::move(policies);
    security.modes = std::move(modes);
    security.dns_name = settings.dns_name;

    // The configuration must be complete except for the certificate at this point, because a new
    // certificate is created from it below.
    ServerConfig config{
        settings.port,
        std::move(security),
        vantic_sink_opcua::BuildInfo{std::string(kProductUri), std::string(kManufacturerName),
                                     std::string(kProductName), std::string(kSoftwareVersion),
                                     std::string(kBuildNumber)},
        vantic_sink_opcua::ApplicationConfig{std::string(kApplicationUri),
                                             std::string(kApplicationName)},
    };

    const auto& certificate = settings.certificate;
    // Without a store the certificate choice of SecurityConfig::make_default stays in force, and a
    // configured fingerprint or accept_all_client_certificates is not looked at.
    if (!certificate.store_path) {
        return config;
    }
    std::vector<std::uint8_t> fingerprint;
    // A configured fingerprint is taken over without looking it up here. Without one, the own
    // bucket decides, and it may get a new certificate on the way.
    if (certificate.fingerprint) {
        fingerprint = *certificate.fingerprint;
    } else {
        DVK_TRY_ASSIGN(const auto thumbprint,
                       own_certificate_thumbprint(*certificate.store_path, config));
        fingerprint.assign(thumbprint.begin(), thumbprint.end());
    }
    config.security.certificate =
        vantic_sink_opcua::LoadFromStore{*certificate.store_path, std::move(fingerprint),
                                         certificate.accept_all_client_certificates};
    return config;
}

// Copies the fingerprint that application_description found or created back into the settings, so
// that later users of the settings name the same certificate. A fingerprint the user configured is
// kept, and without a store nothing changes. `config` must have been made from these same
// settings.
OpcUaSettings with_resolved_certificate(OpcUaSettings settings, const ServerConfig& config) {
    const auto* store = std::get_if<vantic_sink_opcua::LoadFromStore>(&config.security.certificate);
    if (store != nullptr && settings.certificate.store_path && !settings.certificate.fingerprint) {
        settings.certificate.fingerprint = store->fingerprint;
    }
    return settings;
}

void warn_if_every_client_accepted(const OpcUaSettings& settings) {
    // Quiet only with a store and the flag off. Without a store the warning comes whatever the
    // flag says.
    if (settings.certificate.store_path && !settings.certificate.accept_all_client_certificates) {
        return;
    }
    DVK_WARN(kServerStatusTarget,
             "The OPC UA server accepts every client certificate and anonymous users: any client "
             "can read data and acknowledge alarms. Configure a certificate store without "
             "accept_all_client_certificates to admit only trusted clients");
}

// ---- ServerStatusError ------------------------------------------------------

ServerStatusError::ServerStatusError(Kind kind, Carried carried)
    : ErrorBase(server_status_error_rows[kind], std::move(carried)), kind_(kind) {}

// Gives a failed message exchange with the actor the same type as a failed write.
ServerStatusError::ServerStatusError(dvk_actors::ActorError error)
    : ServerStatusError(Kind::CommunicationFailure, carried_error(error)) {}

ServerStatusError ServerStatusError::node_id(opcua_binding::StringError error) {
    return {Kind::NodeId, carried_error(std::move(error))};
}

// Takes just the binding's error, so that the node calls below can pass it to transform_error
// directly.
ServerStatusError ServerStatusError::server_error(opcua_binding::Error error) {
    return {Kind::ServerError, carried_error(std::move(error))};
}

// ---- Diagnostics nodes --------------------------------------------------------

StatusResult<opcua_binding::NodeId> errors_node_id() {
    return variable_node_id(kErrorsName);
}

StatusResult<opcua_binding::NodeId> connected_node_id() {
    return variable_node_id(kConnectedName);
}

// The update functions below write to the nodes made here, so this must succeed before they are
// used. An error ends it at once and leaves the nodes added so far; create_status_server then
// gives up the whole server.
StatusResult<void> create_diagnostics_nodes(const vantic_sink_opcua::SharedServer& server) {
    // One hold of the lock for all three, so that nobody sees half a folder.
    auto lock = server->lock();
    const std::string identifier = folder_identifier();
    DVK_TRY_ASSIGN(const auto folder, diagnostics_node_id(identifier));
    // The folder goes first because both variables name it as their parent.
    DVK_TRY(opcua_binding::add_object_node(
                lock, folder, opcua_binding::ns0_node_id(opcua_binding::ns0::ObjectsFolder),
                identifier, kDiagnosticsFolderName, kFolderDescription)
                .transform_error(ServerStatusError::server_error));
    DVK_TRY_ASSIGN(const auto errors, errors_node_id());
    // Starts as an empty list of strings, which stands for no errors until the first SetErrors
    // arrives.
    DVK_TRY(opcua_binding::add_variable_node(lock, errors, folder, kErrorsName, kErrorsName,
                                             kErrorsDescription,
                                             std::vector<opcua_binding::UaString>())
                .transform_error(ServerStatusError::server_error));
    DVK_TRY_ASSIGN(const auto connected, connected_node_id());
    // Starts as false: the connection counts as down until a SetConnected says otherwise.
    DVK_TRY(opcua_binding::add_variable_node(lock, connected, folder, kConnectedName,
                                             kConnectedName, kConnectedDescription,
                                             opcua_binding::variant_from_bool(false))
                .transform_error(ServerStatusError::server_error));
    return {};
}

// Replaces NUL characters, which the conversion refuses, so that an error text is shown with a
// marker in place of being lost. The three bytes of "a", NUL, "b" become five.
opcua_binding::UaString to_ua_string(std::string_view text) {
    std::string replaced;
    // Text without a NUL, the common case, is converted straight from the caller's bytes without a
    // copy.
    if (text.find('\0') != std::string_view::npos) {
        // A NUL grows from one byte to three, so the six spare bytes make room for three of them.
        // With more, the string grows by itself.
        replaced.reserve(text.size() + 2 * kReplacementCharacter.size());
        for (const char c : text) {
            if (c == '\0') {
                replaced.append(kReplacementCharacter);
            } else {
                replaced.push_back(c);
            }
        }
        // `text` now views `replaced`, which is why that string is declared outside this block: it
        // has to live until the conversion below.
        text = replaced;
    }
    // No NUL is left, so the conversion cannot be refused.
    auto converted = opcua_binding::ua_string_from_str(text);
    return converted ? std::move(*converted) : opcua_binding::UaString();
}

// Replaces the whole list, so callers pass all current errors and an empty vector clears the node.
StatusResult<void> update_errors_node(const vantic_sink_opcua::SharedServer& server,
                                      const std::vector<std::string>& errors) {
    std::vector<opcua_binding::UaString> texts;
    texts.reserve(errors.size());
    for (const auto& error : errors) {
        texts.push_back(to_ua_string(error));
    }
    // The texts and the node id are prepared before the lock is taken, which keeps the hold on the
    // server short.
    DVK_TRY_ASSIGN(const auto node, errors_node_id());
    auto lock = server->lock();
    return opcua_binding::write_value(lock, node, texts)
        .transform_error(ServerStatusError::server_error);
}

StatusResult<void> update_connected_node(const vantic_sink_opcua::SharedServer& server,
                                         bool connected) {
    // Built before the lock, so a refused id returns without touching the server.
    DVK_TRY_ASSIGN(const auto node, connected_node_id());
    auto lock = server->lock();
    return opcua_binding::write_value(lock, node, opcua_binding::variant_from_bool(connected))
        .transform_error(ServerStatusError::server_error);
}

// ---- ServerStatus -------------------------------------------------------------

dvk_runtime::Task<SetErrors::Result> ServerStatus::handle(SetErrors message, Context& /*ctx*/) {
    // Runs through without suspending. A failed write is not logged here; it goes back to the
    // sender as the reply.
    co_return update_errors_node(server_, message.errors);
}

dvk_runtime::Task<SetConnected::Result> ServerStatus::handle(SetConnected message,
                                                             Context& /*ctx*/) {
    co_return update_connected_node(server_, message.connected);
}

std::string new_server_status_id() {
    return dvk_actors::next_actor_name<ServerStatus>();
}

// The actor gets its own reference to the server and keeps it for as long as it lives, so the
// server cannot go away under a message being handled.
ServerStatusHandle spawn_server_status(vantic_sink_opcua::SharedServer server,
                                       const dvk_runtime::Executor& executor) {
    return dvk_actors::ActorBuilder<ServerStatus>(
               ServerStatus(std::move(server)),
               dvk_actors::ActorOptions<ServerStatus>{
                   new_server_status_id(), {}, dvk_actors::default_mailbox_capacity})
        .spawn(executor);
}

std::shared_ptr<ConnectionStatusTarget> connection_status_target(ServerStatusHandle server_status) {
    return std::make_shared<ServerStatusConnectionTarget>(std::move(server_status));
}

// ---- The status server step ---------------------------------------------------

namespace {

// Asks the actor to stop and waits until it has, or until `bound` has passed.
template <class A>
dvk_runtime::Task<void> stop_within(const dvk_actors::Handle<A>& actor,
                                    dvk_runtime::Duration bound) {
    // The wait below watches this state, which is obtained by asking for the stop.
    auto state = co_await actor.shutdown();
    const auto executor = co_await asio::this_coro::executor;
    dvk_runtime::Timer timer(executor);
    // The bound starts to count once the request to stop has been made. The saturating addition
    // keeps a very large bound from wrapping round to a time in the past.
    timer.expires_at(dvk_runtime::saturating_add(dvk_runtime::now(executor), bound));
    // The first of the two to finish ends the wait. The outcome is dropped, so the caller does not
    // learn whether the actor stopped or the time ran out.
    dvk_runtime::Coin coin;
    (void)co_await dvk_runtime::race(
        coin,
        state.async_wait_for(
            [](dvk_actors::ActorState s) { return s == dvk_actors::ActorState::Stopped; },
            dvk_runtime::deferred),
        timer.async_wait(dvk_runtime::deferred));
}

}  // namespace

// Takes `status` by value so that the handles stay alive in this coroutine while stop_within
// refers to them. The actors are stopped one after another and the waits add up: with a bound of
// five seconds they can come to fifteen.
dvk_runtime::Task<void> release_status_server(StatusServer status, dvk_runtime::Duration bound) {
    co_await stop_within(status.client_pool, bound);
    co_await stop_within(status.server_pool, bound);
    co_await stop_within(status.server_status, bound);
}

// Both parameters are taken by value, because a coroutine may still need them after its caller's
// expression has ended.
dvk_runtime::Task<dvk_common::Result<StatusServer, dvk_common::Cause>> create_status_server(
    Settings settings, dvk_runtime::Executor executor) {
    auto pool = vantic_sink_opcua::spawn_server_pool(executor);
    // Store reads and possibly a new 4096-bit key: off the runtime's workers.
    auto config = co_await dvk_runtime::spawn_blocking(
        [opcua = std::move(settings.opcua)] { return application_description(opcua); });
    if (!config) {
        co_return dvk_common::unexpected(dvk_common::Cause(std::move(config).error()));
    }
    // The configuration is passed as a reference and kept, since it is part of the result at the
    // end.
    auto server = co_await vantic_sink_opcua::request_server(pool, *config);
    if (!server) {
        co_return dvk_common::unexpected(dvk_common::Cause(std::move(server).error()));
    }
    if (auto nodes = create_diagnostics_nodes(*server); !nodes) {
        // The pool's stop releases the server once this reference is gone.
        server->reset();
        // The error is returned after the pool has stopped or the bound has passed, so that a
        // caller who tries again is less likely to meet the old server.
        co_await stop_within(pool, kStatusServerReleaseBound);
        co_return dvk_common::unexpected(dvk_common::Cause(std::move(nodes).error()));
    }
    // The internal clients of the alarm jobs must trust the certificate this
    // server presents.
    std::vector<dvk_certificate_manager::Certificate> own;
    {
        // The inner block ends the hold on the lock before the client pool is created and the
        // server reference is moved away.
        auto lock = (*server)->lock();
        // A server without a certificate leaves the list empty, which is not an error here.
        if (auto certificate = opcua_binding::own_certificate(lock)) {
            own.push_back(std::move(*certificate));
        }
    }
    // Must come before the next line, which moves the server reference out of `server`.
    auto client_pool = create_client_pool(executor, *server, std::move(own));
    auto server_status = spawn_server_status(std::move(*server), executor);
    // The configuration goes along because it carries the fingerprint in use, which
    // with_resolved_certificate reads from it.
    co_return StatusServer{std::move(pool), std::move(server_status), std::move(client_pool),
                           std::move(*config)};
}

}  // namespace mevra_opcua_server
