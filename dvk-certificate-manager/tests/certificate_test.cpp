#include "dvk_certificate_manager/certificate.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sstream>

#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "dvk_certificate_manager/x509.hpp"

namespace dvk_certificate_manager {
namespace {

using namespace test_certs;  // NOLINT(google-build-using-namespace): the test helpers
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

Bytes with_trailing(Bytes bytes, std::size_t total) {
    bytes.resize(std::max(total, bytes.size() + 1), 0x00);
    return bytes;
}

Certificate parsed(std::span<const std::uint8_t> input) {
    auto chain = parse_certificates(input);
    EXPECT_TRUE(chain.has_value()) << (chain ? "" : dvk_common::error_chain_text(chain.error()));
    return first_certificate(std::move(*chain));
}

TEST(CertificateTest, EmptyInputIsAnEmptyCertificate) {
    const auto certificate = parse_certificates({});
    const auto key = parse_private_key({});
    ASSERT_FALSE(certificate.has_value());
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(certificate.error().kind(), CertificateError::Kind::EmptyCertificate);
    EXPECT_EQ(to_string(certificate.error()), "Provided empty certificate");
    EXPECT_EQ(to_string(key.error()), "Provided empty certificate");
}

TEST(CertificateTest, PemAndDerGiveTheSameThumbprintAsOpenSsl) {
    const Bytes der = make_certificate_der({});
    const Certificate from_der = parsed(der);
    const Certificate from_pem = parsed(bytes_of(pem("CERTIFICATE", der)));

    EXPECT_EQ(certificate_thumbprint(from_der), certificate_thumbprint(from_pem));
    EXPECT_TRUE(from_der == from_pem);

    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), &X509_free);
    ASSERT_NE(x509, nullptr);
    Thumbprint expected{};
    unsigned int length = 0;
    ASSERT_EQ(X509_digest(x509.get(), EVP_sha1(), expected.data(), &length), 1);
    EXPECT_EQ(certificate_thumbprint(from_der), expected);

    const std::string text = thumbprint_text(certificate_thumbprint(from_der));
    EXPECT_THAT(text, MatchesRegex("[0-9a-f]{40}"));
    EXPECT_EQ(text, fmt::format("{:02x}", fmt::join(expected, "")));
}

TEST(CertificateTest, BytesAfterTheCertificateStayAndCountForTheThumbprintOnly) {
    const Bytes der = make_certificate_der({});
    const Bytes padded = with_trailing(der, der.size() + 7);
    const Certificate plain = parsed(der);
    const Certificate extended = parsed(padded);

    EXPECT_EQ(bytes_of(extended.bytes()), padded);
    EXPECT_NE(certificate_thumbprint(plain), certificate_thumbprint(extended));
    EXPECT_TRUE(plain == extended);
}

TEST(CertificateTest, PemChainKeepsTheOrderAndPassesOverOtherPieces) {
    const Key key = make_ec_key();
    const Bytes first = make_certificate_der({}, key.get());
    const Bytes second = make_certificate_der({.serial = {0x02}}, key.get());
    const std::string text = "some words before\n" + pem("PRIVATE KEY", pkcs8_der(*key)) +
                             "-----BEGIN CERTIFICATE-----\n!!not base64!!\n"
                             "-----END CERTIFICATE-----\n" +
                             "-----BEGIN CERTIFICATE\nbad begin line\n" +
                             pem("CERTIFICATE", first) +
                             "-----BEGIN CERTIFICATE-----\nMIIB\n" +  // no END line
                             pem("CERTIFICATE", second);

    auto chain = parse_certificates(bytes_of(text));
    ASSERT_TRUE(chain.has_value()) << dvk_common::error_chain_text(chain.error());
    ASSERT_EQ(chain->size(), 2U);
    EXPECT_EQ(bytes_of((*chain)[1].bytes()), second);
    EXPECT_EQ(bytes_of(first_certificate(std::move(*chain)).bytes()), first);
}

TEST(CertificateTest, TextWithoutCertificateBlockOrWithAHighByteIsReadAsDer) {
    const Key key = make_ec_key();
    const std::string key_only = pem("PRIVATE KEY", pkcs8_der(*key));
    const std::string high_byte = pem("CERTIFICATE", make_certificate_der({})) + "caf\xc3\xa9\n";

    for (const std::string& text : {key_only, high_byte}) {
        [&] {  // a failed assertion ends this row only
            const auto chain = parse_certificates(bytes_of(text));
            ASSERT_FALSE(chain.has_value());
            EXPECT_EQ(chain.error().kind(), CertificateError::Kind::X509Error);
        }();
    }
}

TEST(CertificateTest, ACertificateBlockThatIsNoCertificateEndsTheRead) {
    const Bytes not_a_certificate = sequence({der(0x02, std::string_view("\x01"))});
    const std::string text =
        pem("CERTIFICATE", make_certificate_der({})) + pem("CERTIFICATE", not_a_certificate);

    const auto chain = parse_certificates(bytes_of(text));
    ASSERT_FALSE(chain.has_value());
    EXPECT_EQ(chain.error().kind(), CertificateError::Kind::X509Error);
    EXPECT_EQ(dvk_common::error_chain_text(chain.error()),
              "Invalid X.509 certificate: cannot read tbsCertificate; unexpected tag 0x02 at DER "
              "byte 2");
}

struct KeyCase {
    std::string name;
    Bytes input;
    std::optional<Bytes> kept;         // accepted and kept byte for byte
    std::optional<std::string> error;  // refused with a text containing this
};

TEST(PrivateKeyTest, AcceptsPkcs8AndPkcs1AndRefusesTheRest) {
    const Key rsa = make_rsa_key();
    const Key ec = make_ec_key();
    const Key three_primes = make_rsa_key(3);
    const Bytes rsa_pkcs8 = pkcs8_der(*rsa);
    const Bytes ec_pkcs8 = pkcs8_der(*ec);
    const Bytes rsa_pkcs1 = pkcs1_der(*rsa);
    const std::string neither = "Provided key is neither in PKCS1 (";

    const std::vector<KeyCase> cases = {
        {"PKCS#8 RSA in PEM", bytes_of(pem("PRIVATE KEY", rsa_pkcs8)), rsa_pkcs8, {}},
        {"PKCS#8 RSA in DER", rsa_pkcs8, rsa_pkcs8, {}},
        {"PKCS#8 EC in PEM", bytes_of(pem("PRIVATE KEY", ec_pkcs8)), ec_pkcs8, {}},
        {"PKCS#1 RSA in PEM", bytes_of(pem("RSA PRIVATE KEY", rsa_pkcs1)), {}, {}},
        {"PKCS#1 RSA in DER", rsa_pkcs1, {}, {}},
        {"PKCS#1 body under the PKCS#8 label", bytes_of(pem("PRIVATE KEY", rsa_pkcs1)), {}, {}},
        {"EC key in its own format", bytes_of(pem("EC PRIVATE KEY", pkcs1_der(*ec))), {}, neither},
        {"certificate block before the key",
         bytes_of(pem("CERTIFICATE", make_certificate_der({})) + pem("PRIVATE KEY", rsa_pkcs8)),
         {},
         neither},
        {"one element that is no key",
         sequence({der(0x02, std::string_view("\x05"))}),
         {},
         neither},
        {"two elements",
         with_trailing(rsa_pkcs8, rsa_pkcs8.size() + 2),
         {},
         "PKCS8 (trailing data at DER byte"},
        {"multi-prime RSA key", pkcs1_der(*three_primes), {}, "only two-prime keys are accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        [&] {  // a failed assertion ends this row only
            const auto key = parse_private_key(c.input);
            if (c.error) {
                ASSERT_FALSE(key.has_value());
                EXPECT_EQ(key.error().kind(), CertificateError::Kind::PkcsError);
                EXPECT_THAT(to_string(key.error()), HasSubstr(*c.error));
                return;
            }
            ASSERT_TRUE(key.has_value()) << to_string(key.error());
            if (c.kept) {
                EXPECT_EQ(bytes_of(key->bytes()), *c.kept);
            } else {
                EXPECT_NE(bytes_of(key->bytes()), c.input);
                EXPECT_EQ(bytes_of(key->bytes()), rsa_pkcs8);
            }
        }();
    }
    const auto no_key = parse_private_key(sequence({der(0x02, std::string_view("\x05"))}));
    EXPECT_THAT(to_string(no_key.error()), EndsWith(") or PKCS8 () format"));
}

TEST(PrivateKeyTest, Pkcs1KeyIsWrittenBackAsPkcs8) {
    const Key rsa = make_rsa_key();
    const Bytes pkcs1 = pkcs1_der(*rsa);
    const auto key = parse_private_key(bytes_of(pem("RSA PRIVATE KEY", pkcs1)));
    ASSERT_TRUE(key.has_value()) << to_string(key.error());

    std::ostringstream out;
    StdOutputStream stream(out);
    ASSERT_TRUE(write_private_key(*key, stream).has_value());
    const std::string text = out.str();
    EXPECT_THAT(text, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
    EXPECT_THAT(text, EndsWith("-----END PRIVATE KEY-----\n"));

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr),
        &PKCS8_PRIV_KEY_INFO_free);
    ASSERT_NE(info, nullptr);
    const Key read_back(EVP_PKCS82PKEY(info.get()));
    ASSERT_NE(read_back, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(read_back.get(), rsa.get()), 1);
}

TEST(PemWriterTest, WritesLinesOf64CharactersWithLineFeedsOnly) {
    const Bytes der = with_trailing(make_certificate_der({}), 1000);
    ASSERT_EQ(der.size(), 1000U);
    const Certificate certificate = parsed(der);

    std::ostringstream out;
    StdOutputStream stream(out);
    ASSERT_TRUE(write_certificate(certificate, stream).has_value());
    const std::string text = out.str();

    EXPECT_EQ(text.find('\r'), std::string::npos);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), 2U + 21U);  // 1336 base64 characters
    EXPECT_EQ(lines.front(), "-----BEGIN CERTIFICATE-----");
    EXPECT_EQ(lines.back(), "-----END CERTIFICATE-----");
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].size(), 64U) << "line " << i;
    }
    EXPECT_EQ(lines[lines.size() - 2].size(), 1336U % 64U);
    EXPECT_THAT(text, EndsWith("-----END CERTIFICATE-----\n"));
    EXPECT_EQ(bytes_of(parsed(bytes_of(text)).bytes()), der);
}

TEST(PemWriterTest, ReportsTheStreamsError) {
    std::ostringstream out;
    out.setstate(std::ios::badbit);
    StdOutputStream stream(out);
    const auto written = write_certificate(make_certificate({}), stream);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().code(), std::make_error_code(std::io_errc::stream));
}

TEST(CertificateTest, EqualityComparesTheParsedFields) {
    const Key key = make_ec_key();
    const Certificate certificate = make_certificate({}, key.get());
    const Certificate copy = certificate;  // NOLINT(performance-unnecessary-copy-initialization)

    EXPECT_TRUE(certificate == copy);
    EXPECT_FALSE(certificate == make_certificate({.serial = {0x02}}, key.get()));
    // ECDSA signatures differ each time: same fields, another signature value.
    EXPECT_FALSE(certificate == make_certificate({}, key.get()));
}

TEST(SecureBytesTest, ZeroizeBufferClearsUsedBytesAndCapacity) {
    SecureBytes buffer(48, 0xab);
    buffer.reserve(64);
    buffer.resize(40);
    const std::size_t capacity = buffer.capacity();
    zeroize_buffer(buffer);
    EXPECT_TRUE(buffer.empty());
    ASSERT_EQ(buffer.capacity(), capacity);
    const std::uint8_t* storage = buffer.data();
    EXPECT_TRUE(std::all_of(storage, storage + capacity, [](std::uint8_t b) { return b == 0; }));
}

TEST(CertificateDeathTest, FirstCertificateOfAnEmptyChainStops) {
    EXPECT_DEATH(first_certificate({}), "Guaranteed to have at least one certificate");
}

TEST(X509ViewTest, ReadsNamesKeyUsageAndAlternativeNames) {
    CertSpec spec;
    spec.subject = {{"2.5.4.6", 0x13, "DE"}, {"2.5.4.3", 0x13, "server"}};
    spec.extensions = {openssl_extension(NID_key_usage, "digitalSignature,dataEncipherment"),
                       openssl_extension(NID_subject_alt_name,
                                         "URI:urn:mevra:opcua,DNS:host.example,IP:127.0.0.1")};
    const X509Certificate view = certificate_x509(make_certificate(spec));

    const NameAttribute* common_name = first_attribute(view.subject, kCommonNameOid);
    ASSERT_NE(common_name, nullptr);
    EXPECT_EQ(common_name->string_type, asn1_string_type::kPrintableString);
    EXPECT_EQ(as_text(common_name->value), "server");
    EXPECT_EQ(view.version, 2U);

    const auto usage = key_usage(view);
    ASSERT_TRUE(usage.has_value());
    EXPECT_EQ(*usage, std::optional<std::uint16_t>(0b1001));

    const auto names = subject_alternative_names(view);
    ASSERT_TRUE(names.has_value() && names->has_value());
    EXPECT_EQ(**names, (std::vector<GeneralName>{{GeneralNameType::Uri, "urn:mevra:opcua"},
                                                 {GeneralNameType::DnsName, "host.example"},
                                                 {GeneralNameType::Other, ""}}));

    const X509Certificate bare = certificate_x509(make_certificate({}));
    EXPECT_EQ(key_usage(bare).value(), std::nullopt);
    EXPECT_EQ(subject_alternative_names(bare).value(), std::nullopt);
}

TEST(X509ViewTest, KeyUsageThatCannotBeReadIsAnError) {
    const ExtensionSpec usage = openssl_extension(NID_key_usage, "digitalSignature");
    const ExtensionSpec broken{usage.oid, false, {0x04, 0x00}};
    const std::vector<std::pair<std::vector<ExtensionSpec>, std::string>> cases = {
        {{usage, usage}, "Duplicate extension 2.5.29.15"},
        {{broken}, "Parse error in extension 2.5.29.15"},
    };
    for (const auto& [extensions, text] : cases) {
        SCOPED_TRACE(text);
        const auto bits = key_usage(certificate_x509(make_certificate({.extensions = extensions})));
        EXPECT_FALSE(bits.has_value());
        if (!bits) {
            EXPECT_EQ(to_string(bits.error()), text);
        }
    }
}

}  // namespace
}  // namespace dvk_certificate_manager
