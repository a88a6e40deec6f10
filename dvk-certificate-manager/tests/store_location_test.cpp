#include "dvk_certificate_manager/store_location.hpp"

#include <gtest/gtest.h>

#include "dvk_certificate_manager/store_errors.hpp"
#include "windows_store.hpp"

namespace dvk_certificate_manager {
namespace {

struct ParseCase {
    std::string text;
    std::optional<StoreLocation> location;  // or the error text
    std::string error;
};

StoreLocation service(std::string name) {
    return StoreLocation::windows(WindowsStoreLocation::service(std::move(name)));
}

TEST(StoreLocationTest, ParsesDirectoriesAndSystemStores) {
    const auto directory = [](const char* path) { return StoreLocation::directory(path); };
    const auto user = StoreLocation::windows(WindowsStoreLocation::current_user());
    const auto machine = StoreLocation::windows(WindowsStoreLocation::local_machine());
    const std::vector<ParseCase> cases = {
        {"/var/lib/store", directory("/var/lib/store"), {}},
        {"", directory(""), {}},
        {"cert:\\CurrentUser", directory("cert:\\CurrentUser"), {}},
        {"CERT:\\LocalMachine", directory("CERT:\\LocalMachine"), {}},
        {"Cert:\\LocalMachine", machine, {}},
        {"Cert:\\LocalMachine\\", machine, {}},
        {"Cert:\\CurrentUser", user, {}},
        {"Cert:\\CurrentUser\\", user, {}},
        {"Cert:\\CurrentUser\\\\",
         {},
         "Not a Windows Certificate Store location: Cert:\\CurrentUser\\\\"},
        {"Cert:\\currentuser", {}, "Not a Windows Certificate Store location: Cert:\\currentuser"},
        {"Cert:\\LocalMachine\\My",
         {},
         "Not a Windows Certificate Store location: Cert:\\LocalMachine\\My"},
        {"Cert:\\", {}, "Not a Windows Certificate Store location: Cert:\\"},
        {"Cert:\\Services", {}, "Not a Windows Certificate Store location: Cert:\\Services"},
        {"Cert:\\Services\\", {}, "Service stores require the service's name"},
        {"Cert:\\Services\\Foo", service("Foo"), {}},
        {"Cert:\\Services\\Foo\\", service("Foo"), {}},
        {"Cert:\\Services\\\\", service(""), {}},
        {"Cert:\\Services\\Foo\\Bar", {}, "The name 'Foo\\Bar' is not a valid service name"},
        {"Cert:\\Services\\Foo\\\\", {}, "The name 'Foo\\' is not a valid service name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        [&] {  // a failed assertion ends this row only
            const auto parsed = parse_store_location(c.text);
            if (c.location) {
                ASSERT_TRUE(parsed.has_value()) << to_string(parsed.error());
                EXPECT_EQ(*parsed, *c.location);
            } else {
                ASSERT_FALSE(parsed.has_value());
                EXPECT_EQ(parsed.error().kind(),
                          CertificateManagerError::Kind::ErrorInWindowsCertStorePath);
                EXPECT_EQ(to_string(parsed.error()), c.error);
                EXPECT_FALSE(parsed.error().cause().has_value());
            }
        }();
    }
}

TEST(StoreLocationTest, DisplayFormParsesBack) {
    const std::vector<std::pair<StoreLocation, std::string>> cases = {
        {StoreLocation::directory("relative/store"), "relative/store"},
        {StoreLocation::windows(WindowsStoreLocation::local_machine()), "Cert:\\LocalMachine"},
        {StoreLocation::windows(WindowsStoreLocation::current_user()), "Cert:\\CurrentUser"},
        {service("Foo"), "Cert:\\Services\\Foo"},
    };
    for (const auto& [location, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(to_string(location), text);
        EXPECT_EQ(parse_store_location(text).value(), location);
    }
    const auto nameless = parse_store_location(to_string(service("")));
    ASSERT_FALSE(nameless.has_value());
    EXPECT_EQ(nameless.error().windows_path_error()->kind(),
              WindowsPathError::Kind::MissingServiceName);
}

TEST(StoreLocationTest, BucketsLiveInSubFoldersOrSystemStores) {
    const auto directory = StoreLocation::directory("/srv/pki");
    EXPECT_EQ(trusted_bucket(directory),
              BucketLocation(BucketKind::Trusted, BucketLocation::Directory{"/srv/pki/trusted"}));
    EXPECT_EQ(own_bucket(directory),
              BucketLocation(BucketKind::Own, BucketLocation::Directory{"/srv/pki/own"}));
    EXPECT_EQ(rejected_bucket(directory),
              BucketLocation(BucketKind::Rejected, BucketLocation::Directory{"/srv/pki/rejected"}));

    const auto foo = WindowsStoreLocation::service("Foo");
    const std::vector<std::pair<BucketKind, WindowsStoreName>> stores = {
        {BucketKind::Trusted, WindowsStoreName::Trust},
        {BucketKind::Own, WindowsStoreName::My},
        {BucketKind::Rejected, WindowsStoreName::Disallowed},
    };
    for (const auto& [kind, name] : stores) {
        SCOPED_TRACE(to_string(name));
        EXPECT_EQ(bucket_location(StoreLocation::windows(foo), kind),
                  BucketLocation(kind, BucketLocation::Windows{foo, name}));
        EXPECT_EQ(windows_store_path(foo, name), "Foo\\" + std::string(to_string(name)));
        EXPECT_EQ(windows_store_path(WindowsStoreLocation::local_machine(), name), to_string(name));
    }
}

}  // namespace
}  // namespace dvk_certificate_manager
