/*
 * Runs an actor that checks the Mevra Application Server at a fixed period and passes on whether
 * it answers. Each CheckConnection message leads to one check, whose result
 * update_connection_status turns into log lines and the version to remember. That version links
 * one check to the next, and its presence is the connected state.
 */
#include "mevra_opcua_server/app_server_service.hpp"

#include "dvk_tracing.hpp"
#include "mevra_opcua_server/connection_check.hpp"

namespace mevra_opcua_server {
namespace {
constexpr std::string_view kServiceTarget = "mevra_opcua_server::app_server_service";
constexpr std::string_view kStatusTarget =
    "mevra_opcua_server::app_server_service::connection_status";
}  // namespace

// Logs changes only. The results 1.0, 1.0, failure, failure after an empty start give one
// "established" line, nothing, one warning, nothing. The return value has to be passed in as
// last_version the next time, or these changes go unnoticed.
std::optional<mevra_api::Version> update_connection_status(
    const std::optional<mevra_api::Version>& last_version,
    const dvk_common::Result<mevra_api::Version, mevra_api::ApiError>& check) {
    if (!check) {
        if (last_version) {
            DVK_WARN(kStatusTarget, "connection to the Mevra Application Server was lost");
        }
        return std::nullopt;
    }
    if (!last_version) {
        DVK_INFO(kStatusTarget, "connection established to Mevra Application Server",
                 {"version", to_string(*check)});
    } else if (*last_version != *check) {
        DVK_INFO(kStatusTarget, "received new version from Mevra Application Server",
                 {"version", to_string(*check)});
    }
    return *check;
}

dvk_runtime::Task<CheckConnection::Result> AppServerService::handle(
    CheckConnection /*message*/, dvk_actors::ActorContext<AppServerService>& /*ctx*/) {
    const auto check = co_await check_connection(client_);
    last_version_ = update_connection_status(last_version_, check);
    // Sent after every check, also when nothing changed, so a state that could not be delivered is
    // sent again with the next tick.
    const auto updated = co_await server_status_->set_connected(last_version_.has_value());
    if (!updated) {
        DVK_ERROR(kServiceTarget, "updating connection state failed",
                  {"err", updated.error().text()});
    }
    co_return CheckConnection::Result{};
}

dvk_common::Result<dvk_actors::Handle<AppServerService>, dvk_actors::SendIntervalError>
start_app_server_service(mevra_api::V2Client client, std::shared_ptr<ConnectionStatusTarget> status,
                         const dvk_runtime::Executor& executor, dvk_runtime::Duration period) {
    auto handle = dvk_actors::ActorBuilder<AppServerService>(
                      AppServerService(std::move(client), std::move(status)))
                      .spawn(executor);
    // The periodic sender ends by itself when the service stops.
    auto ticks = dvk_actors::send_interval(handle, CheckConnection{}, period);
    if (!ticks) {
        return dvk_common::unexpected(ticks.error());
    }
    return handle;
}

}  // namespace mevra_opcua_server
