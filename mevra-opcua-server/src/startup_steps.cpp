/*
 * Carries out two startup steps: creating the certificate store's buckets, and building the API
 * client together with the cache it comes from.
 */
#include "mevra_opcua_server/startup_steps.hpp"

#include <array>

#include "dvk_certificate_manager/store_location.hpp"

namespace mevra_opcua_server {

dvk_common::Result<void, dvk_certificate_manager::CertificateManagerError>
prepare_certificate_store(const Settings& settings) {
    using dvk_certificate_manager::BucketKind;
    const auto& store = settings.opcua.certificate.store_path;
    // A store path that is not configured is no error; there is just nothing to create.
    if (!store) {
        return {};
    }
    constexpr std::array kBuckets{BucketKind::Own, BucketKind::Trusted, BucketKind::Rejected};
    for (const BucketKind kind : kBuckets) {
        // Opened only to be created; closed again at once.
        auto bucket = dvk_certificate_manager::create_bucket(
            dvk_certificate_manager::bucket_location(*store, kind));
        if (!bucket) {
            return dvk_common::unexpected(std::move(bucket).error());
        }
    }
    return {};
}

dvk_common::Result<ApiClient, mevra_api::ApiError> create_api_client(
    const mevra_api::ApiConfig& config) {
    // The cache moves into the result beside the client, so both live as long as the caller keeps
    // the ApiClient.
    mevra_api::SharedClientCache cache;
    auto client = mevra_api::get_client(cache, config);
    if (!client) {
        return dvk_common::unexpected(std::move(client).error());
    }
    return ApiClient{std::move(cache), std::move(*client)};
}

}  // namespace mevra_opcua_server
