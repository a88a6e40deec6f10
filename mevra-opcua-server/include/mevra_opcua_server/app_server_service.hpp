#pragma once

// The connection service: checks every 10 seconds that the Mevra server
// answers, logs when the connection comes, goes or reports another version,
// and hands the connection flag to the diagnostics after every check.

#include <memory>
#include <optional>
#include <string>

#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/duration.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/error.hpp"
#include "mevra_api/records.hpp"

namespace mevra_opcua_server {

// Where the flag goes: the status server's `SetConnected`, asked and awaited.
class ConnectionStatusTarget {
  public:
    ConnectionStatusTarget() = default;
    ConnectionStatusTarget(const ConnectionStatusTarget&) = delete;
    ConnectionStatusTarget& operator=(const ConnectionStatusTarget&) = delete;
    ConnectionStatusTarget(ConnectionStatusTarget&&) = delete;
    ConnectionStatusTarget& operator=(ConnectionStatusTarget&&) = delete;
    virtual ~ConnectionStatusTarget() = default;

    virtual dvk_runtime::Task<dvk_common::Result<void, dvk_common::Cause>> set_connected(
        bool connected) = 0;
};

// The time between two checks.
inline constexpr dvk_runtime::Duration kConnectionCheckPeriod =
    dvk_runtime::Duration::from_secs(10);

// The new last version after a check, logging the change it makes.
[[nodiscard]] std::optional<mevra_api::Version> update_connection_status(
    const std::optional<mevra_api::Version>& last_version,
    const dvk_common::Result<mevra_api::Version, mevra_api::ApiError>& check);

struct CheckConnection : dvk_actors::Tell<> {};

class AppServerService {
  public:
    static constexpr std::string_view actor_name = "AppServerService";
    static constexpr std::string_view module_path = "mevra_opcua_server::app_server_service";
    using Messages = dvk_actors::Messages<CheckConnection>;

    AppServerService(mevra_api::V2Client client, std::shared_ptr<ConnectionStatusTarget> status)
        : client_(std::move(client)), server_status_(std::move(status)) {}

    dvk_runtime::Task<CheckConnection::Result> handle(
        CheckConnection message, dvk_actors::ActorContext<AppServerService>& ctx);

  private:
    mevra_api::V2Client client_;
    std::optional<mevra_api::Version> last_version_;
    std::shared_ptr<ConnectionStatusTarget> server_status_;
};

// Spawns the service and its periodic check, the first one at once.
[[nodiscard]] dvk_common::Result<dvk_actors::Handle<AppServerService>,
                                 dvk_actors::SendIntervalError>
start_app_server_service(mevra_api::V2Client client, std::shared_ptr<ConnectionStatusTarget> status,
                         const dvk_runtime::Executor& executor,
                         dvk_runtime::Duration period = kConnectionCheckPeriod);

}  // namespace mevra_opcua_server
