// The same look-ups, additions and trust decisions over every kind of store:
// a directory store and the system stores of the three "Cert:\" locations.

#include "dvk_certificate_manager/certificate_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "certificate_store_internal.hpp"
#include "dvk_certificate_manager/testing/test_certs.hpp"

namespace dvk_certificate_manager {
namespace {

namespace fs = std::filesystem;
using namespace test_certs;  // NOLINT(google-build-using-namespace): the test helpers
using ::testing::HasSubstr;

struct StoreKind {
    std::string name;
    std::function<StoreLocation(const fs::path& root)> location;
    // The error text of check_trust when the rejected bucket is missing.
    std::string missing_rejected_text;
};

void PrintTo(const StoreKind& kind, std::ostream* stream) {
    *stream << kind.name;
}

std::vector<StoreKind> store_kinds() {
    const std::string not_open = "Opening the certificate store failed";
    return {
        {"Directory", [](const fs::path& root) { return StoreLocation::directory(root / "pki"); },
         "Sub-folder 'rejected' of certificate store at '"},
        {"CurrentUser",
         [](const fs::path&) {
             return StoreLocation::windows(WindowsStoreLocation::current_user());
         },
         not_open},
        {"LocalMachine",
         [](const fs::path&) {
             return StoreLocation::windows(WindowsStoreLocation::local_machine());
         },
         not_open},
        {"Service",
         [](const fs::path&) {
             return StoreLocation::windows(WindowsStoreLocation::service("mevra-opcua-server"));
         },
         not_open},
    };
}

class CertificateStoreTest : public ::testing::TestWithParam<StoreKind> {
  protected:
    CertificateStoreTest()
        : roots_{dir_.path() / "user", dir_.path() / "machine"},
          location_(GetParam().location(dir_.path())) {}

    // Creates the buckets as the application does at start-up.
    void create_buckets(std::initializer_list<BucketKind> kinds = {
                            BucketKind::Own, BucketKind::Trusted, BucketKind::Rejected}) {
        for (const BucketKind kind : kinds) {
            ASSERT_TRUE(create_bucket(bucket_location(location_, kind), roots_).has_value());
        }
    }

    CertificateStore store() { return open_certificate_store(location_, roots_).value(); }

    BucketStore bucket(BucketKind kind) {
        return create_bucket(bucket_location(location_, kind), roots_).value();
    }

    // The folder that holds the bucket's certificate files or entries.
    fs::path files_folder(BucketKind kind) {
        const BucketStore opened = bucket(kind);
        if (const auto* directory = std::get_if<Bucket>(&opened.impl().kind)) {
            return directory->folder() / "certs";
        }
        return std::get<WindowsStore>(opened.impl().kind).store().folder();
    }

    // What an operator does to accept a rejected certificate.
    void move_rejected_to_trusted() {
        for (const auto& file : files_in(files_folder(BucketKind::Rejected))) {
            fs::rename(file, files_folder(BucketKind::Trusted) / file.filename());
        }
    }

    TrustStatus trust(const Certificate& certificate) {
        auto status = check_trust(store(), certificate);
        EXPECT_TRUE(status.has_value()) << dvk_common::error_chain_text(status.error());
        return status.value_or(TrustStatus::Unknown);
    }

    TempDir dir_;
    system_store::Roots roots_;
    StoreLocation location_;
};

TEST_P(CertificateStoreTest, EmptyBucketFindsNothing) {
    create_buckets();
    const BucketStore own = open_own_bucket(store()).value();
    EXPECT_EQ(find_certificate(own, CertificateQuery::any()).value(), std::nullopt);
    EXPECT_EQ(find_private_key(own, CertificateQuery::any()).value(), std::nullopt);
}

TEST_P(CertificateStoreTest, FindsAddedCertificatesByThumbprint) {
    create_buckets();
    const Certificate first = certificate_named("first");
    const Certificate second = certificate_named("second");
    const BucketStore own = open_own_bucket(store()).value();
    ASSERT_TRUE(add_certificate(own, first, nullptr).has_value());
    ASSERT_TRUE(add_certificate(own, second, nullptr).has_value());

    for (const Certificate* certificate : {&first, &second}) {
        [&] {  // a failed assertion ends this row only
            const auto found = find_certificate(
                own, CertificateQuery::thumbprint(certificate_thumbprint(*certificate)));
            ASSERT_TRUE(found.has_value() && found->has_value());
            EXPECT_TRUE(**found == *certificate);
        }();
    }
    const auto any = find_certificate(own, CertificateQuery::any()).value();
    ASSERT_TRUE(any.has_value());
    EXPECT_TRUE(*any == first || *any == second);

    const Thumbprint thumbprint = certificate_thumbprint(first);
    const std::vector<std::uint8_t> shorter(thumbprint.begin(), thumbprint.end() - 1);
    const auto unknown = certificate_thumbprint(certificate_named("unknown"));
    EXPECT_EQ(find_certificate(own, CertificateQuery::thumbprint(shorter)).value(), std::nullopt);
    EXPECT_EQ(find_certificate(own, CertificateQuery::thumbprint(unknown)).value(), std::nullopt);
    EXPECT_EQ(find_private_key(own, CertificateQuery::thumbprint(thumbprint)).value(),
              std::nullopt);
}

TEST_P(CertificateStoreTest, CertificateAddedWithItsKeyGivesTheKeyBack) {
    create_buckets();
    const Key rsa = make_rsa_key();
    const Certificate certificate = certificate_named("server", rsa.get());
    const PrivateKey key = private_key_of(*rsa);
    const BucketStore own = open_own_bucket(store()).value();
    ASSERT_TRUE(add_certificate(own, certificate, &key).has_value());

    const auto query = CertificateQuery::thumbprint(certificate_thumbprint(certificate));
    const auto found = find_private_key(own, query);
    ASSERT_TRUE(found.has_value()) << dvk_common::error_chain_text(found.error());
    EXPECT_EQ(found.value(), key);
    EXPECT_EQ(find_private_key(own, CertificateQuery::any()).value(), key);
}

TEST_P(CertificateStoreTest, TrustFollowsTheBuckets) {
    create_buckets();
    const Certificate client = certificate_named("client");

    EXPECT_EQ(trust(client), TrustStatus::Unknown);
    // The verifier files an unknown certificate as rejected.
    ASSERT_TRUE(
        add_certificate(open_rejected_bucket(store()).value(), client, nullptr).has_value());
    EXPECT_EQ(trust(client), TrustStatus::Untrusted);
    move_rejected_to_trusted();
    EXPECT_EQ(trust(client), TrustStatus::Trusted);
    // In both buckets: untrusted.
    ASSERT_TRUE(
        add_certificate(open_rejected_bucket(store()).value(), client, nullptr).has_value());
    EXPECT_EQ(trust(client), TrustStatus::Untrusted);
    EXPECT_EQ(trust(certificate_named("stranger")), TrustStatus::Unknown);
}

TEST_P(CertificateStoreTest, TrustCheckFailsWithoutTheRejectedBucket) {
    create_buckets({BucketKind::Own, BucketKind::Trusted});
    const auto status = check_trust(store(), certificate_named("client"));
    ASSERT_FALSE(status.has_value());
    EXPECT_THAT(dvk_common::error_chain_text(status.error()),
                HasSubstr(GetParam().missing_rejected_text));
}

TEST_P(CertificateStoreTest, RejectedBucketKeepsTheNewestEntries) {
    create_buckets();
    const BucketStore rejected = open_rejected_bucket(store()).value();
    const Key key = make_ec_key();
    const Certificate oldest = certificate_named("oldest", key.get());
    ASSERT_TRUE(add_certificate(rejected, oldest, nullptr).has_value());
    const fs::path folder = files_folder(BucketKind::Rejected);
    fs::last_write_time(files_in(folder).at(0),
                        fs::file_time_type::clock::now() - std::chrono::hours(1));

    std::optional<Certificate> newest;
    for (std::size_t i = 0; i < kMaxRejectedCertificates; ++i) {
        newest = certificate_named("client", key.get());
        ASSERT_TRUE(add_certificate(rejected, *newest, nullptr).has_value());
    }

    EXPECT_EQ(files_in(folder).size(), kMaxRejectedCertificates);
    EXPECT_EQ(trust(oldest), TrustStatus::Unknown);
    EXPECT_EQ(trust(*newest), TrustStatus::Untrusted);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, CertificateStoreTest, ::testing::ValuesIn(store_kinds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dvk_certificate_manager
