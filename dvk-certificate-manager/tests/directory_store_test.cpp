#include "dvk_certificate_manager/directory_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_certificate_manager/testing/test_certs.hpp"

namespace dvk_certificate_manager {
namespace {

namespace fs = std::filesystem;
using namespace test_certs;  // NOLINT(google-build-using-namespace): the test helpers
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string base64_of(const Thumbprint& thumbprint) {
    std::array<unsigned char, 29> text{};
    EVP_EncodeBlock(text.data(), thumbprint.data(), static_cast<int>(thumbprint.size()));
    return reinterpret_cast<const char*>(text.data());
}

class DirectoryStoreTest : public ::testing::Test {
  protected:
    fs::path make_bucket(std::string_view name) {
        fs::path folder = dir_.path() / name;
        fs::create_directories(folder / "certs");
        return folder;
    }

    Bucket bucket(std::string_view name, BucketKind kind = BucketKind::Own) {
        return Bucket(make_bucket(name), kind);
    }

    TempDir dir_;
};

TEST_F(DirectoryStoreTest, OpeningNeedsARootWithABucket) {
    const fs::path missing = dir_.path() / "missing";
    const auto not_there = DirectoryStore::open(missing);
    ASSERT_FALSE(not_there.has_value());
    EXPECT_EQ(dvk_common::error_chain_text(not_there.error()),
              "Failed to open certificate store at '" + missing.string() +
                  "'; No such file or directory");

    fs::create_directories(dir_.path() / "Trusted");
    write_file(dir_.path() / "own", "a file, not a bucket");
    const auto none = DirectoryStore::open(dir_.path());
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(to_string(none.error()),
              "Could not find a single certificate bucket at '" + dir_.path().string() + "'");

    fs::create_directories(dir_.path() / "trusted");
    const auto store = DirectoryStore::open(dir_.path());
    ASSERT_TRUE(store.has_value()) << to_string(store.error());
    EXPECT_TRUE(store->trusted().has_value());
    const auto own = store->own();
    ASSERT_FALSE(own.has_value());
    EXPECT_EQ(to_string(own.error()), "Sub-folder 'own' of certificate store at '" +
                                          dir_.path().string() + "' does not exist");

    fs::create_directories(dir_.path() / "rejected");  // after opening: not seen
    EXPECT_FALSE(store->rejected().has_value());
}

TEST_F(DirectoryStoreTest, BucketWithoutCertsFolderFailsEveryLookup) {
    fs::create_directories(dir_.path() / "own");
    auto store = CertificateStore::open(StoreLocation::directory(dir_.path()));
    ASSERT_TRUE(store.has_value());
    const auto bucket = open_own_bucket(*store);
    ASSERT_TRUE(bucket.has_value());

    const auto found = find_certificate(*bucket, CertificateQuery::any());
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(dvk_common::error_chain_text(found.error()),
              "Error operating directory-based certificate store; Failed to open certificate "
              "bucket at '" +
                  (dir_.path() / "own" / "certs").string() + "'; No such file or directory");
}

TEST_F(DirectoryStoreTest, ReadsFilesAnOperatorPlaced) {
    const Key rsa = make_rsa_key();
    const Bytes der = make_certificate_der({}, rsa.get());
    const Bucket own = bucket("own");
    write_file(own.folder() / "certs" / "notes.txt", "not a certificate");
    fs::create_directories(own.folder() / "certs" / "sub-folder");
    // Opening a FIFO for reading would wait for a writer.
    ASSERT_EQ(::mkfifo((own.folder() / "certs" / "pipe").c_str(), 0600), 0);
    write_file(own.folder() / "certs" / "server.crt", der);
    fs::create_directories(own.folder() / "private");
    write_file(own.folder() / "private" / "server.key", pem("RSA PRIVATE KEY", pkcs1_der(*rsa)));

    const auto certificate = bucket_find_certificate(own, CertificateQuery::any());
    ASSERT_TRUE(certificate.has_value() && certificate->has_value());
    EXPECT_EQ(bytes_of((*certificate)->bytes()), der);
    const auto key = bucket_load_private_key(own, CertificateQuery::any());
    ASSERT_TRUE(key.has_value() && key->has_value());
    EXPECT_EQ(bytes_of((*key)->bytes()), pkcs8_der(*rsa));
}

TEST_F(DirectoryStoreTest, AChainFileMatchesByItsFirstCertificateOnly) {
    const Certificate first = certificate_named("first");
    const Certificate second = certificate_named("second");
    const Bucket own = bucket("own");
    write_file(own.folder() / "certs" / "chain.pem",
               pem("CERTIFICATE", first.bytes()) + pem("CERTIFICATE", second.bytes()));

    const auto by_first =
        bucket_find_certificate(own, CertificateQuery::thumbprint(certificate_thumbprint(first)));
    const auto by_second =
        bucket_find_certificate(own, CertificateQuery::thumbprint(certificate_thumbprint(second)));
    ASSERT_TRUE(by_first.has_value() && by_first->has_value());
    EXPECT_TRUE(**by_first == first);
    EXPECT_EQ(by_second.value(), std::nullopt);
}

TEST_F(DirectoryStoreTest, FileNamesStayInsideTheCertsFolder) {
    CertSpec no_common_name;
    no_common_name.subject = {{"2.5.4.10", 0x0c, "Org"}};
    CertSpec bmp_common_name;
    bmp_common_name.subject = {{"2.5.4.3", 0x1e, std::string("\0a\0b", 4)}};
    const std::vector<std::pair<Certificate, std::string>> cases = {
        {certificate_named("server"), "^server-[A-Za-z0-9+_=]{28}\\.pem$"},
        {make_certificate(no_common_name), "^no_common_name-.*"},
        {make_certificate(bmp_common_name), "^no_common_name-.*"},
        {certificate_named("../../escaped"), "^_{6}escaped-.*"},
        {certificate_named("a/b\\c:d"), "^a_b_c_d-.*"},
        {certificate_named(".."), "^__-.*"},
        {certificate_named("line\nfeed"), "^line_feed-.*"},
        {certificate_named(std::string(300, 'x')), "^x{200}-.*"},
    };
    for (const auto& [certificate, pattern] : cases) {
        SCOPED_TRACE(pattern);
        // A failed assertion ends this row only.
        [&, &certificate = certificate, &pattern = pattern] {
            TempDir root;
            const Bucket own(root.path() / "own", BucketKind::Own);
            fs::create_directories(own.folder() / "certs");
            ASSERT_TRUE(bucket_write_certificate(own, certificate, nullptr).has_value());

            const auto files = files_in(own.folder() / "certs");
            ASSERT_EQ(files.size(), 1U);
            EXPECT_THAT(files[0].filename().string(), MatchesRegex(pattern));
            EXPECT_EQ(files_in(root.path()), std::vector<fs::path>{own.folder()});
            EXPECT_EQ(files_in(own.folder()).size(), 1U);
            EXPECT_TRUE(bucket_find_certificate(
                            own, CertificateQuery::thumbprint(certificate_thumbprint(certificate)))
                            ->has_value());
        }();
    }
}

TEST_F(DirectoryStoreTest, EveryThumbprintGivesAFileName) {
    // Standard base64 may hold "/": look for a certificate whose thumbprint text does.
    const Key key = make_ec_key();
    std::optional<Certificate> slashed;
    for (int i = 0; i < 500 && !slashed; ++i) {
        Certificate candidate = certificate_named("slash", key.get());
        if (base64_of(certificate_thumbprint(candidate)).find('/') != std::string::npos) {
            slashed = std::move(candidate);
        }
    }
    ASSERT_TRUE(slashed.has_value());
    const Bucket own = bucket("own");
    ASSERT_TRUE(bucket_write_certificate(own, *slashed, nullptr).has_value());
    EXPECT_TRUE(
        bucket_find_certificate(own, CertificateQuery::thumbprint(certificate_thumbprint(*slashed)))
            ->has_value());
}

TEST_F(DirectoryStoreTest, WritesTheKeyPrivately) {
    const Key rsa = make_rsa_key();
    const Certificate certificate = certificate_named("server", rsa.get());
    const PrivateKey key = private_key_of(*rsa);
    const Bucket own = bucket("own");

    ASSERT_TRUE(bucket_write_certificate(own, certificate, &key).has_value());
    const fs::path certificate_file = files_in(own.folder() / "certs").at(0);
    const fs::path key_file =
        own.folder() / "private" / (certificate_file.stem().string() + ".key");
    EXPECT_EQ(mode_of(own.folder() / "private"), 0700U);
    EXPECT_EQ(mode_of(key_file), 0600U);
    EXPECT_THAT(std::string(as_text(read_file(certificate_file))),
                StartsWith("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_THAT(std::string(as_text(read_file(key_file))),
                StartsWith("-----BEGIN PRIVATE KEY-----\n"));

    // A folder or file an operator left open is closed when the key is written again.
    fs::permissions(own.folder() / "private", fs::perms(0755));
    fs::permissions(key_file, fs::perms(0644));
    ASSERT_TRUE(bucket_write_certificate(own, certificate, &key).has_value());
    EXPECT_EQ(mode_of(own.folder() / "private"), 0700U);
    EXPECT_EQ(mode_of(key_file), 0600U);
    EXPECT_EQ(bucket_load_private_key(own, CertificateQuery::any()).value(), key);
}

TEST_F(DirectoryStoreTest, LinksInsideABucketAreNotFollowed) {
    const Key rsa = make_rsa_key();
    const Certificate certificate = certificate_named("server", rsa.get());
    const PrivateKey key = private_key_of(*rsa);
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside);
    write_file(outside / "server.pem", pem("CERTIFICATE", certificate.bytes()));

    // A linked certificate file is passed over.
    const Bucket linked_file = bucket("linked-file");
    fs::create_symlink(outside / "server.pem", linked_file.folder() / "certs" / "server.pem");
    EXPECT_EQ(bucket_find_certificate(linked_file, CertificateQuery::any()).value(), std::nullopt);

    // A linked certs folder cannot be listed.
    const fs::path linked_certs = dir_.path() / "linked-certs";
    fs::create_directories(linked_certs);
    fs::create_directory_symlink(outside, linked_certs / "certs");
    const Bucket certs_link(linked_certs, BucketKind::Own);
    EXPECT_EQ(bucket_find_certificate(certs_link, CertificateQuery::any()).error().kind(),
              DirectoryStoreError::Kind::CouldNotOpenBucket);

    // A linked private folder takes no key and gives none, not even the key
    // that lies behind the link.
    const fs::path outside_keys = dir_.path() / "outside-keys";
    fs::create_directories(outside_keys);
    const Bucket linked_private = bucket("linked-private");
    fs::create_directory_symlink(outside_keys, linked_private.folder() / "private");
    const auto written = bucket_write_certificate(linked_private, certificate, &key);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), DirectoryStoreError::Kind::FailedToCreatePrivateDirectory);
    EXPECT_TRUE(files_in(outside_keys).empty());
    const std::string linked_stem =
        files_in(linked_private.folder() / "certs").at(0).stem().string();
    write_file(outside_keys / (linked_stem + ".key"), pem("PRIVATE KEY", key.bytes()));
    EXPECT_EQ(bucket_load_private_key(linked_private, CertificateQuery::any()).value(),
              std::nullopt);

    // A link in place of the key file is not written through.
    const Bucket linked_key = bucket("linked-key");
    ASSERT_TRUE(bucket_write_certificate(linked_key, certificate, nullptr).has_value());
    const std::string stem = files_in(linked_key.folder() / "certs").at(0).stem().string();
    fs::create_directories(linked_key.folder() / "private");
    fs::create_symlink(outside / "stolen.key", linked_key.folder() / "private" / (stem + ".key"));
    const auto through_link = bucket_write_certificate(linked_key, certificate, &key);
    ASSERT_FALSE(through_link.has_value());
    EXPECT_EQ(through_link.error().kind(), DirectoryStoreError::Kind::FailedToCreateKeyFile);
    EXPECT_THAT(to_string(through_link.error()),
                HasSubstr("Failed to create file for private key at '"));

    EXPECT_EQ(files_in(outside), std::vector<fs::path>{outside / "server.pem"});
}

TEST_F(DirectoryStoreTest, WriteFailuresNameTheFile) {
    const Bucket no_certs(dir_.path() / "own", BucketKind::Own);
    fs::create_directories(no_certs.folder());
    const auto written = bucket_write_certificate(no_certs, certificate_named("x"), nullptr);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), DirectoryStoreError::Kind::FailedToCreateCertificateFile);
    EXPECT_EQ(written.error().path().parent_path(), no_certs.folder() / "certs");

    const Bucket blocked = bucket("blocked");
    write_file(blocked.folder() / "private", "a file where the folder belongs");
    const PrivateKey key = private_key_of(*make_ec_key());
    const auto keyed = bucket_write_certificate(blocked, certificate_named("y"), &key);
    ASSERT_FALSE(keyed.has_value());
    EXPECT_EQ(to_string(keyed.error()), "Failed to create 'private/' subdirectory at '" +
                                            (blocked.folder() / "private").string() + "'");
    EXPECT_EQ(files_in(blocked.folder() / "certs").size(), 1U);  // the certificate stays
}

}  // namespace
}  // namespace dvk_certificate_manager
