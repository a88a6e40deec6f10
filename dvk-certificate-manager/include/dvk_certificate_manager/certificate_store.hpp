#pragma once

// The certificate store behind one set of operations, whichever kind it is:
// a directory store, or the system stores of a "Cert:\" location. Nothing is
// cached: every lookup reads the store anew. Operations do not log.

#include <memory>
#include <optional>
#include <string_view>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/store_errors.hpp"
#include "dvk_certificate_manager/store_location.hpp"
#include "dvk_common/result.hpp"

namespace dvk_certificate_manager {

enum class TrustStatus { Trusted, Untrusted, Unknown };

std::string_view to_string(TrustStatus status);

// An opened store: a directory store, or a system store location, whose
// stores are opened per operation. Copies share the opened store; it may be
// shared between threads.
class CertificateStore {
  public:
    // Which kind of store, with what it holds; defined by the library.
    struct Impl;

    // A "Cert:\" location is taken as it is: nothing is opened.
    static dvk_common::Result<CertificateStore, CertificateManagerError> open(
        const StoreLocation& location);

    explicit CertificateStore(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

    [[nodiscard]] const Impl& impl() const { return *impl_; }

  private:
    std::shared_ptr<const Impl> impl_;
};

// One opened bucket: a directory bucket, or an open system store (closed when
// the BucketStore is released). Stays usable after its CertificateStore is gone.
class BucketStore {
  public:
    // Which kind of bucket, with what it holds; defined by the library.
    struct Impl;

    explicit BucketStore(std::unique_ptr<Impl> impl);
    BucketStore(BucketStore&& other) noexcept;
    BucketStore& operator=(BucketStore&& other) noexcept;
    BucketStore(const BucketStore&) = delete;
    BucketStore& operator=(const BucketStore&) = delete;
    ~BucketStore();

    [[nodiscard]] const Impl& impl() const { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

// Opens the bucket, creating it when missing: a directory bucket's folder with
// its certs folder, or the system store.
dvk_common::Result<BucketStore, CertificateManagerError> create_bucket(
    const BucketLocation& location);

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
