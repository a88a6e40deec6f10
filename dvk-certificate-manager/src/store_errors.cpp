#include "dvk_certificate_manager/store_errors.hpp"

#include <fmt/format.h>

namespace dvk_certificate_manager {

SystemStoreError::SystemStoreError(Code code, std::string subject, std::optional<OsError> os)
    : code_(code), subject_(std::move(subject)) {
    if (os) {
        cause_ = *os;
    }
}

std::string to_string(const SystemStoreError& error) {
    const std::string& subject = error.subject();
    switch (error.code()) {
        case SystemStoreError::Code::NotFound:
            return "No certificate in the store matches";
        case SystemStoreError::Code::NoKeyProperty:
            return "The certificate is linked to no private key";
        case SystemStoreError::Code::StoreNotFound:
            return fmt::format("The system certificate store '{}' does not exist", subject);
        case SystemStoreError::Code::KeyNotFound:
            return fmt::format("The key '{}' is not in the key storage", subject);
        case SystemStoreError::Code::ExportNotAllowed:
            return fmt::format("The export policy of the key '{}' forbids plain-text export",
                               subject);
        case SystemStoreError::Code::InvalidState:
            return fmt::format("The key '{}' is not in a state that allows this", subject);
        case SystemStoreError::Code::InvalidParameter:
            return fmt::format("Invalid parameter: {}", subject);
        case SystemStoreError::Code::BadData:
            return fmt::format("Unreadable data in '{}'", subject);
        case SystemStoreError::Code::Io:
            return fmt::format("Input or output failed at '{}'", subject);
    }
    return "System certificate store error";
}

DirectoryStoreError DirectoryStoreError::could_not_create_bucket(std::filesystem::path bucket,
                                                                 OsError os) {
    return {Kind::CouldNotCreateBucket, std::move(bucket), os};
}

DirectoryStoreError DirectoryStoreError::could_not_open_store(std::filesystem::path root,
                                                              OsError os) {
    return {Kind::CouldNotOpenStore, std::move(root), os};
}

DirectoryStoreError DirectoryStoreError::bucket_not_available(std::filesystem::path root,
                                                              std::string folder_name) {
    return {Kind::BucketNotAvailable, std::move(root), {}, std::move(folder_name)};
}

DirectoryStoreError DirectoryStoreError::at_least_one_bucket_required(std::filesystem::path root) {
    return {Kind::AtLeastOneBucketRequired, std::move(root), {}};
}

DirectoryStoreError DirectoryStoreError::could_not_open_bucket(std::filesystem::path folder,
                                                               OsError os) {
    return {Kind::CouldNotOpenBucket, std::move(folder), os};
}

DirectoryStoreError DirectoryStoreError::failed_to_create_certificate_file(
    std::filesystem::path file, OsError os) {
    return {Kind::FailedToCreateCertificateFile, std::move(file), os};
}

DirectoryStoreError DirectoryStoreError::failed_to_write_encoded(std::filesystem::path file,
                                                                 OsError os) {
    return {Kind::FailedToWriteEncoded, std::move(file), os};
}

DirectoryStoreError DirectoryStoreError::failed_to_create_private_directory(
    std::filesystem::path folder, OsError os) {
    return {Kind::FailedToCreatePrivateDirectory, std::move(folder), os};
}

DirectoryStoreError DirectoryStoreError::failed_to_create_key_file(std::filesystem::path file,
                                                                   OsError os) {
    return {Kind::FailedToCreateKeyFile, std::move(file), os};
}

std::string to_string(const DirectoryStoreError& error) {
    const std::string path = error.path().string();
    switch (error.kind()) {
        case DirectoryStoreError::Kind::CouldNotCreateBucket:
            return fmt::format("Failed to create certificate bucket at '{}'", path);
        case DirectoryStoreError::Kind::CouldNotOpenStore:
            return fmt::format("Failed to open certificate store at '{}'", path);
        case DirectoryStoreError::Kind::BucketNotAvailable:
            return fmt::format("Sub-folder '{}' of certificate store at '{}' does not exist",
                               error.folder_name(), path);
        case DirectoryStoreError::Kind::AtLeastOneBucketRequired:
            return fmt::format("Could not find a single certificate bucket at '{}'", path);
        case DirectoryStoreError::Kind::CouldNotOpenBucket:
            return fmt::format("Failed to open certificate bucket at '{}'", path);
        case DirectoryStoreError::Kind::FailedToCreateCertificateFile:
            return fmt::format("Failed to create file for certificate at '{}'", path);
        case DirectoryStoreError::Kind::FailedToWriteEncoded:
            return fmt::format("Failed to write encoded to '{}'", path);
        case DirectoryStoreError::Kind::FailedToCreatePrivateDirectory:
            return fmt::format("Failed to create 'private/' subdirectory at '{}'", path);
        case DirectoryStoreError::Kind::FailedToCreateKeyFile:
            return fmt::format("Failed to create file for private key at '{}'", path);
    }
    return "Directory certificate store error";
}

WindowsStoreError WindowsStoreError::failed_to_load_private_key(SystemStoreError error) {
    return {Kind::FailedToLoadPrivateKey, std::move(error), {}};
}

WindowsStoreError WindowsStoreError::failed_to_open_certificate_store(SystemStoreError error) {
    return {Kind::FailedToOpenCertificateStore, std::move(error), {}};
}

WindowsStoreError WindowsStoreError::certificate_failure(CertificateError error) {
    dvk_common::Cause cause = error;
    return {Kind::CertificateFailure, std::move(error), std::move(cause)};
}

WindowsStoreError WindowsStoreError::generic(SystemStoreError error) {
    dvk_common::Cause cause = error;
    return {Kind::Generic, std::move(error), std::move(cause)};
}

std::string to_string(const WindowsStoreError& error) {
    switch (error.kind()) {
        case WindowsStoreError::Kind::FailedToLoadPrivateKey:
            return "Loading the private key failed, this might be due to export restriction";
        case WindowsStoreError::Kind::FailedToOpenCertificateStore:
            return "Opening the certificate store failed";
        case WindowsStoreError::Kind::CertificateFailure:
            return "Couldn't serialize or deserialize certificate or key";
        case WindowsStoreError::Kind::Generic:
            return "Windows Error";
    }
    return "Windows Error";
}

std::string to_string(const WindowsPathError& error) {
    switch (error.kind()) {
        case WindowsPathError::Kind::NotAStoreLocation:
            return fmt::format("Not a Windows Certificate Store location: {}", error.text());
        case WindowsPathError::Kind::MissingServiceName:
            return "Service stores require the service's name";
        case WindowsPathError::Kind::InvalidServiceName:
            return fmt::format("The name '{}' is not a valid service name", error.text());
    }
    return "Invalid Windows Certificate Store path";
}

CertificateManagerError CertificateManagerError::windows_cert_store_not_supported() {
    return {Kind::WindowsCertStoreNotSupported,
            std::monostate(),
            "The provided path indicates the use of the Windows Certificate Store which is not "
            "supported on this platform",
            {}};
}

CertificateManagerError CertificateManagerError::directory_store_failure(
    DirectoryStoreError error) {
    dvk_common::Cause cause = error;
    return {Kind::DirectoryStoreFailure, std::move(error),
            "Error operating directory-based certificate store", std::move(cause)};
}

CertificateManagerError CertificateManagerError::windows_cert_store_error(WindowsStoreError error) {
    std::string text = to_string(error);
    dvk_common::Cause cause = error.cause();
    return {Kind::WindowsCertStoreError, std::move(error), std::move(text), std::move(cause)};
}

CertificateManagerError CertificateManagerError::error_in_windows_cert_store_path(
    WindowsPathError error) {
    std::string text = to_string(error);
    return {Kind::ErrorInWindowsCertStorePath, std::move(error), std::move(text), {}};
}

CertificateManagerError::CertificateManagerError(CertificateError error)
    : kind_(Kind::CertificateError), text_(to_string(error)), cause_(error.cause()) {
    detail_ = std::move(error);
}

}  // namespace dvk_certificate_manager
