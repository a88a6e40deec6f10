#pragma once

// The errors of the certificate stores, and CertificateManagerError, the error
// of every store operation.

#include <filesystem>
#include <optional>
#include <string>

#include "dvk_certificate_manager/certificate_error.hpp"
#include "dvk_certificate_manager/os_error.hpp"
#include "dvk_common/error_kind.hpp"

namespace dvk_certificate_manager {

// An error of the system certificate store and key storage layer.
class SystemStoreError : public dvk_common::ErrorBase {
  public:
    enum class Code {
        NotFound,          // no certificate matches the search
        NoKeyProperty,     // the certificate is linked to no key
        StoreNotFound,     // opened without creation, and missing
        KeyNotFound,       // the linked key is not in the key storage
        ExportNotAllowed,  // the key's export policy forbids plain-text export
        InvalidState,      // e.g. a key used before it is finalized
        InvalidParameter,
        BadData,  // a stored entry or a key blob that cannot be read
        Io,
        kind_count
    };

    // The operating system's error, where there is one, is the cause.
    SystemStoreError(Code code, std::string subject, std::optional<OsError> os = {});

    [[nodiscard]] Code code() const { return code_; }
    // What the error concerns: a path, a key name or a parameter.
    [[nodiscard]] const std::string& subject() const { return text(); }

  private:
    Code code_;
};

// The operating system's error, where the kind has one, is the cause.
class DirectoryStoreError : public dvk_common::ErrorBase {
  public:
    enum class Kind {
        CouldNotCreateBucket,
        CouldNotOpenStore,
        BucketNotAvailable,
        AtLeastOneBucketRequired,
        CouldNotOpenBucket,
        FailedToCreateCertificateFile,
        FailedToWriteEncoded,
        FailedToCreatePrivateDirectory,
        FailedToCreateKeyFile,
        kind_count
    };

    static DirectoryStoreError could_not_create_bucket(std::filesystem::path bucket, OsError os);
    static DirectoryStoreError could_not_open_store(std::filesystem::path root, OsError os);
    static DirectoryStoreError bucket_not_available(std::filesystem::path root,
                                                    std::string folder_name);
    static DirectoryStoreError at_least_one_bucket_required(std::filesystem::path root);
    static DirectoryStoreError could_not_open_bucket(std::filesystem::path folder, OsError os);
    static DirectoryStoreError failed_to_create_certificate_file(std::filesystem::path file,
                                                                 OsError os);
    static DirectoryStoreError failed_to_write_encoded(std::filesystem::path file, OsError os);
    static DirectoryStoreError failed_to_create_private_directory(std::filesystem::path folder,
                                                                  OsError os);
    static DirectoryStoreError failed_to_create_key_file(std::filesystem::path file, OsError os);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // The bucket's folder name, for BucketNotAvailable.
    [[nodiscard]] const std::string& folder_name() const { return folder_name_; }

  private:
    DirectoryStoreError(Kind kind, std::filesystem::path path, std::optional<OsError> os,
                        std::string folder_name = {});

    Kind kind_;
    std::filesystem::path path_;
    std::string folder_name_;
};

class WindowsStoreError : public dvk_common::ErrorBase {
  public:
    enum class Kind {
        FailedToLoadPrivateKey,
        FailedToOpenCertificateStore,
        CertificateFailure,
        Generic,
        kind_count
    };

    // The system store's error is kept, but it is no cause.
    static WindowsStoreError failed_to_load_private_key(SystemStoreError error);
    static WindowsStoreError failed_to_open_certificate_store(SystemStoreError error);
    // The error is the cause.
    static WindowsStoreError certificate_failure(CertificateError error);
    static WindowsStoreError generic(SystemStoreError error);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The system store's error, for every kind but CertificateFailure.
    [[nodiscard]] const SystemStoreError* system_error() const {
        return inner().as<SystemStoreError>();
    }

  private:
    WindowsStoreError(Kind kind, dvk_common::Carried carried);

    Kind kind_;
};

class WindowsPathError : public dvk_common::ErrorBase {
  public:
    enum class Kind { NotAStoreLocation, MissingServiceName, InvalidServiceName, kind_count };

    // `text`: the whole text (NotAStoreLocation) or the service name
    // (InvalidServiceName), then given by text().
    WindowsPathError(Kind kind, std::string text);

    [[nodiscard]] Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

class CertificateManagerError : public dvk_common::ErrorBase {
  public:
    enum class Kind {
        WindowsCertStoreNotSupported,
        DirectoryStoreFailure,
        WindowsCertStoreError,
        ErrorInWindowsCertStorePath,
        CertificateError,
        kind_count
    };

    static CertificateManagerError windows_cert_store_not_supported();
    // The directory store's error is the cause.
    static CertificateManagerError directory_store_failure(DirectoryStoreError error);
    // Text and cause of the carried error.
    static CertificateManagerError windows_cert_store_error(WindowsStoreError error);
    static CertificateManagerError error_in_windows_cert_store_path(WindowsPathError error);
    // Every certificate error converts into this one, with its text and cause.
    CertificateManagerError(CertificateError error);  // NOLINT(google-explicit-constructor)

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const DirectoryStoreError* directory_store_error() const {
        return inner().as<DirectoryStoreError>();
    }
    [[nodiscard]] const WindowsStoreError* windows_store_error() const {
        return inner().as<WindowsStoreError>();
    }
    [[nodiscard]] const WindowsPathError* windows_path_error() const {
        return inner().as<WindowsPathError>();
    }
    [[nodiscard]] const dvk_certificate_manager::CertificateError* certificate_error() const {
        return inner().as<dvk_certificate_manager::CertificateError>();
    }

  private:
    CertificateManagerError(Kind kind, dvk_common::Carried carried);

    Kind kind_;
};

}  // namespace dvk_certificate_manager
