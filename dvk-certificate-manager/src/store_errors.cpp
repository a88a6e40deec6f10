/*
 * Builds the error values of the certificate stores from tables of name, message and cause rule. A
 * constructor picks the row by its kind or code and passes it to ErrorBase with a Carried, which
 * holds the texts for the "{}" places, a debug text and, where there is one, an inner error.
 * Errors nest: a system store error can be carried by a Windows store error, and that in turn by a
 * certificate manager error. The named factories fix which kind goes with which arguments, so
 * callers do not pair them by hand.
 */
#include "dvk_certificate_manager/store_errors.hpp"

#include "dvk_common/text.hpp"

namespace dvk_certificate_manager {

namespace {

using dvk_common::Carried;
using dvk_common::CauseRule;

// The constructor indexes this table with the code and supplies exactly one text, the subject. A
// message here can therefore have at most one "{}" place; the first two rows have none, and for
// them the subject shows up only in the debug text.
constexpr dvk_common::ErrorRows<SystemStoreError::Code> system_store_error_rows({
    {"NotFound", "No certificate in the store matches", CauseRule::Carried},
    {"NoKeyProperty", "The certificate is linked to no private key", CauseRule::Carried},
    {"StoreNotFound", "The system certificate store '{}' does not exist", CauseRule::Carried},
    {"KeyNotFound", "The key '{}' is not in the key storage", CauseRule::Carried},
    {"ExportNotAllowed", "The export policy of the key '{}' forbids plain-text export",
     CauseRule::Carried},
    {"InvalidState", "The key '{}' is not in a state that allows this", CauseRule::Carried},
    {"InvalidParameter", "Invalid parameter: {}", CauseRule::Carried},
    {"BadData", "Unreadable data in '{}'", CauseRule::Carried},
    {"Io", "Input or output failed at '{}'", CauseRule::Carried},
});

// Every row has one place, for the path, except BucketNotAvailable, which has two: first the
// sub-folder, then the store. The constructor builds its list of texts in that same order, so
// changing the wording of that row means checking the order there too.
constexpr dvk_common::ErrorRows<DirectoryStoreError::Kind> directory_store_error_rows({
    {"CouldNotCreateBucket", "Failed to create certificate bucket at '{}'", CauseRule::Carried},
    {"CouldNotOpenStore", "Failed to open certificate store at '{}'", CauseRule::Carried},
    {"BucketNotAvailable", "Sub-folder '{}' of certificate store at '{}' does not exist",
     CauseRule::Carried},
    {"AtLeastOneBucketRequired", "Could not find a single certificate bucket at '{}'",
     CauseRule::Carried},
    {"CouldNotOpenBucket", "Failed to open certificate bucket at '{}'", CauseRule::Carried},
    {"FailedToCreateCertificateFile", "Failed to create file for certificate at '{}'",
     CauseRule::Carried},
    {"FailedToWriteEncoded", "Failed to write encoded to '{}'", CauseRule::Carried},
    {"FailedToCreatePrivateDirectory", "Failed to create 'private/' subdirectory at '{}'",
     CauseRule::Carried},
    {"FailedToCreateKeyFile", "Failed to create file for private key at '{}'", CauseRule::Carried},
});

// No message here has a "{}" place, because these errors are built from another error and not from
// texts. What went wrong in detail is found in the carried error.
constexpr dvk_common::ErrorRows<WindowsStoreError::Kind> windows_store_error_rows({
    {"FailedToLoadPrivateKey",
     "Loading the private key failed, this might be due to export restriction", CauseRule::None},
    {"FailedToOpenCertificateStore", "Opening the certificate store failed", CauseRule::None},
    {"CertificateFailure", "Couldn't serialize or deserialize certificate or key",
     CauseRule::Carried},
    {"Generic", "Windows Error", CauseRule::Carried},
});

// MissingServiceName has no place for a text, though the constructor takes one for each kind; the
// other two rows show the text they are given.
constexpr dvk_common::ErrorRows<WindowsPathError::Kind> windows_path_error_rows({
    {"NotAStoreLocation", "Not a Windows Certificate Store location: {}", CauseRule::None},
    {"MissingServiceName", "Service stores require the service's name", CauseRule::None},
    {"InvalidServiceName", "The name '{}' is not a valid service name", CauseRule::None},
});

// The last three rows have an empty message of their own and the rule AsInner, because they only
// wrap an error that already has its own wording. The first two speak for themselves.
constexpr dvk_common::ErrorRows<CertificateManagerError::Kind> certificate_manager_error_rows({
    {"WindowsCertStoreNotSupported",
     "The provided path indicates the use of the Windows Certificate Store which is not "
     "supported on this platform",
     CauseRule::None},
    {"DirectoryStoreFailure", "Error operating directory-based certificate store",
     CauseRule::Carried},
    {"WindowsCertStoreError", "", CauseRule::AsInner},
    {"ErrorInWindowsCertStorePath", "", CauseRule::AsInner},
    {"CertificateError", "", CauseRule::AsInner},
});

// The texts of the "{}" places and an operating system's error, where there is one.
Carried texts_and_os(std::vector<std::string> texts, std::optional<OsError> os) {
    // Joins the quoted texts with ", " for the debug form. This has to be done before the texts
    // are moved into the Carried below.
    std::string debug;
    for (const auto& text : texts) {
        if (!debug.empty()) {
            debug += ", ";
        }
        dvk_common::append_debug_quoted(debug, text);
    }
    Carried carried{std::move(texts), {}, std::move(debug)};
    // Without an operating system error, inner stays as it was default-built, so the error has no
    // cause to report.
    if (os) {
        carried.inner = *os;
    }
    return carried;
}

}  // namespace

// The subject is moved into the carried texts and not kept as a member; only the code is stored
// beside the base.
SystemStoreError::SystemStoreError(Code code, std::string subject, std::optional<OsError> os)
    : ErrorBase(system_store_error_rows[code], texts_and_os({std::move(subject)}, os)),
      code_(code) {}

// The base is built before the members, so the message takes its copies of path and folder_name
// while both are still intact; the moves into path_ and folder_name_ come afterwards. Moving
// either of them in the base part would leave its member empty. Only BucketNotAvailable puts
// folder_name into the message.
DirectoryStoreError::DirectoryStoreError(Kind kind, std::filesystem::path path,
                                         std::optional<OsError> os, std::string folder_name)
    : ErrorBase(directory_store_error_rows[kind],
                texts_and_os(kind == Kind::BucketNotAvailable
                                 ? std::vector<std::string>{folder_name, path.string()}
                                 : std::vector<std::string>{path.string()},
                             os)),
      kind_(kind),
      path_(std::move(path)),
      folder_name_(std::move(folder_name)) {}

// The path is that of the bucket itself, not of the store that holds it.
DirectoryStoreError DirectoryStoreError::could_not_create_bucket(std::filesystem::path bucket,
                                                                 OsError os) {
    return {Kind::CouldNotCreateBucket, std::move(bucket), os};
}

DirectoryStoreError DirectoryStoreError::could_not_open_store(std::filesystem::path root,
                                                              OsError os) {
    return {Kind::CouldNotOpenStore, std::move(root), os};
}

// Takes the store's root and the sub-folder apart, and has no operating system error. With root
// "/pki" and folder "own" the message reads: Sub-folder 'own' of certificate store at '/pki' does
// not exist.
DirectoryStoreError DirectoryStoreError::bucket_not_available(std::filesystem::path root,
                                                              std::string folder_name) {
    return {Kind::BucketNotAvailable, std::move(root), std::nullopt, std::move(folder_name)};
}

// Describes a finding about the whole store and not a failed call, hence the nullopt in place of
// an operating system error.
DirectoryStoreError DirectoryStoreError::at_least_one_bucket_required(std::filesystem::path root) {
    return {Kind::AtLeastOneBucketRequired, std::move(root), std::nullopt};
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

// The path goes into the message as it is given, after the fixed words about 'private/'.
DirectoryStoreError DirectoryStoreError::failed_to_create_private_directory(
    std::filesystem::path folder, OsError os) {
    return {Kind::FailedToCreatePrivateDirectory, std::move(folder), os};
}

DirectoryStoreError DirectoryStoreError::failed_to_create_key_file(std::filesystem::path file,
                                                                   OsError os) {
    return {Kind::FailedToCreateKeyFile, std::move(file), os};
}

// Expects a finished Carried, so the choice of the inner error lies with the factories below.
WindowsStoreError::WindowsStoreError(Kind kind, Carried carried)
    : ErrorBase(windows_store_error_rows[kind], std::move(carried)), kind_(kind) {}

// The system error is carried along even though the row's rule is None, as it also is for a store
// that could not be opened.
WindowsStoreError WindowsStoreError::failed_to_load_private_key(SystemStoreError error) {
    return {Kind::FailedToLoadPrivateKey, dvk_common::carried_error(std::move(error))};
}

WindowsStoreError WindowsStoreError::failed_to_open_certificate_store(SystemStoreError error) {
    return {Kind::FailedToOpenCertificateStore, dvk_common::carried_error(std::move(error))};
}

// The only factory of this type that takes a CertificateError; the other three take a
// SystemStoreError.
WindowsStoreError WindowsStoreError::certificate_failure(CertificateError error) {
    return {Kind::CertificateFailure, dvk_common::carried_error(std::move(error))};
}

WindowsStoreError WindowsStoreError::generic(SystemStoreError error) {
    return {Kind::Generic, dvk_common::carried_error(std::move(error))};
}

// Passes nullopt, since these errors come from the text of a path alone and no system call stands
// behind them.
WindowsPathError::WindowsPathError(Kind kind, std::string text)
    : ErrorBase(windows_path_error_rows[kind], texts_and_os({std::move(text)}, std::nullopt)),
      kind_(kind) {}

CertificateManagerError::CertificateManagerError(Kind kind, Carried carried)
    : ErrorBase(certificate_manager_error_rows[kind], std::move(carried)), kind_(kind) {}

// The empty Carried means no texts and no inner error: the message is complete as it stands in the
// table.
CertificateManagerError CertificateManagerError::windows_cert_store_not_supported() {
    return {Kind::WindowsCertStoreNotSupported, {}};
}

CertificateManagerError CertificateManagerError::directory_store_failure(
    DirectoryStoreError error) {
    return {Kind::DirectoryStoreFailure, dvk_common::carried_error(std::move(error))};
}

// The Windows error may itself carry a system store error, so the chain can be three errors deep.
CertificateManagerError CertificateManagerError::windows_cert_store_error(WindowsStoreError error) {
    return {Kind::WindowsCertStoreError, dvk_common::carried_error(std::move(error))};
}

CertificateManagerError CertificateManagerError::error_in_windows_cert_store_path(
    WindowsPathError error) {
    return {Kind::ErrorInWindowsCertStorePath, dvk_common::carried_error(std::move(error))};
}

// Delegates to the constructor above, so that a CertificateError can be turned into this type
// without a named factory and the row and kind_ are still set in one place.
CertificateManagerError::CertificateManagerError(CertificateError error)
    : CertificateManagerError(Kind::CertificateError, dvk_common::carried_error(std::move(error))) {
}

}  // namespace dvk_certificate_manager
