#pragma once

// Certificates, keys and folders made by the tests themselves. A certificate
// is assembled field by field from a CertSpec, so that a test can give any
// field an odd value; keys, extension contents and signatures come from OpenSSL.

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_common/testing/files.hpp"
#include "dvk_common/testing/temp_dir.hpp"

namespace dvk_certificate_manager::test_certs {

using Bytes = std::vector<std::uint8_t>;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, PkeyFree>;

Key make_ec_key();
Key make_rsa_key(unsigned primes = 2);

// DER pieces.
Bytes der(std::uint8_t tag, std::span<const std::uint8_t> content);
Bytes der(std::uint8_t tag, std::string_view content);
Bytes sequence(const std::vector<Bytes>& elements);
Bytes oid(std::string_view dotted);

// "YYMMDDHHMMSSZ" (UTCTime, tag 0x17) or "YYYYMMDDHHMMSSZ" (GeneralizedTime, 0x18).
Bytes utc_time(std::chrono::sys_seconds time);
Bytes generalized_time(std::chrono::sys_seconds time);
std::chrono::sys_seconds days_from_now(int days);
std::chrono::sys_seconds year_start(int year);

struct Attribute {
    std::string oid;
    std::uint8_t tag;  // the string type
    std::string value;
};

struct ExtensionSpec {
    std::string oid;
    bool critical = false;
    Bytes value;  // the content of extnValue
};

// The DER content of an extension, as OpenSSL makes it from its config text,
// e.g. (NID_key_usage, "digitalSignature,nonRepudiation").
ExtensionSpec openssl_extension(int nid, const char* value);

struct CertSpec {
    std::optional<std::uint32_t> version = 2;  // absent: no version field (version 1)
    Bytes serial = {0x01};
    std::vector<Attribute> issuer = {{"2.5.4.3", 0x0c, "Test Issuer"}};
    std::vector<Attribute> subject = {{"2.5.4.3", 0x0c, "Test Subject"}};
    Bytes not_before = utc_time(days_from_now(-1));
    Bytes not_after = utc_time(days_from_now(1));
    std::optional<Bytes> public_key_info;    // replaces the SubjectPublicKeyInfo of the key
    std::optional<Bytes> issuer_unique_id;   // content of the [1] field
    std::optional<Bytes> subject_unique_id;  // content of the [2] field
    std::vector<ExtensionSpec> extensions;
};

// A signed certificate in DER. The key signs it and, unless public_key_info names
// another, is its subject key too; without a key, a new EC key is used.
Bytes make_certificate_der(const CertSpec& spec, EVP_PKEY* key = nullptr);
Certificate make_certificate(const CertSpec& spec = {}, EVP_PKEY* key = nullptr);

// A certificate whose subject common name is `common_name`, distinct from all
// others by its serial.
Certificate certificate_named(std::string_view common_name, EVP_PKEY* key = nullptr);

std::string pem(std::string_view label, std::span<const std::uint8_t> der);
Bytes pkcs8_der(EVP_PKEY& key);
Bytes pkcs1_der(EVP_PKEY& key);  // RSA keys only
PrivateKey private_key_of(EVP_PKEY& key);

Bytes bytes_of(std::string_view text);
Bytes bytes_of(std::span<const std::uint8_t> bytes);

using TempDir = dvk_common::testing::TempDir;

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_file(const std::filesystem::path& path, std::string_view text);
Bytes read_file(const std::filesystem::path& path);
using dvk_common::testing::files_in;
// The permission bits of the file or folder itself (not of a link's target).
unsigned mode_of(const std::filesystem::path& path);

}  // namespace dvk_certificate_manager::test_certs
