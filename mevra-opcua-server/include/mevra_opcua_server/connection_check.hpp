#pragma once

// The check that the Mevra server answers its API, as the start-up and the
// connection service run it. The check itself and its hints belong to the API
// client; these are the program's names for them.

#include <utility>

#include "mevra_api/probe.hpp"

namespace mevra_opcua_server {

// health, then version; logs nothing.
inline dvk_runtime::Task<dvk_common::Result<mevra_api::Version, mevra_api::ApiError>>
check_connection(mevra_api::V2Client client) {
    return mevra_api::probe_api(std::move(client));
}

// check_connection for the start-up: warns about unchecked certificates and
// logs the hints that fit a failure.
inline dvk_runtime::Task<dvk_common::Result<mevra_api::Version, mevra_api::ApiError>>
check_connection_with_hints(mevra_api::V2Client client, mevra_api::ApiConfig config) {
    return mevra_api::probe_api_with_hints(std::move(config), std::move(client));
}

}  // namespace mevra_opcua_server
