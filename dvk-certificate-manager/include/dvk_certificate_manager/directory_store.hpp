#pragma once

// A certificate store kept as folders, so that an operator can inspect and
// move certificates with ordinary file tools:
//
//   root/{own,trusted,rejected}/      the buckets; at least one must exist
//   bucket/certs/                     certificate files, PEM or DER, any name
//   bucket/private/                   key files, "<certificate file stem>.key"
//
// A certificate written by the store is "certs/<common name>-<thumbprint>.pem",
// its key "private/<same stem>.key" (mode 0600, folder 0700). Links inside a
// bucket are never followed. Every lookup lists the folder anew.

#include <filesystem>
#include <optional>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/store_errors.hpp"
#include "dvk_certificate_manager/store_location.hpp"
#include "dvk_common/result.hpp"

namespace dvk_certificate_manager {

class Bucket {
  public:
    Bucket(std::filesystem::path folder, BucketKind kind)
        : folder_(std::move(folder)), kind_(kind) {}

    // Creates the bucket's certs folder and every missing folder above it.
    static dvk_common::Result<Bucket, DirectoryStoreError> create(std::filesystem::path folder,
                                                                  BucketKind kind);

    [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
    [[nodiscard]] BucketKind kind() const { return kind_; }

  private:
    std::filesystem::path folder_;
    BucketKind kind_;
};

class DirectoryStore {
  public:
    // Lists the root folder and the buckets it holds; creates nothing.
    static dvk_common::Result<DirectoryStore, DirectoryStoreError> open(std::filesystem::path root);

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // The bucket found at opening, or BucketNotAvailable.
    [[nodiscard]] dvk_common::Result<Bucket, DirectoryStoreError> bucket(BucketKind kind) const;
    [[nodiscard]] dvk_common::Result<Bucket, DirectoryStoreError> own() const {
        return bucket(BucketKind::Own);
    }
    [[nodiscard]] dvk_common::Result<Bucket, DirectoryStoreError> trusted() const {
        return bucket(BucketKind::Trusted);
    }
    [[nodiscard]] dvk_common::Result<Bucket, DirectoryStoreError> rejected() const {
        return bucket(BucketKind::Rejected);
    }

  private:
    explicit DirectoryStore(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path root_;
    std::optional<Bucket> own_;
    std::optional<Bucket> trusted_;
    std::optional<Bucket> rejected_;
};

// The first certificate of the first file that matches.
dvk_common::Result<std::optional<Certificate>, DirectoryStoreError> bucket_find_certificate(
    const Bucket& bucket, const CertificateQuery& query);

// The key of the first matching file; a missing or unreadable key is absence.
dvk_common::Result<std::optional<PrivateKey>, DirectoryStoreError> bucket_load_private_key(
    const Bucket& bucket, const CertificateQuery& query);

// Writes the certificate file and, with a key, the key file. In the rejected
// bucket, the oldest certificate files the store wrote are removed beyond
// kMaxRejectedCertificates.
dvk_common::Result<void, DirectoryStoreError> bucket_write_certificate(
    const Bucket& bucket, const Certificate& certificate, const PrivateKey* key);

}  // namespace dvk_certificate_manager
