#pragma once

// The certificate store behind one set of operations, whichever kind it is:
// a directory store, or the system stores of a "Cert:\" location. Nothing is
// cached: every lookup reads the store anew. Operations do not log.

#include <optional>
#include <variant>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/directory_store.hpp"
#include "dvk_certificate_manager/store_errors.hpp"
#include "dvk_certificate_manager/store_location.hpp"
#include "dvk_certificate_manager/system_store.hpp"
#include "dvk_certificate_manager/windows_store.hpp"
#include "dvk_common/result.hpp"

namespace dvk_certificate_manager {

enum class TrustStatus { Trusted, Untrusted, Unknown };

std::string_view to_string(TrustStatus status);

// An opened store: a DirectoryStore, or a system store location, whose stores
// are opened per operation. May be shared between threads.
class CertificateStore {
  public:
    struct Windows {
        WindowsStoreLocation location;
        system_store::Roots roots;
    };

    // The system stores of a "Cert:\" location live under `roots`.
    static dvk_common::Result<CertificateStore, CertificateManagerError> open(
        const StoreLocation& location,
        const system_store::Roots& roots = system_store::Roots::system_default());

    [[nodiscard]] const std::variant<DirectoryStore, Windows>& kind() const { return kind_; }

  private:
    explicit CertificateStore(std::variant<DirectoryStore, Windows> kind)
        : kind_(std::move(kind)) {}

    std::variant<DirectoryStore, Windows> kind_;
};

// One opened bucket: a directory bucket, or an open system store (closed when
// the BucketStore is released). Stays usable after its CertificateStore is gone.
class BucketStore {
  public:
    explicit BucketStore(Bucket bucket) : kind_(std::move(bucket)) {}
    explicit BucketStore(WindowsStore store) : kind_(std::move(store)) {}

    [[nodiscard]] const std::variant<Bucket, WindowsStore>& kind() const { return kind_; }

  private:
    std::variant<Bucket, WindowsStore> kind_;
};

// Opens the bucket, creating it when missing: a directory bucket's folder with
// its certs folder, or the system store.
dvk_common::Result<BucketStore, CertificateManagerError> create_bucket(
    const BucketLocation& location,
    const system_store::Roots& roots = system_store::Roots::system_default());

// The bucket must exist (there is no opener for trusted: only check_trust reads it).
dvk_common::Result<BucketStore, CertificateManagerError> open_own_bucket(
    const CertificateStore& store);
dvk_common::Result<BucketStore, CertificateManagerError> open_rejected_bucket(
    const CertificateStore& store);

dvk_common::Result<std::optional<Certificate>, CertificateManagerError> find_certificate(
    const BucketStore& bucket, const CertificateQuery& query);

// The key of the certificate the same query finds; absent without one.
dvk_common::Result<std::optional<PrivateKey>, CertificateManagerError> find_private_key(
    const BucketStore& bucket, const CertificateQuery& query);

// `key` may be null.
dvk_common::Result<void, CertificateManagerError> add_certificate(const BucketStore& bucket,
                                                                  const Certificate& certificate,
                                                                  const PrivateKey* key);

// Trusted only when the trusted bucket holds an equal certificate and the
// rejected bucket does not hold it; Unknown when neither holds it.
dvk_common::Result<TrustStatus, CertificateManagerError> check_trust(
    const CertificateStore& store, const Certificate& certificate);

}  // namespace dvk_certificate_manager
