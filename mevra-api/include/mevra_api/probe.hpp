#pragma once

// The connection check: is the Mevra server reachable, does it speak API
// version 2 and does it accept the key; and the hints that tell the user what
// to look at when it does not.

#include <string>

#include "dvk_common/result.hpp"
#include "dvk_runtime/executor.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/config.hpp"
#include "mevra_api/error.hpp"
#include "mevra_api/records.hpp"

namespace mevra_api {

// The pages of the product documentation that the hints point to. Settings of
// the program: the defaults are placeholders, to be replaced by the operator's
// own documentation pages.
struct DocumentationLinks {
    std::string ports_overview = "https://docs.example.invalid/mevra/ports";
    std::string own_tls_certificate = "https://docs.example.invalid/mevra/own-tls-certificate";
    std::string api_keys = "https://docs.example.invalid/mevra/api-keys";
    std::string update = "https://docs.example.invalid/mevra/update";
    std::string api_v2 = "https://docs.example.invalid/mevra/api-v2";

    friend bool operator==(const DocumentationLinks&, const DocumentationLinks&) = default;
};

// health, then version; logs nothing.
dvk_runtime::Task<dvk_common::Result<Version, ApiError>> probe_api(V2Client client,
                                                                   DocumentationLinks links = {});

// probe_api, after warning about unchecked certificates, logging the hints that
// fit a failure; ExpiredApiKey is given as InvalidApiKey.
dvk_runtime::Task<dvk_common::Result<Version, ApiError>> probe_api_with_hints(
    ApiConfig config, V2Client client, DocumentationLinks links = {});

}  // namespace mevra_api
