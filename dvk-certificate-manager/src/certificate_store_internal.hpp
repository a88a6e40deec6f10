#pragma once

// What the store and bucket handles hold, and the openers that take the roots
// of the system stores (the tests give them their own).

#include <memory>
#include <variant>

#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_certificate_manager/directory_store.hpp"
#include "system_store.hpp"
#include "windows_store.hpp"

namespace dvk_certificate_manager {

struct CertificateStore::Impl {
    struct Windows {
        WindowsStoreLocation location;
        system_store::Roots roots;
    };

    std::variant<DirectoryStore, Windows> kind;
};

struct BucketStore::Impl {
    std::variant<Bucket, WindowsStore> kind;
};

// The handle of an opened bucket.
inline BucketStore bucket_store(std::variant<Bucket, WindowsStore> kind) {
    return BucketStore(std::make_unique<BucketStore::Impl>(BucketStore::Impl{std::move(kind)}));
}

// The system stores of a "Cert:\" location live under `roots`.
dvk_common::Result<CertificateStore, CertificateManagerError> open_certificate_store(
    const StoreLocation& location, const system_store::Roots& roots);

dvk_common::Result<BucketStore, CertificateManagerError> create_bucket(
    const BucketLocation& location, const system_store::Roots& roots);

}  // namespace dvk_certificate_manager
