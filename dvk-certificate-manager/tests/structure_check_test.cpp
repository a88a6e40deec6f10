/*
 * Checks what validate_certificate_structure reports for certificates built with a chosen defect.
 * A table row holds a change to a default CertSpec and the finding it must cause; the table test
 * applies the change, builds the certificate and looks for the text in the list of the row's
 * level. Small DER builders supply malformed keys and names for the rows. Separate tests cover a
 * certificate without findings and a parse error whose text is known only at its start.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <functional>

#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "dvk_certificate_manager/x509.hpp"

namespace dvk_certificate_manager {
namespace {

using namespace test_certs;  // NOLINT(google-build-using-namespace): the test helpers
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Decides which list must hold the text and whether the report stays valid: an Error makes it
// invalid, a Warning does not.
enum class Level { Warning, Error };

// The change starts from a default CertSpec, so a row sets just the fields that matter to it. The
// text is compared with whole entries, not with parts of them.
struct StructureCase {
    std::string name;
    std::function<void(CertSpec&)> change;
    Level level;
    std::string text;
};

// Builds a SubjectPublicKeyInfo whose algorithm holds the OID alone, without parameters. The key
// bytes are not checked, so a row can pass ones that do not fit the algorithm.
Bytes public_key(std::string_view algorithm_oid, const Bytes& key) {
    // A BIT STRING starts with the count of unused bits in its last byte; 0 means that the key
    // fills whole bytes.
    Bytes bits{0x00};
    bits.insert(bits.end(), key.begin(), key.end());
    return sequence({sequence({oid(algorithm_oid)}), der(0x03, bits)});
}

// Both numbers go in as raw INTEGER contents, without a 0x00 put in front of a high first byte.
// That is how a row gets a negative number.
Bytes rsa_key(const Bytes& modulus, const Bytes& exponent) {
    return public_key("1.2.840.113549.1.1.1", sequence({der(0x02, modulus), der(0x02, exponent)}));
}

// A SAN with one dNSName whose bytes are given as they are.
ExtensionSpec dns_name(std::string_view name) {
    // 0x82 is the context tag [2], which marks a dNSName among the names of a SAN.
    return {"2.5.29.17", false, sequence({der(0x82, name)})};
}

std::vector<StructureCase> structure_cases() {
    // 0x71 has its top bit clear, so this modulus is positive; 0x91 below has it set, and DER
    // integers are two's complement, so the changed copy is negative.
    const Bytes modulus(64, 0x71);
    const Bytes exponent{0x01, 0x00, 0x01};
    Bytes negative_modulus = modulus;
    negative_modulus[0] = 0x91;
    const ExtensionSpec usage = openssl_extension(NID_key_usage, "digitalSignature");
    // Rows that use the locals above capture them by copy, because the functions run after this
    // one has returned. Versions are encoded as the number less one: 3 in the first row stands for
    // version 4.
    return {
        {"version above 3", [](CertSpec& s) { s.version = 3; }, Level::Error, "Invalid version"},
        {"empty serial", [](CertSpec& s) { s.serial = {}; }, Level::Error, "Serial is empty"},
        {"negative serial",
         [](CertSpec& s) {
             // The top bit of 0x80 is the sign bit.
             s.serial = {0x80, 0x01};
         },
         Level::Warning, "Serial number is negative"},
        {"leading zero in serial",
         [](CertSpec& s) {
             // 0x7f is positive by itself, so the zero is superfluous. Before 0x80 it would be
             // needed to keep the number positive.
             s.serial = {0x00, 0x7f};
         },
         Level::Warning, "Leading zeroes in serial number"},
        {"PrintableString with an underscore",
         [](CertSpec& s) {
             // 0x13 is the PrintableString tag; the underscore is not in that type's character
             // set.
             s.subject = {{"2.5.4.3", 0x13, "a_b"}};
         },
         Level::Warning, "Invalid charset in X.509 Name, component 2.5.4.3"},
        {"IA5String with a high byte in the issuer",
         [](CertSpec& s) {
             // 0x16 is the IA5String tag, which ends at 0x7f; the two bytes of the UTF-8 letter
             // lie above it.
             s.issuer = {{"2.5.4.10", 0x16, "caf\xc3\xa9"}};
         },
         Level::Warning, "Invalid charset in X.509 Name, component 2.5.4.10"},
        {"UTF8String that is no UTF-8",
         [](CertSpec& s) {
             // 0x0c is the UTF8String tag; the bytes 0xff and 0xfe occur nowhere in valid UTF-8.
             s.subject = {{"2.5.4.3", 0x0c, "\xff\xfe"}};
         },
         Level::Warning, "Invalid charset in X.509 Name, component 2.5.4.3"},
        {"RSA key that is no RSAPublicKey",
         [](CertSpec& s) {
             // 05 00 is a DER NULL, where an RSA key must be a SEQUENCE of modulus and exponent.
             s.public_key_info = public_key("1.2.840.113549.1.1.1", {0x05, 0x00});
         },
         Level::Error, "Invalid public key"},
        {"EC key that is no point",
         [](CertSpec& s) {
             // 0x04 announces an uncompressed point, which on P-256 needs 64 bytes of coordinates;
             // two follow here.
             s.public_key_info =
                 sequence({sequence({oid("1.2.840.10045.2.1"), oid("1.2.840.10045.3.1.7")}),
                           der(0x03, Bytes{0x00, 0x04, 0x01, 0x02})});
         },
         Level::Error, "Invalid public key"},
        {"unknown key algorithm",
         [](CertSpec& s) { s.public_key_info = public_key("1.2.3.4", {1}); }, Level::Warning,
         "Unknown public key type"},
        {"negative RSA modulus",
         [=](CertSpec& s) { s.public_key_info = rsa_key(negative_modulus, exponent); },
         Level::Warning, "Public key: (RSA) modulus is negative"},
        {"negative RSA exponent",
         [=](CertSpec& s) { s.public_key_info = rsa_key(modulus, {0x81}); }, Level::Warning,
         "Public key: (RSA) exponent is negative"},
        {"notBefore before 2050 as GeneralizedTime",
         [](CertSpec& s) { s.not_before = generalized_time(year_start(2020)); }, Level::Warning,
         "year <= 2049 should use UTCTime (notBefore)"},
        {"notAfter before 2050 as GeneralizedTime",
         [](CertSpec& s) { s.not_after = generalized_time(year_start(2049)); }, Level::Warning,
         "year <= 2049 should use UTCTime (notAfter)"},
        {"issuerUniqueID in version 1",
         [](CertSpec& s) {
             // A missing version field means version 1, the default. The next row writes the same
             // version out as 0.
             s.version.reset();
             s.issuer_unique_id = Bytes{0x00, 0x01};
         },
         Level::Warning, "issuerUniqueID present but version 1"},
        {"subjectUniqueID in version 1",
         [](CertSpec& s) {
             s.version = 0;
             s.subject_unique_id = Bytes{0x00, 0x01};
         },
         Level::Warning, "subjectUniqueID present but version 1"},
        {"extensions in version 2",
         [=](CertSpec& s) {
             // An encoded 1 is version 2, one short of the version that allows extensions.
             s.version = 1;
             s.extensions = {usage};
         },
         Level::Error, "Extensions present but version is not 3"},
        {"unsupported extension",
         [](CertSpec& s) {
             s.extensions = {{"1.2.3.4", false, {0x05, 0x00}}};
         },
         Level::Warning, "Unsupported extension 1.2.3.4"},
        {"Netscape comment as UTF8String, as some OPC UA stacks write it",
         [](CertSpec& s) {
             // The value is a well-formed UTF8String of length 2, so the expected finding concerns
             // the extension's type, not broken DER.
             s.extensions = {{"2.16.840.1.113730.1.13", false, {0x0c, 0x02, 'o', 'k'}}};
         },
         Level::Warning, "Unsupported extension 2.16.840.1.113730.1.13"},
        {"SAN dNSName with a high byte",
         [](CertSpec& s) { s.extensions = {dns_name("caf\xc3\xa9.example")}; }, Level::Warning,
         "Invalid charset in 'SAN' entry 'caf\\xc3\\xa9.example'"},
    };
}

TEST(StructureCheckTest, CleanCertificateHasNoFindings) {
    CertSpec spec;
    spec.extensions = {openssl_extension(NID_key_usage, "digitalSignature,keyEncipherment"),
                       openssl_extension(NID_subject_alt_name, "URI:urn:a,DNS:a.example")};
    // 2050 is the first year that belongs in GeneralizedTime; a 2049 date in this form gives a
    // warning in the table below.
    spec.not_after = generalized_time(year_start(2050));
    const StructureReport report = validate_certificate_structure(make_certificate(spec));
    EXPECT_THAT(report.warnings, IsEmpty());
    EXPECT_THAT(report.errors, IsEmpty());
    EXPECT_TRUE(report.valid);
}

TEST(StructureCheckTest, EachFindingHasItsText) {
    for (const auto& c : structure_cases()) {
        SCOPED_TRACE(c.name);
        CertSpec spec;
        c.change(spec);
        const StructureReport report = validate_certificate_structure(make_certificate(spec));
        if (c.level == Level::Error) {
            EXPECT_THAT(report.errors, Contains(c.text));
            EXPECT_FALSE(report.valid);
        } else {
            EXPECT_THAT(report.warnings, Contains(c.text));
            // A warning row must cause no error as well, while an error row leaves the warnings
            // unchecked.
            EXPECT_THAT(report.errors, IsEmpty());
            EXPECT_TRUE(report.valid);
        }
    }
}

TEST(StructureCheckTest, ExtensionThatFailsToParseIsAnError) {
    const ExtensionSpec usage = openssl_extension(NID_key_usage, "digitalSignature");
    const StructureReport report = validate_certificate_structure(
        make_certificate({.extensions = {{usage.oid, true, {0x04, 0x00}}}}));
    // Ends the test on another count, since errors[0] is read next.
    ASSERT_EQ(report.errors.size(), 1U);
    EXPECT_THAT(report.errors[0], StartsWith("Parse error in extension 2.5.29.15: "));
    // Some reason must follow the prefix, but its wording is left open.
    EXPECT_GT(report.errors[0].size(), std::string("Parse error in extension 2.5.29.15: ").size());
    EXPECT_FALSE(report.valid);
}

}  // namespace
}  // namespace dvk_certificate_manager
