#include "dvk_certificate_manager/store_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace store_errors_test {

using namespace dvk_certificate_manager;

OsError os_denied() {
    return OsError(std::make_error_code(std::errc::permission_denied));
}

// The display text and the text with every cause.
struct Texts {
    std::string display;
    std::string chain;
};

template <class E>
Texts texts_of(const E& error) {
    return {to_string(error), dvk_common::error_chain_text(error)};
}

void expect_rows(const std::vector<std::pair<Texts, Texts>>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].second.display);
        EXPECT_EQ(rows[i].first.display, rows[i].second.display);
        EXPECT_EQ(rows[i].first.chain, rows[i].second.chain);
    }
}

TEST(StoreErrorTexts, SystemStoreError) {
    using Code = SystemStoreError::Code;
    expect_rows({
        {texts_of(SystemStoreError(Code::NotFound, "s")),
         {"No certificate in the store matches", "No certificate in the store matches"}},
        {texts_of(SystemStoreError(Code::NoKeyProperty, "s")),
         {"The certificate is linked to no private key",
          "The certificate is linked to no private key"}},
        {texts_of(SystemStoreError(Code::StoreNotFound, "My")),
         {"The system certificate store 'My' does not exist",
          "The system certificate store 'My' does not exist"}},
        {texts_of(SystemStoreError(Code::KeyNotFound, "k")),
         {"The key 'k' is not in the key storage", "The key 'k' is not in the key storage"}},
        {texts_of(SystemStoreError(Code::ExportNotAllowed, "k")),
         {"The export policy of the key 'k' forbids plain-text export",
          "The export policy of the key 'k' forbids plain-text export"}},
        {texts_of(SystemStoreError(Code::InvalidState, "k")),
         {"The key 'k' is not in a state that allows this",
          "The key 'k' is not in a state that allows this"}},
        {texts_of(SystemStoreError(Code::InvalidParameter, "blob")),
         {"Invalid parameter: blob", "Invalid parameter: blob"}},
        {texts_of(SystemStoreError(Code::BadData, "/e")),
         {"Unreadable data in '/e'", "Unreadable data in '/e'"}},
        {texts_of(SystemStoreError(Code::Io, "/e", os_denied())),
         {"Input or output failed at '/e'",
          "Input or output failed at '/e'; " + os_denied().code().message()}},
    });
    EXPECT_EQ(SystemStoreError(Code::Io, "/e").subject(), "/e");
}

TEST(StoreErrorTexts, DirectoryStoreError) {
    using E = DirectoryStoreError;
    expect_rows({
        {texts_of(E::could_not_create_bucket("/b", os_denied())),
         {"Failed to create certificate bucket at '/b'",
          "Failed to create certificate bucket at '/b'; " + os_denied().code().message()}},
        {texts_of(E::could_not_open_store("/r", os_denied())),
         {"Failed to open certificate store at '/r'",
          "Failed to open certificate store at '/r'; " + os_denied().code().message()}},
        {texts_of(E::bucket_not_available("/r", "own")),
         {"Sub-folder 'own' of certificate store at '/r' does not exist",
          "Sub-folder 'own' of certificate store at '/r' does not exist"}},
        {texts_of(E::at_least_one_bucket_required("/r")),
         {"Could not find a single certificate bucket at '/r'",
          "Could not find a single certificate bucket at '/r'"}},
        {texts_of(E::could_not_open_bucket("/b", os_denied())),
         {"Failed to open certificate bucket at '/b'",
          "Failed to open certificate bucket at '/b'; " + os_denied().code().message()}},
        {texts_of(E::failed_to_create_certificate_file("/f", os_denied())),
         {"Failed to create file for certificate at '/f'",
          "Failed to create file for certificate at '/f'; " + os_denied().code().message()}},
        {texts_of(E::failed_to_write_encoded("/f", os_denied())),
         {"Failed to write encoded to '/f'",
          "Failed to write encoded to '/f'; " + os_denied().code().message()}},
        {texts_of(E::failed_to_create_private_directory("/p", os_denied())),
         {"Failed to create 'private/' subdirectory at '/p'",
          "Failed to create 'private/' subdirectory at '/p'; " + os_denied().code().message()}},
        {texts_of(E::failed_to_create_key_file("/k", os_denied())),
         {"Failed to create file for private key at '/k'",
          "Failed to create file for private key at '/k'; " + os_denied().code().message()}},
    });
    const auto missing = E::bucket_not_available("/r", "own");
    EXPECT_EQ(missing.path(), "/r");
    EXPECT_EQ(missing.folder_name(), "own");
}

TEST(StoreErrorTexts, WindowsErrorsAndTheTopLevelError) {
    const SystemStoreError io(SystemStoreError::Code::Io, "/e", os_denied());
    const std::string io_text = "Input or output failed at '/e'";
    using W = WindowsStoreError;
    using M = CertificateManagerError;
    expect_rows({
        {texts_of(W::failed_to_load_private_key(io)),
         {"Loading the private key failed, this might be due to export restriction",
          "Loading the private key failed, this might be due to export restriction"}},
        {texts_of(W::failed_to_open_certificate_store(io)),
         {"Opening the certificate store failed", "Opening the certificate store failed"}},
        {texts_of(W::certificate_failure(CertificateError::empty_certificate())),
         {"Couldn't serialize or deserialize certificate or key",
          "Couldn't serialize or deserialize certificate or key; Provided empty certificate"}},
        {texts_of(W::generic(io)),
         {"Windows Error", "Windows Error; " + io_text + "; " + os_denied().code().message()}},
        {texts_of(WindowsPathError(WindowsPathError::Kind::NotAStoreLocation, "Cert:\\X")),
         {"Not a Windows Certificate Store location: Cert:\\X",
          "Not a Windows Certificate Store location: Cert:\\X"}},
        {texts_of(WindowsPathError(WindowsPathError::Kind::MissingServiceName, "")),
         {"Service stores require the service's name",
          "Service stores require the service's name"}},
        {texts_of(WindowsPathError(WindowsPathError::Kind::InvalidServiceName, "a\\b")),
         {"The name 'a\\b' is not a valid service name",
          "The name 'a\\b' is not a valid service name"}},
        {texts_of(M::windows_cert_store_not_supported()),
         {"The provided path indicates the use of the Windows Certificate Store which is not "
          "supported on this platform",
          "The provided path indicates the use of the Windows Certificate Store which is not "
          "supported on this platform"}},
        {texts_of(M::directory_store_failure(
             DirectoryStoreError::could_not_open_bucket("/b", os_denied()))),
         {"Error operating directory-based certificate store",
          "Error operating directory-based certificate store; Failed to open certificate "
          "bucket at '/b'; " +
              os_denied().code().message()}},
        {texts_of(M::windows_cert_store_error(W::generic(io))),
         {"Windows Error", "Windows Error; " + io_text + "; " + os_denied().code().message()}},
        {texts_of(M::windows_cert_store_error(W::failed_to_load_private_key(io))),
         {"Loading the private key failed, this might be due to export restriction",
          "Loading the private key failed, this might be due to export restriction"}},
        {texts_of(M::error_in_windows_cert_store_path(
             WindowsPathError(WindowsPathError::Kind::MissingServiceName, ""))),
         {"Service stores require the service's name",
          "Service stores require the service's name"}},
        {texts_of(M(CertificateError::pkcs8_encoding_error(CryptoError("bad key")))),
         {"Failed to decode private key", "Failed to decode private key; bad key"}},
        {texts_of(M(CertificateError::x509_error(
             X509ParseError("Invalid X.509 certificate", CryptoError("short"))))),
         {"Invalid X.509 certificate", "Invalid X.509 certificate; short"}},
        {texts_of(M(CertificateError::pkcs_error(DerError(DerError::Kind::UnexpectedTag, 3, 0x30),
                                                 CryptoError("no rsa")))),
         {"Provided key is neither in PKCS1 (no rsa) or PKCS8 (unexpected tag 0x30 at DER byte "
          "3) format",
          "Provided key is neither in PKCS1 (no rsa) or PKCS8 (unexpected tag 0x30 at DER byte "
          "3) format"}},
    });
    EXPECT_EQ(W::generic(io).system_error()->subject(), "/e");
    EXPECT_EQ(W::certificate_failure(CertificateError::empty_certificate()).system_error(),
              nullptr);
    const M top(CertificateError::empty_certificate());
    ASSERT_NE(top.certificate_error(), nullptr);
    EXPECT_EQ(top.directory_store_error(), nullptr);
    EXPECT_EQ(top.certificate_error()->kind(), CertificateError::Kind::EmptyCertificate);
    EXPECT_EQ(M::windows_cert_store_error(W::generic(io)).windows_store_error()->kind(),
              W::Kind::Generic);
}

}  // namespace store_errors_test
