#pragma once

// The errors of the certificate stores, and CertificateManagerError, the error
// of every store operation.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "dvk_certificate_manager/certificate_error.hpp"
#include "dvk_certificate_manager/os_error.hpp"
#include "dvk_common/error.hpp"

namespace dvk_certificate_manager {

// An error of the system certificate store and key storage layer.
class SystemStoreError {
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
    };

    SystemStoreError(Code code, std::string subject, std::optional<OsError> os = {});

    [[nodiscard]] Code code() const { return code_; }
    // What the error concerns: a path, a key name or a parameter.
    [[nodiscard]] const std::string& subject() const { return subject_; }
    // The operating system's error, for Io.
    [[nodiscard]] const dvk_common::Cause& cause() const { return cause_; }

  private:
    Code code_;
    std::string subject_;
    dvk_common::Cause cause_;
};

std::string to_string(const SystemStoreError& error);

class DirectoryStoreError {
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
    // The operating system's error, where the variant has one.
    [[nodiscard]] const dvk_common::Cause& cause() const { return cause_; }

  private:
    DirectoryStoreError(Kind kind, std::filesystem::path path, dvk_common::Cause cause,
                        std::string folder_name = {})
        : kind_(kind),
          path_(std::move(path)),
          folder_name_(std::move(folder_name)),
          cause_(std::move(cause)) {}

    Kind kind_;
    std::filesystem::path path_;
    std::string folder_name_;
    dvk_common::Cause cause_;
};

std::string to_string(const DirectoryStoreError& error);

class WindowsStoreError {
  public:
    enum class Kind {
        FailedToLoadPrivateKey,
        FailedToOpenCertificateStore,
        CertificateFailure,
        Generic
    };

    static WindowsStoreError failed_to_load_private_key(SystemStoreError error);
    static WindowsStoreError failed_to_open_certificate_store(SystemStoreError error);
    static WindowsStoreError certificate_failure(CertificateError error);
    static WindowsStoreError generic(SystemStoreError error);

    [[nodiscard]] Kind kind() const { return kind_; }
    // The system store's error, for every kind but CertificateFailure.
    [[nodiscard]] const SystemStoreError* system_error() const {
        return std::get_if<SystemStoreError>(&detail_);
    }
    [[nodiscard]] const dvk_common::Cause& cause() const { return cause_; }

  private:
    WindowsStoreError(Kind kind, std::variant<SystemStoreError, CertificateError> detail,
                      dvk_common::Cause cause)
        : kind_(kind), detail_(std::move(detail)), cause_(std::move(cause)) {}

    Kind kind_;
    std::variant<SystemStoreError, CertificateError> detail_;
    dvk_common::Cause cause_;
};

std::string to_string(const WindowsStoreError& error);

class WindowsPathError {
  public:
    enum class Kind { NotAStoreLocation, MissingServiceName, InvalidServiceName };

    WindowsPathError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    [[nodiscard]] Kind kind() const { return kind_; }
    // The whole text (NotAStoreLocation) or the service name (InvalidServiceName).
    [[nodiscard]] const std::string& text() const { return text_; }

  private:
    Kind kind_;
    std::string text_;
};

std::string to_string(const WindowsPathError& error);

class CertificateManagerError {
  public:
    enum class Kind {
        WindowsCertStoreNotSupported,
        DirectoryStoreFailure,
        WindowsCertStoreError,
        ErrorInWindowsCertStorePath,
        CertificateError,
    };

    static CertificateManagerError windows_cert_store_not_supported();
    static CertificateManagerError directory_store_failure(DirectoryStoreError error);
    static CertificateManagerError windows_cert_store_error(WindowsStoreError error);
    static CertificateManagerError error_in_windows_cert_store_path(WindowsPathError error);
    // Every certificate error converts into this one.
    CertificateManagerError(CertificateError error);  // NOLINT(google-explicit-constructor)

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const dvk_common::Cause& cause() const { return cause_; }
    [[nodiscard]] const DirectoryStoreError* directory_store_error() const {
        return std::get_if<DirectoryStoreError>(&detail_);
    }
    [[nodiscard]] const WindowsStoreError* windows_store_error() const {
        return std::get_if<WindowsStoreError>(&detail_);
    }
    [[nodiscard]] const WindowsPathError* windows_path_error() const {
        return std::get_if<WindowsPathError>(&detail_);
    }
    [[nodiscard]] const CertificateError* certificate_error() const {
        return std::get_if<CertificateError>(&detail_);
    }

    friend std::string to_string(const CertificateManagerError& error) { return error.text_; }

  private:
    using Detail = std::variant<std::monostate, DirectoryStoreError, WindowsStoreError,
                                WindowsPathError, CertificateError>;
    CertificateManagerError(Kind kind, Detail detail, std::string text, dvk_common::Cause cause)
        : kind_(kind),
          detail_(std::move(detail)),
          text_(std::move(text)),
          cause_(std::move(cause)) {}

    Kind kind_;
    Detail detail_;
    std::string text_;
    dvk_common::Cause cause_;
};

}  // namespace dvk_certificate_manager
