// What the "Cert:\" stores add to the store tests: opening without creation,
// keys under fresh names, and the export policy.

#include "system_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "certificate_store_internal.hpp"
#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "windows_store.hpp"

namespace dvk_certificate_manager {
namespace {

namespace fs = std::filesystem;
namespace ss = system_store;
using namespace test_certs;  // NOLINT(google-build-using-namespace): the test helpers
using ::testing::Each;
using ::testing::MatchesRegex;

// Gives bare file names, so that a pattern for the whole name need not match the folder too.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& file : files_in(folder)) {
        names.push_back(file.filename().string());
    }
    return names;
}

// Puts the user's and the machine's root below a temporary folder, so that the tests work on
// stores and keys of their own. Neither root is created here, which lets a test check that a
// refused call leaves none behind.
class SystemStoreTest : public ::testing::Test {
  protected:
    SystemStoreTest() : roots_{dir_.path() / "user", dir_.path() / "machine"} {}

    // For tests in which opening is a mere step: it creates a missing store and expects success.
    // Tests of a refusal call open_windows_store themselves.
    WindowsStore open(const WindowsStoreLocation& location, WindowsStoreName name) {
        return open_windows_store(location, name, true, roots_).value();
    }

    // Must stay declared before roots_, whose initializer reads its path; members are initialized
    // in the order of declaration.
    TempDir dir_;
    ss::Roots roots_;
};

TEST_F(SystemStoreTest, OpensAMissingStoreOnlyWithCreation) {
    const auto user = WindowsStoreLocation::current_user();
    const auto missing = open_windows_store(user, WindowsStoreName::My, false, roots_);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), WindowsStoreError::Kind::FailedToOpenCertificateStore);
    EXPECT_EQ(to_string(missing.error()), "Opening the certificate store failed");

    // Opening the location succeeds although its "My" store is missing; the failure shows when the
    // bucket is opened.
    const auto store = open_certificate_store(StoreLocation::windows(user), roots_).value();
    const auto own = open_own_bucket(store);
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(own.error().kind(), CertificateManagerError::Kind::WindowsCertStoreError);
    EXPECT_EQ(to_string(own.error()), "Opening the certificate store failed");

    // Creates the store behind the back of the `store` opened above, which must then find it
    // without being opened again.
    ASSERT_TRUE(open_windows_store(user, WindowsStoreName::My, true, roots_).has_value());
    EXPECT_EQ(mode_of(roots_.current_user / "stores" / "My"), 0700U);
    EXPECT_TRUE(open_own_bucket(store).has_value());
}

TEST_F(SystemStoreTest, ServiceNamesCannotLeaveTheRoot) {
    // As parts of a path, ".." would climb to the parent folder, "a/b" would add a level and "."
    // would name the folder itself.
    for (const std::string name : {"..", "a/b", "."}) {
        SCOPED_TRACE(name);
        [&] {  // a failed assertion ends this row only
            const auto opened = open_windows_store(WindowsStoreLocation::service(name),
                                                   WindowsStoreName::My, true, roots_);
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().kind(), WindowsStoreError::Kind::FailedToOpenCertificateStore);
        }();
    }
    // Creation was asked for in each row, so a missing root shows that the names were refused
    // before a folder was made.
    EXPECT_FALSE(fs::exists(roots_.local_machine));
}

TEST_F(SystemStoreTest, UserRootLeftEmptyRefusesUserStoresAndKeys) {
    // As the default roots are for a user without a home folder: nothing may
    // land below the working folder instead.
    const ss::Roots homeless{{}, roots_.local_machine};
    // An empty root joined with "stores" gives a relative path, which would resolve to this
    // folder.
    const auto cwd_stores = fs::current_path() / "stores";
    const auto cwd_keys = fs::current_path() / "keys";
    // The state before the calls is kept for comparison, so that a folder which was already there
    // does not fail the test.
    const bool had_stores = fs::exists(cwd_stores);
    const bool had_keys = fs::exists(cwd_keys);

    const auto user = open_windows_store(WindowsStoreLocation::current_user(), WindowsStoreName::My,
                                         true, homeless);
    ASSERT_FALSE(user.has_value());
    EXPECT_EQ(user.error().kind(), WindowsStoreError::Kind::FailedToOpenCertificateStore);

    // A service store lives under the machine's root, its keys under the user's.
    const Key rsa = make_rsa_key();
    const PrivateKey key = private_key_of(*rsa);
    // This opening must succeed, as the machine's root is set; only the key import below lacks a
    // place to write.
    const WindowsStore service = open_windows_store(WindowsStoreLocation::service("svc"),
                                                    WindowsStoreName::My, true, homeless)
                                     .value();
    const auto added =
        windows_add_certificate(service, certificate_named("server", rsa.get()), &key);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error().kind(), WindowsStoreError::Kind::Generic);
    // The failed add must leave no certificate without its key in the store.
    EXPECT_TRUE(files_in(service.store().folder()).empty());

    EXPECT_EQ(fs::exists(cwd_stores), had_stores);
    EXPECT_EQ(fs::exists(cwd_keys), had_keys);
}

TEST_F(SystemStoreTest, EachAddImportsTheKeyUnderANewName) {
    const Key rsa = make_rsa_key();
    const Certificate certificate = certificate_named("server", rsa.get());
    const PrivateKey key = private_key_of(*rsa);
    // The service row expects its keys below the user's root, so it shares a key folder with the
    // first row.
    const std::vector<std::pair<WindowsStoreLocation, fs::path>> cases = {
        {WindowsStoreLocation::current_user(), roots_.current_user / "keys"},
        {WindowsStoreLocation::service("svc"), roots_.current_user / "keys"},
        {WindowsStoreLocation::local_machine(), roots_.local_machine / "keys"},
    };
    for (const auto& [location, keys] : cases) {
        SCOPED_TRACE(to_string(location));
        // The structured bindings are captured by name, since not every compiler takes them
        // through a plain [&].
        [&, &location = location, &keys = keys] {  // a failed assertion ends this row only
            // Counts keys left by earlier rows: the service row starts with the 2 keys of the
            // current user's row and must end with 4.
            const std::size_t before = fs::exists(keys) ? files_in(keys).size() : 0;
            const WindowsStore store = open(location, WindowsStoreName::My);
            ASSERT_TRUE(windows_add_certificate(store, certificate, &key).has_value());
            // Adds the same certificate and key once more; neither the entry nor the key file of
            // the first add may be replaced.
            ASSERT_TRUE(windows_add_certificate(store, certificate, &key).has_value());

            // Exactly 2 without a starting count, as each row has a store folder of its own,
            // unlike the key folders.
            EXPECT_EQ(files_in(store.store().folder()).size(), 2U);
            EXPECT_EQ(files_in(keys).size(), before + 2);
            // The pattern is a version 4 UUID between "dvk-" and ".key": the third group starts
            // with 4, the fourth with 8, 9, a or b.
            EXPECT_THAT(
                names_in(keys),
                Each(MatchesRegex("dvk-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                  "[0-9a-f]{12}\\.key")));
            EXPECT_EQ(mode_of(keys), 0700U);
            for (const auto& file : files_in(keys)) {
                EXPECT_EQ(mode_of(file), 0600U);
            }
            // Both entries match the query, but their key files hold the same key, so it does not
            // matter which one is found.
            EXPECT_EQ(windows_find_private_key(store, CertificateQuery::any()).value(), key);
        }();
    }
}

TEST_F(SystemStoreTest, KeyThatMayNotBeExportedIsRefused) {
    // A certificate linked to a key whose policy allows no plain-text export,
    // as keys placed by other programs may be.
    const Key rsa = make_rsa_key();
    const Certificate certificate = certificate_named("locked", rsa.get());
    const WindowsStore store = open(WindowsStoreLocation::current_user(), WindowsStoreName::My);
    const auto provider =
        ss::open_storage_provider(roots_, ss::kSoftwareKeyStorageProvider).value();
    // The key gets its name here and its contents from the blob below; it is finalized last, once
    // contents and policy are set.
    auto locked = ss::create_persisted_key(provider, "RSA", "locked", true, false).value();
    // A helper key that serves to turn the PKCS#8 form into the private blob that set_private_blob
    // takes.
    auto temporary =
        ss::import_key(provider, ss::KeyBlobType::Pkcs8PrivateKey, pkcs8_der(*rsa), true).value();
    // The second flag permits plain-text export, which export_key below relies on. The locked key
    // gets the same contents with that flag off.
    ASSERT_TRUE(ss::set_export_policy(temporary, {true, true}).has_value());
    ASSERT_TRUE(ss::finalize_key(temporary).has_value());
    const SecureBytes blob = ss::export_key(temporary, ss::KeyBlobType::PrivateBlob).value();
    ASSERT_TRUE(ss::set_private_blob(locked, blob).has_value());
    ASSERT_TRUE(ss::set_export_policy(locked, {true, false}).has_value());
    ASSERT_TRUE(ss::finalize_key(locked).has_value());
    auto context = ss::create_certificate_context(certificate.bytes()).value();
    // Links the certificate to the key by key name and provider name. windows_add_certificate
    // would not do here, as it imports the key under a fresh name.
    context.set_key_provider_info({"locked", std::string(ss::kSoftwareKeyStorageProvider), false});
    ASSERT_TRUE(ss::add_certificate_to_store(store.store(), context).has_value());

    // Searches through the general store interface on a newly opened store, so the refusal must
    // also pass through the wrapping into a CertificateManagerError.
    const auto key = find_private_key(
        bucket_store(open(WindowsStoreLocation::current_user(), WindowsStoreName::My)),
        CertificateQuery::thumbprint(certificate_thumbprint(certificate)));
    ASSERT_FALSE(key.has_value());
    // Looks at the wrapped Windows error, whose kind sets an export refusal apart from the Generic
    // failure in the next test.
    EXPECT_EQ(key.error().windows_store_error()->kind(),
              WindowsStoreError::Kind::FailedToLoadPrivateKey);
    EXPECT_EQ(to_string(key.error()),
              "Loading the private key failed, this might be due to export restriction");
}

TEST_F(SystemStoreTest, OtherFailuresAreWindowsErrorsWithTheirCause) {
    // A certificate whose linked key is gone from the key storage.
    const Key rsa = make_rsa_key();
    const Certificate certificate = certificate_named("server", rsa.get());
    const PrivateKey key = private_key_of(*rsa);
    const WindowsStore store = open(WindowsStoreLocation::current_user(), WindowsStoreName::My);
    ASSERT_TRUE(windows_add_certificate(store, certificate, &key).has_value());
    // Removes the key files but not the certificate, whose link now names a key that is gone.
    fs::remove_all(roots_.current_user / "keys");

    const auto found = windows_find_private_key(store, CertificateQuery::any());
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().kind(), WindowsStoreError::Kind::Generic);
    // error_chain_text joins an error and its causes with "; ", so the missing key must appear as
    // the cause behind "Windows Error". The key's name is random, hence the pattern.
    EXPECT_THAT(dvk_common::error_chain_text(
                    CertificateManagerError::windows_cert_store_error(found.error())),
                MatchesRegex("Windows Error; The key 'dvk-.*' is not in the key storage"));
}

}  // namespace
}  // namespace dvk_certificate_manager
