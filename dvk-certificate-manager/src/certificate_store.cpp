/*
 * Gives directory stores and Windows system stores one interface, and decides from the buckets
 * whether a certificate is trusted. Each handle holds a variant of the two kinds; an operation
 * visits it, calls the function for that kind and converts its error to CertificateManagerError. A
 * store opens its buckets anew for each request and keeps none of them. Tests can pass their own
 * roots for the system stores, while the public functions use the system default.
 */
#include "dvk_certificate_manager/certificate_store.hpp"

#include "certificate_store_internal.hpp"
#include "dvk_common/try.hpp"

namespace dvk_certificate_manager {

namespace {

// Merges several lambdas into one callable with an overload per variant alternative, as std::visit
// needs. An alternative without a lambda then fails to compile instead of being missed at run
// time.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Wraps the error of either kind of bucket into the top-level error.
template <class T>
dvk_common::Result<T, CertificateManagerError> lifted(
    dvk_common::Result<T, DirectoryStoreError> result) {
    return std::move(result).transform_error(&CertificateManagerError::directory_store_failure);
}

// The overload is chosen by the error type of the result. Both give the same return type, which
// std::visit demands of the lambdas for the two kinds.
template <class T>
dvk_common::Result<T, CertificateManagerError> lifted(
    dvk_common::Result<T, WindowsStoreError> result) {
    return std::move(result).transform_error(&CertificateManagerError::windows_cert_store_error);
}

// The shared state is const, so handles that share it cannot change it under one another.
CertificateStore certificate_store(
    std::variant<DirectoryStore, CertificateStore::Impl::Windows> kind) {
    return CertificateStore(
        std::make_shared<const CertificateStore::Impl>(CertificateStore::Impl{std::move(kind)}));
}

// Maps the bucket kind to a sub-folder or to a system store name, such as Rejected to Disallowed.
// The `false` passed to open_windows_store is the one difference from create_bucket, which passes
// `true` for a system store.
dvk_common::Result<BucketStore, CertificateManagerError> open_bucket(const CertificateStore& store,
                                                                     BucketKind kind) {
    return std::visit(
        Overloaded{
            [&](const DirectoryStore& directory) {
                return lifted(directory.bucket(kind)).transform(bucket_store);
            },
            [&](const CertificateStore::Impl::Windows& windows) {
                return lifted(open_windows_store(windows.location, bucket_store_name(kind), false,
                                                 windows.roots))
                    .transform(bucket_store);
            },
        },
        store.impl().kind);
}

// Whether the bucket holds a certificate of that thumbprint, and which.
dvk_common::Result<std::optional<Certificate>, CertificateManagerError> look_up(
    const CertificateStore& store, BucketKind kind, const CertificateQuery& query) {
    return open_bucket(store, kind).and_then([&](const BucketStore& bucket) {
        return find_certificate(bucket, query);
    });
}

}  // namespace

std::string_view to_string(TrustStatus status) {
    switch (status) {
        case TrustStatus::Trusted:
            return "Trusted";
        case TrustStatus::Untrusted:
            return "Untrusted";
        case TrustStatus::Unknown:
            return "Unknown";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new status is not handled.
    return {};
}

// The special members are defined here rather than inline because destroying the unique_ptr needs
// the complete Impl, which the internal header provides.
BucketStore::BucketStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BucketStore::BucketStore(BucketStore&& other) noexcept = default;
BucketStore& BucketStore::operator=(BucketStore&& other) noexcept = default;
BucketStore::~BucketStore() = default;

// For a system store this only records the location and roots and cannot fail; trouble with the
// store itself appears when a bucket is opened. For a directory, DirectoryStore::open runs now and
// its error is returned at once. The path pointer is not null there, since a location that is not
// a Windows one holds a path.
dvk_common::Result<CertificateStore, CertificateManagerError> open_certificate_store(
    const StoreLocation& location, const system_store::Roots& roots) {
    if (const auto* windows = location.windows_location()) {
        return certificate_store(CertificateStore::Impl::Windows{*windows, roots});
    }
    return lifted(DirectoryStore::open(*location.directory_path()))
        .transform([](DirectoryStore store) { return certificate_store(std::move(store)); });
}

dvk_common::Result<CertificateStore, CertificateManagerError> CertificateStore::open(
    const StoreLocation& location) {
    return open_certificate_store(location, system_store::Roots::system_default());
}

// Works from a bucket location alone, so no CertificateStore has to be opened first. The roots
// matter only for system stores; the directory branch ignores them.
dvk_common::Result<BucketStore, CertificateManagerError> create_bucket(
    const BucketLocation& location, const system_store::Roots& roots) {
    return std::visit(
        Overloaded{
            [&](const BucketLocation::Directory& directory) {
                return lifted(Bucket::create(directory.folder, location.kind()))
                    .transform(bucket_store);
            },
            [&](const BucketLocation::Windows& windows) {
                return lifted(open_windows_store(windows.location, windows.name, true, roots))
                    .transform(bucket_store);
            },
        },
        location.where());
}

dvk_common::Result<BucketStore, CertificateManagerError> create_bucket(
    const BucketLocation& location) {
    return create_bucket(location, system_store::Roots::system_default());
}

dvk_common::Result<BucketStore, CertificateManagerError> open_own_bucket(
    const CertificateStore& store) {
    return open_bucket(store, BucketKind::Own);
}

dvk_common::Result<BucketStore, CertificateManagerError> open_rejected_bucket(
    const CertificateStore& store) {
    return open_bucket(store, BucketKind::Rejected);
}

// Searches only the given bucket. An empty optional means that nothing matched, while an error
// means the search itself failed, and callers such as check_trust depend on that difference.
dvk_common::Result<std::optional<Certificate>, CertificateManagerError> find_certificate(
    const BucketStore& bucket, const CertificateQuery& query) {
    return std::visit(Overloaded{
                          [&](const Bucket& directory) {
                              return lifted(bucket_find_certificate(directory, query));
                          },
                          [&](const WindowsStore& windows) {
                              return lifted(windows_find_certificate(windows, query));
                          },
                      },
                      bucket.impl().kind);
}

dvk_common::Result<std::optional<PrivateKey>, CertificateManagerError> find_private_key(
    const BucketStore& bucket, const CertificateQuery& query) {
    return std::visit(Overloaded{
                          [&](const Bucket& directory) {
                              return lifted(bucket_load_private_key(directory, query));
                          },
                          [&](const WindowsStore& windows) {
                              return lifted(windows_find_private_key(windows, query));
                          },
                      },
                      bucket.impl().kind);
}

// The key pointer is passed on unchanged to the function for the bucket's kind.
dvk_common::Result<void, CertificateManagerError> add_certificate(const BucketStore& bucket,
                                                                  const Certificate& certificate,
                                                                  const PrivateKey* key) {
    return std::visit(Overloaded{
                          [&](const Bucket& directory) {
                              return lifted(bucket_write_certificate(directory, certificate, key));
                          },
                          [&](const WindowsStore& windows) {
                              return lifted(windows_add_certificate(windows, certificate, key));
                          },
                      },
                      bucket.impl().kind);
}

// Rejection outweighs trust: a certificate found in both buckets is Untrusted, and one found in
// neither is Unknown. Both buckets are consulted even after a hit in the rejected one, so a
// failure to read the trusted bucket is returned as an error and not hidden behind Untrusted.
dvk_common::Result<TrustStatus, CertificateManagerError> check_trust(
    const CertificateStore& store, const Certificate& certificate) {
    const Thumbprint thumbprint = certificate_thumbprint(certificate);
    const CertificateQuery query = CertificateQuery::thumbprint(thumbprint);
    DVK_TRY_ASSIGN(auto rejected, look_up(store, BucketKind::Rejected, query));
    const bool in_rejected = rejected.has_value();
    // Only the fact of the hit is needed from here on, so the certificate is released before the
    // second lookup.
    rejected.reset();
    DVK_TRY_ASSIGN(const auto trusted, look_up(store, BucketKind::Trusted, query));
    if (!trusted) {
        return in_rejected ? TrustStatus::Untrusted : TrustStatus::Unknown;
    }
    // A matching thumbprint is not enough for Trusted: the stored certificate must also equal the
    // presented one field by field. If only the thumbprints agree, the answer is Untrusted rather
    // than Unknown.
    return !in_rejected && *trusted == certificate ? TrustStatus::Trusted : TrustStatus::Untrusted;
}

}  // namespace dvk_certificate_manager
