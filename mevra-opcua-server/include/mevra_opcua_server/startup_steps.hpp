#pragma once

// The single steps of the start-up that need nothing of the running system:
// the certificate store's folders, the API client with its shared cache, and
// the collection of the failures of the steps the program can run without.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_common/result.hpp"
#include "dvk_tracing.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/config.hpp"
#include "mevra_opcua_server/settings.hpp"

namespace mevra_opcua_server {

inline constexpr std::string_view kStartupTarget = "mevra_opcua_server";

// What the diagnostics show in `Errors` after the start: per failed step its
// context, ": " and the error's display text, in the order of the steps.
using StartupErrors = std::vector<std::string>;

// The step's value, or nothing after an ERROR event (fields `err` and
// `error_description`) and an entry in `errors`; the entry is added whatever
// the log filter lets through.
template <class T, dvk_common::DisplayableError E>
std::optional<T> collect_startup_error(dvk_common::Result<T, E> result, std::string_view context,
                                       StartupErrors& errors) {
    if (result) {
        return std::move(*result);
    }
    std::string text = to_string(result.error());
    DVK_ERROR(kStartupTarget, "", {"err", text}, {"error_description", std::string(context)});
    errors.push_back(std::string(context) + ": " + text);
    return std::nullopt;
}

// With a store path: the buckets own, trusted and rejected, in this order,
// each created when missing (a directory store gets `<bucket>/certs`); the
// first failure ends it. Without one: nothing.
dvk_common::Result<void, dvk_certificate_manager::CertificateManagerError>
prepare_certificate_store(const Settings& settings);

// The one cache of API clients that every user shares, and the client for
// `config` taken from it.
struct ApiClient {
    mevra_api::SharedClientCache cache;
    mevra_api::V2Client client;
};
dvk_common::Result<ApiClient, mevra_api::ApiError> create_api_client(
    const mevra_api::ApiConfig& config);

}  // namespace mevra_opcua_server
