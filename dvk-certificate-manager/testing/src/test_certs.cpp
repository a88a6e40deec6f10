#include "dvk_certificate_manager/testing/test_certs.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace dvk_certificate_manager::test_certs {

namespace {

void require(bool condition, std::string_view what) {
    if (!condition) {
        throw std::runtime_error(std::string(what));
    }
}

Bytes length_bytes(std::size_t length) {
    if (length < 0x80) {
        return {static_cast<std::uint8_t>(length)};
    }
    Bytes digits;
    for (; length > 0; length >>= 8U) {
        digits.insert(digits.begin(), static_cast<std::uint8_t>(length & 0xffU));
    }
    digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80U | digits.size()));
    return digits;
}

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Bytes name(const std::vector<Attribute>& attributes) {
    std::vector<Bytes> sets;
    sets.reserve(attributes.size());
    for (const auto& attribute : attributes) {
        sets.push_back(
            der(0x31, sequence({oid(attribute.oid), der(attribute.tag, attribute.value)})));
    }
    return sequence(sets);
}

Bytes integer(std::uint32_t value) {
    Bytes content;
    do {
        content.insert(content.begin(), static_cast<std::uint8_t>(value & 0xffU));
        value >>= 8U;
    } while (value > 0);
    if ((content.front() & 0x80U) != 0) {
        content.insert(content.begin(), 0);
    }
    return der(0x02, content);
}

Bytes public_key_info(EVP_PKEY& key) {
    unsigned char* out = nullptr;
    const int length = i2d_PUBKEY(&key, &out);
    require(length > 0, "i2d_PUBKEY");
    Bytes encoded(out, out + length);
    OPENSSL_free(out);
    return encoded;
}

Bytes signature_algorithm(EVP_PKEY& key) {
    if (EVP_PKEY_is_a(&key, "RSA")) {
        return sequence({oid("1.2.840.113549.1.1.11"), der(0x05, std::string_view())});
    }
    return sequence({oid("1.2.840.10045.4.3.2")});
}

Bytes sign(EVP_PKEY& key, std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    require(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, &key) == 1,
            "EVP_DigestSignInit");
    std::size_t length = 0;
    require(EVP_DigestSign(context.get(), nullptr, &length, data.data(), data.size()) == 1,
            "EVP_DigestSign");
    Bytes signature(length);
    require(EVP_DigestSign(context.get(), signature.data(), &length, data.data(), data.size()) == 1,
            "EVP_DigestSign");
    signature.resize(length);
    return signature;
}

Bytes encode_key(EVP_PKEY& key, const char* structure) {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> encoder(
        OSSL_ENCODER_CTX_new_for_pkey(&key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr),
        &OSSL_ENCODER_CTX_free);
    unsigned char* out = nullptr;
    std::size_t length = 0;
    require(encoder && OSSL_ENCODER_to_data(encoder.get(), &out, &length) == 1, "encode key");
    Bytes encoded(out, out + length);
    OPENSSL_free(out);
    return encoded;
}

}  // namespace

Key make_ec_key() {
    Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "EC key");
    return key;
}

Key make_rsa_key(unsigned primes) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    require(context && EVP_PKEY_keygen_init(context.get()) == 1 &&
                EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) == 1 &&
                EVP_PKEY_CTX_set_rsa_keygen_primes(context.get(), static_cast<int>(primes)) == 1 &&
                EVP_PKEY_keygen(context.get(), &key) == 1,
            "RSA key");
    return Key(key);
}

Bytes der(std::uint8_t tag, std::span<const std::uint8_t> content) {
    Bytes encoded{tag};
    const Bytes length = length_bytes(content.size());
    encoded.insert(encoded.end(), length.begin(), length.end());
    encoded.insert(encoded.end(), content.begin(), content.end());
    return encoded;
}

Bytes der(std::uint8_t tag, std::string_view content) {
    return der(tag, bytes_of(content));
}

Bytes sequence(const std::vector<Bytes>& elements) {
    return der(0x30, concat(elements));
}

Bytes oid(std::string_view dotted) {
    const std::string text(dotted);
    ASN1_OBJECT* object = OBJ_txt2obj(text.c_str(), 1);
    require(object != nullptr, "OBJ_txt2obj");
    unsigned char* out = nullptr;
    const int length = i2d_ASN1_OBJECT(object, &out);
    ASN1_OBJECT_free(object);
    require(length > 0, "i2d_ASN1_OBJECT");
    Bytes encoded(out, out + length);
    OPENSSL_free(out);
    return encoded;
}

Bytes utc_time(std::chrono::sys_seconds time) {
    return der(0x17, fmt::format("{:%y%m%d%H%M%S}Z", time));
}

Bytes generalized_time(std::chrono::sys_seconds time) {
    return der(0x18, fmt::format("{:%Y%m%d%H%M%S}Z", time));
}

std::chrono::sys_seconds days_from_now(int days) {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
           std::chrono::days(days);
}

std::chrono::sys_seconds year_start(int year) {
    return std::chrono::sys_days(std::chrono::year(year) / 1 / 1);
}

ExtensionSpec openssl_extension(int nid, const char* value) {
    X509V3_CTX context{};
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, nullptr, nullptr, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "X509V3_EXT_conf_nid");
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    ExtensionSpec spec{
        OBJ_nid2ln(nid), X509_EXTENSION_get_critical(extension) != 0,
        Bytes(ASN1_STRING_get0_data(data), ASN1_STRING_get0_data(data) + ASN1_STRING_length(data))};
    std::array<char, 80> text{};
    OBJ_obj2txt(text.data(), static_cast<int>(text.size()), X509_EXTENSION_get_object(extension),
                1);
    spec.oid = text.data();
    X509_EXTENSION_free(extension);
    return spec;
}

Bytes make_certificate_der(const CertSpec& spec, EVP_PKEY* key) {
    Key own_key;
    if (key == nullptr) {
        own_key = make_ec_key();
        key = own_key.get();
    }
    std::vector<Bytes> fields;
    if (spec.version) {
        fields.push_back(der(0xa0, integer(*spec.version)));
    }
    fields.push_back(der(0x02, spec.serial));
    fields.push_back(signature_algorithm(*key));
    fields.push_back(name(spec.issuer));
    fields.push_back(sequence({spec.not_before, spec.not_after}));
    fields.push_back(name(spec.subject));
    fields.push_back(spec.public_key_info.value_or(public_key_info(*key)));
    if (spec.issuer_unique_id) {
        fields.push_back(der(0x81, *spec.issuer_unique_id));
    }
    if (spec.subject_unique_id) {
        fields.push_back(der(0x82, *spec.subject_unique_id));
    }
    if (!spec.extensions.empty()) {
        std::vector<Bytes> extensions;
        for (const auto& extension : spec.extensions) {
            std::vector<Bytes> parts{oid(extension.oid)};
            if (extension.critical) {
                parts.push_back(Bytes{0x01, 0x01, 0xff});
            }
            parts.push_back(der(0x04, extension.value));
            extensions.push_back(sequence(parts));
        }
        fields.push_back(der(0xa3, sequence(extensions)));
    }
    const Bytes tbs = sequence(fields);
    Bytes signature = sign(*key, tbs);
    signature.insert(signature.begin(), 0);  // no unused bits
    return sequence({tbs, signature_algorithm(*key), der(0x03, signature)});
}

Certificate make_certificate(const CertSpec& spec, EVP_PKEY* key) {
    auto chain = parse_certificates(make_certificate_der(spec, key));
    require(chain.has_value(), "the test certificate does not parse");
    return first_certificate(std::move(*chain));
}

Certificate certificate_named(std::string_view common_name, EVP_PKEY* key) {
    static std::atomic<std::uint32_t> next_serial{1};
    const std::uint32_t serial = next_serial++;
    CertSpec spec;
    spec.serial = {0x01, static_cast<std::uint8_t>(serial >> 16U),
                   static_cast<std::uint8_t>(serial >> 8U), static_cast<std::uint8_t>(serial)};
    spec.subject = {{"2.5.4.3", 0x0c, std::string(common_name)}};
    return make_certificate(spec, key);
}

std::string pem(std::string_view label, std::span<const std::uint8_t> der) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    const std::string name(label);
    require(
        PEM_write_bio(bio.get(), name.c_str(), "", der.data(), static_cast<long>(der.size())) > 0,
        "PEM_write_bio");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return {data, static_cast<std::size_t>(length)};
}

Bytes pkcs8_der(EVP_PKEY& key) {
    return encode_key(key, "PrivateKeyInfo");
}

Bytes pkcs1_der(EVP_PKEY& key) {
    return encode_key(key, "type-specific");
}

PrivateKey private_key_of(EVP_PKEY& key) {
    auto parsed = parse_private_key(pkcs8_der(key));
    require(parsed.has_value(), "the test key does not parse");
    return std::move(*parsed);
}

Bytes bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

Bytes bytes_of(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    require(static_cast<bool>(out), "write_file");
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    write_file(path, bytes_of(text));
}

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    require(static_cast<bool>(in), "read_file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat status {};
    require(::lstat(path.c_str(), &status) == 0, "lstat");
    return status.st_mode & 0777U;
}

}  // namespace dvk_certificate_manager::test_certs
