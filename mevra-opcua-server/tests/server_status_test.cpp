#include "mevra_opcua_server/server_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <variant>

#include "dvk_certificate_manager/certificate_query.hpp"
#include "dvk_certificate_manager/certificate_store.hpp"
#include "dvk_tracing/capture.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace mevra_opcua_server {
namespace {

namespace cm = dvk_certificate_manager;
using opcua_binding::SecurityMode;
using opcua_binding::SecurityPolicy;
using opcua_binding::testing::TestStore;
using vantic_sink_opcua::CreateInMemorySelfSignedCertificate;
using vantic_sink_opcua::LoadFromStore;
using vantic_sink_opcua::OpcUaSinkError;
using vantic_sink_opcua::ServerConfig;

ServerConfig describe(const OpcUaSettings& settings) {
    auto config = application_description(settings);
    if (!config) {
        ADD_FAILURE() << dvk_common::error_chain_text(config.error());
        return {};
    }
    return *config;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::exists(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            files.push_back(entry.path());
        }
    }
    return files;
}

TEST(ApplicationDescriptionTest, EndpointsIdentityAndInMemoryCertificateWithoutStore) {
    struct Case {
        std::string name;
        bool unencrypted;
        std::vector<SecurityPolicy> policies;
        std::vector<SecurityMode> modes;
    };
    const std::vector<Case> cases = {
        {"encrypted only",
         false,
         {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep},
         {SecurityMode::Sign, SecurityMode::SignAndEncrypt}},
        {"unencrypted endpoint first",
         true,
         {SecurityPolicy::None, SecurityPolicy::Basic256Sha256,
          SecurityPolicy::Aes128Sha256RsaOaep},
         {SecurityMode::None, SecurityMode::Sign, SecurityMode::SignAndEncrypt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpcUaSettings settings;
        settings.port = 4855;
        settings.enable_unencrypted_endpoint = c.unencrypted;
        settings.dns_name = "gateway.plant.local";
        const ServerConfig expected{
            4855,
            {CreateInMemorySelfSignedCertificate{}, c.policies, c.modes, "gateway.plant.local"},
            {std::string(kProductUri), "Dravik GmbH", "Dravik Mevra OPC UA Server", "2.0.0",
             "6120"},
            {"urn:dravik:mevra-opcua-server", "Dravik Mevra OPC UA Server"},
        };
        EXPECT_EQ(describe(settings), expected) << to_debug_string(describe(settings));
    }
    // The error mode's settings: port 4840, no DNS name, the defaults' lists.
    const auto defaults = describe(OpcUaSettings::default_value());
    EXPECT_EQ(defaults.port, 4840);
    EXPECT_EQ(defaults.security, vantic_sink_opcua::SecurityConfig::make_default());
}

TEST(ApplicationDescriptionTest, FingerprintNamesTheStoreWithoutOpeningIt) {
    const cm::test_certs::TempDir dir;
    const auto missing = dir.path() / "no-store-here";
    for (const bool accept_all : {false, true}) {
        SCOPED_TRACE(accept_all);
        OpcUaSettings settings;
        settings.certificate = {cm::StoreLocation::directory(missing),
                                std::vector<std::uint8_t>(20, 0xab), accept_all};
        EXPECT_EQ(describe(settings).security.certificate,
                  vantic_sink_opcua::CertificateConfig(
                      LoadFromStore{cm::StoreLocation::directory(missing),
                                    std::vector<std::uint8_t>(20, 0xab), accept_all}));
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(ApplicationDescriptionTest, StoreWithoutFingerprintGetsOneCertificateKeptAcrossRestarts) {
    const TestStore store;
    OpcUaSettings settings;
    settings.certificate.store_path = cm::StoreLocation::directory(store.root());

    const auto first = describe(settings);
    const auto* loaded = std::get_if<LoadFromStore>(&first.security.certificate);
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->path, cm::StoreLocation::directory(store.root()));
    EXPECT_FALSE(loaded->accept_all_client_certificates);

    // One certificate with its key, found again by the configured thumbprint.
    ASSERT_EQ(files_in(store.certs("own")).size(), 1U);
    const auto keys = files_in(store.root() / "own" / "private");
    ASSERT_EQ(keys.size(), 1U);
    struct stat key_status {};
    ASSERT_EQ(::stat(keys[0].c_str(), &key_status), 0);
    EXPECT_EQ(key_status.st_mode & 0777, 0600U);
    const auto bucket = cm::open_own_bucket(store.open());
    ASSERT_TRUE(bucket);
    const auto query = cm::CertificateQuery::thumbprint(loaded->fingerprint);
    const auto found = cm::find_certificate(*bucket, query);
    ASSERT_TRUE(found && *found);
    const auto key = cm::find_private_key(*bucket, query);
    ASSERT_TRUE(key && *key);

    // A restart finds the same certificate: an equal description, nothing new stored.
    EXPECT_EQ(describe(settings), first);
    EXPECT_EQ(files_in(store.certs("own")).size(), 1U);

    // The resolved settings name it and never read the store again.
    const auto resolved = with_resolved_certificate(settings, first);
    EXPECT_EQ(resolved.certificate.fingerprint, loaded->fingerprint);
    std::filesystem::remove_all(store.root() / "own");
    EXPECT_EQ(describe(resolved), first);
}

TEST(ApplicationDescriptionTest, ResolvingLeavesOtherSettingsAsTheyAre) {
    const TestStore store;
    OpcUaSettings in_memory;
    EXPECT_EQ(with_resolved_certificate(in_memory, describe(in_memory)), in_memory);

    OpcUaSettings pinned;
    pinned.certificate = {cm::StoreLocation::directory(store.root()),
                          std::vector<std::uint8_t>(20, 1), true};
    ServerConfig other = describe(pinned);
    std::get<LoadFromStore>(other.security.certificate).fingerprint.assign(20, 2);
    EXPECT_EQ(with_resolved_certificate(pinned, other), pinned);
}

TEST(ApplicationDescriptionTest, UnusableStoreIsACertificateStoreFailure) {
    const cm::test_certs::TempDir dir;  // no own bucket in it
    OpcUaSettings settings;
    settings.certificate.store_path = cm::StoreLocation::directory(dir.path());
    const auto config = application_description(settings);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind(), OpcUaSinkError::Kind::FailedToInteractWithCertificateStore);
    EXPECT_EQ(to_string(config.error()), "Failed to interact with certificate store");
    EXPECT_TRUE(config.error().cause().has_value());
}

TEST(OpenAccessWarningTest, OnlyWhenEveryClientCertificateIsAccepted) {
    const auto store = cm::StoreLocation::directory("/var/lib/mevra-opcua-server/pki");
    struct Case {
        std::string name;
        OpcUaCertificateSettings certificate;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {"no store", {}, 1},
        {"store with accept-all", {store, std::nullopt, true}, 1},
        {"store checking clients", {store, std::nullopt, false}, 0},
        {"store and fingerprint checking clients",
         {store, std::vector<std::uint8_t>(20, 3), false},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpcUaSettings settings;
        settings.certificate = c.certificate;
        const dvk_tracing::ScopedCapture capture;
        warn_if_every_client_accepted(settings);
        std::size_t warnings = 0;
        for (const auto& event : capture->events()) {
            if (event.level == dvk_tracing::Level::Warn &&
                event.target == "mevra_opcua_server::server_status") {
                EXPECT_NE(event.message.find("any client can read data and acknowledge alarms"),
                          std::string::npos);
                ++warnings;
            }
        }
        EXPECT_EQ(warnings, c.warnings);
    }
}

}  // namespace
}  // namespace mevra_opcua_server
