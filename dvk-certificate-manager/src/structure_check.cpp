/*
 * Checks how a parsed certificate is built and gathers what is out of order in a report. Each
 * check receives the same Findings object and adds warnings or errors to it; only errors make the
 * certificate invalid. A failed check does not stop the ones after it, so one run reports problems
 * from all parts. Signatures, trust and whether the dates cover the present are not looked at
 * here.
 */
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>

#include "der.hpp"
#include "openssl_util.hpp"
#include "x509_internal.hpp"

namespace dvk_certificate_manager {

namespace {

constexpr std::string_view kRsaEncryptionOid = "1.2.840.113549.1.1.1";
constexpr int kUtcTimeLastYear = 2049;
// The top bit of an INTEGER's first content byte is its sign in two's complement, so 0x80 and
// above means a negative number.
constexpr std::uint8_t kSignBit = 0x80;

// Collects findings in the order the checks report them. finish() can be called only on an rvalue,
// because it moves the report out and leaves the object used up.
class Findings {
  public:
    void warn(std::string text) { report_.warnings.push_back(std::move(text)); }
    void fail(std::string text) { report_.errors.push_back(std::move(text)); }
    StructureReport finish() && {
        // The verdict is set here and not in fail(), so it has to come after the last check;
        // warnings do not count.
        report_.valid = report_.errors.empty();
        return std::move(report_);
    }

  private:
    StructureReport report_;
};

bool is_printable_char(std::uint8_t c) {
    // '*', '@', '&' and '_' are not in the set, so a PrintableString with a wildcard or a mail
    // address gets a warning.
    constexpr std::string_view kPunctuation = " '()+,-./:=?";
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           kPunctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether the value's bytes fit the charset of its string type; types without
// a fixed charset always fit.
bool fits_charset(const NameAttribute& attribute) {
    const auto& value = attribute.value;
    // An empty value passes, since all_of is true for an empty range.
    const auto all = [&](auto predicate) {
        return std::all_of(value.begin(), value.end(), predicate);
    };
    switch (attribute.string_type) {
        case asn1_string_type::kPrintableString:
            return all(is_printable_char);
        case asn1_string_type::kNumericString:
            return all([](std::uint8_t c) { return (c >= '0' && c <= '9') || c == ' '; });
        case asn1_string_type::kIa5String:
            return all([](std::uint8_t c) { return c < 0x80; });
        case asn1_string_type::kVisibleString:
            return all([](std::uint8_t c) { return c >= 0x20 && c < 0x7f; });
        case asn1_string_type::kUtf8String:
            return is_valid_utf8(value);
        case asn1_string_type::kBmpString:
            // Characters of this type take two bytes and those of the next take four; only the
            // length is tested, not the code points.
            return value.size() % 2 == 0;
        case asn1_string_type::kUniversalString:
            return value.size() % 4 == 0;
        default:
            return true;
    }
}

void check_serial(const SecureBytes& serial, Findings& findings) {
    // Returning here also protects the reads of serial[0] below.
    if (serial.empty()) {
        findings.fail("Serial is empty");
        return;
    }
    if ((serial[0] & kSignBit) != 0) {
        findings.warn("Serial number is negative");
    }
    // A leading zero byte is needed when the next byte has its top bit set: 00 80 is the shortest
    // form of 128, while 00 7f could be just 7f and gets the warning. A lone 00 is the number zero
    // and passes.
    if (serial.size() > 1 && serial[0] == 0 && (serial[1] & kSignBit) == 0) {
        findings.warn("Leading zeroes in serial number");
    }
}

void check_name(const Name& name, Findings& findings) {
    for (const auto& relative_name : name.relative_names) {
        for (const auto& attribute : relative_name) {
            if (!fits_charset(attribute)) {
                findings.warn(
                    fmt::format("Invalid charset in X.509 Name, component {}", attribute.oid));
            }
        }
    }
}

// Reads the key by hand, so that a negative modulus or exponent can be a mere warning while a
// broken structure is an error. Each structural fault ends in the same "Invalid public key",
// whatever its cause.
void check_rsa_key(const BitString& key, Findings& findings) {
    // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
    const auto read_key =
        [&]() -> dvk_common::Result<std::pair<der::Element, der::Element>, DerError> {
        auto sequence = der::read_single(key.bytes);
        if (!sequence || sequence->tag != der::kSequence) {
            return dvk_common::unexpected(DerError(DerError::Kind::InvalidValue, 0));
        }
        der::Reader fields = der::Reader::of(*sequence);
        auto modulus = fields.read(der::kInteger);
        // If the modulus could not be read, its error is copied here, so the test of exponent
        // below covers both reads and modulus may be dereferenced after it.
        auto exponent = modulus ? fields.read(der::kInteger) : modulus;
        // Anything left after the two integers is refused, and so is empty content, which the sign
        // tests below rely on when they read content[0].
        if (!exponent || !fields.at_end() || modulus->content.empty() ||
            exponent->content.empty()) {
            return dvk_common::unexpected(DerError(DerError::Kind::InvalidValue, 0));
        }
        return std::pair{*modulus, *exponent};
    };
    // The key must be whole bytes; a bit string with unused bits is refused without being read.
    const auto parts = key.unused_bits == 0
                           ? read_key()
                           : dvk_common::unexpected(DerError(DerError::Kind::InvalidValue, 0));
    if (!parts) {
        findings.fail("Invalid public key");
        return;
    }
    if ((parts->first.content[0] & kSignBit) != 0) {
        findings.warn("Public key: (RSA) modulus is negative");
    }
    if ((parts->second.content[0] & kSignBit) != 0) {
        findings.warn("Public key: (RSA) exponent is negative");
    }
}

// RSA goes to the reader above and other types to OpenSSL. An algorithm OpenSSL has no key method
// for is only a warning, since its key cannot be judged, while a key of a known type that does not
// decode is an error.
void check_public_key(const SubjectPublicKeyInfo& info, Findings& findings) {
    if (info.algorithm.oid == kRsaEncryptionOid) {
        check_rsa_key(info.subject_public_key, findings);
        return;
    }
    const openssl::ObjectPtr object = openssl::object_from_oid(info.algorithm.oid);
    const int nid = object ? OBJ_obj2nid(object.get()) : NID_undef;
    if (nid == NID_undef || EVP_PKEY_asn1_find(nullptr, nid) == nullptr) {
        findings.warn("Unknown public key type");
        return;
    }
    // Declared ahead of the decoding, because a failed d2i_PUBKEY leaves entries in OpenSSL's
    // error queue.
    const openssl::ErrorMark mark;
    // d2i_PUBKEY moves the pointer it is given, hence a separate cursor.
    const unsigned char* cursor = info.encoded.data();
    const openssl::PkeyPtr key(
        d2i_PUBKEY(nullptr, &cursor, static_cast<long>(info.encoded.size())));
    if (!key) {
        findings.fail("Invalid public key");
    }
}

// Only the choice of encoding is judged, not the date. A year of 2049 belongs in UTCTime and 2050
// in GeneralizedTime; either one in the other form gives a warning that names the field.
void check_time(const X509Time& time, std::string_view field, Findings& findings) {
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(time.time)};
    const int year = static_cast<int>(date.year());
    const bool generalized = time.encoding == TimeEncoding::GeneralizedTime;
    if (year > kUtcTimeLastYear && !generalized) {
        findings.warn(fmt::format("year >= 2050 should use GeneralizedTime ({})", field));
    }
    if (year <= kUtcTimeLastYear && generalized) {
        findings.warn(fmt::format("year <= 2049 should use UTCTime ({})", field));
    }
}

// The entry with its bytes outside printable ASCII written as \xNN, so that a
// finding that is logged cannot carry control characters.
std::string escaped(std::string_view entry) {
    std::string text;
    for (const char c : entry) {
        const auto byte = static_cast<std::uint8_t>(c);
        // The backslash is escaped too, so a real line feed, written \x0a, stays distinct from an
        // entry that spells out those four characters, which becomes \x5cx0a.
        if (byte < 0x20 || byte >= 0x7f || c == '\\') {
            text += fmt::format("\\x{:02x}", byte);
        } else {
            text.push_back(c);
        }
    }
    return text;
}

void check_alternative_names(const GENERAL_NAMES& names, Findings& findings) {
    for (const auto& name : to_general_names(names)) {
        // Mail addresses and DNS names are limited to ASCII; entries of other kinds are passed
        // over.
        const bool textual =
            name.type == GeneralNameType::Rfc822Name || name.type == GeneralNameType::DnsName;
        if (textual && std::any_of(name.value.begin(), name.value.end(),
                                   [](char c) { return static_cast<std::uint8_t>(c) >= 0x80; })) {
            findings.warn(fmt::format("Invalid charset in 'SAN' entry '{}'", escaped(name.value)));
        }
    }
}

void check_extension(const Extension& extension, Findings& findings) {
    // There are three outcomes: an error when the content does not parse, an empty result for a
    // type the decoder does not handle, and a decoded value. Only a decoded subject alternative
    // name is looked into further.
    auto decoded = decode_extension(extension);
    if (!decoded) {
        findings.fail(fmt::format("Parse error in extension {}: {}", extension.oid,
                                  to_string(decoded.error())));
    } else if (!*decoded) {
        findings.warn(fmt::format("Unsupported extension {}", extension.oid));
    } else if ((*decoded)->nid() == NID_subject_alt_name) {
        check_alternative_names(*(*decoded)->as<GENERAL_NAMES>(), findings);
    }
}

}  // namespace

StructureReport validate_certificate_structure(const Certificate& certificate) {
    const X509Certificate x509 = certificate_x509(certificate);
    Findings findings;
    // The encoded version counts from zero, so 0 is version 1 and 2 is version 3. An encoded 1,
    // version 2, passes the test below.
    constexpr std::uint32_t kVersion1 = 0;
    constexpr std::uint32_t kVersion3 = 2;
    if (x509.version > kVersion3) {
        findings.fail("Invalid version");
    }
    check_serial(x509.serial, findings);
    check_name(x509.issuer, findings);
    check_name(x509.subject, findings);
    check_public_key(x509.subject_public_key_info, findings);
    check_time(x509.validity.not_before, "notBefore", findings);
    check_time(x509.validity.not_after, "notAfter", findings);
    if (x509.version == kVersion1 && x509.issuer_unique_id) {
        findings.warn("issuerUniqueID present but version 1");
    }
    if (x509.version == kVersion1 && x509.subject_unique_id) {
        findings.warn("subjectUniqueID present but version 1");
    }
    // Extensions came with version 3, so in a version 1 or 2 certificate they are an error,
    // whereas unique identifiers in version 1 are only a warning. The extensions are still checked
    // one by one afterwards.
    if (!x509.extensions.empty() && x509.version != kVersion3) {
        findings.fail("Extensions present but version is not 3");
    }
    for (const auto& extension : x509.extensions) {
        check_extension(extension, findings);
    }
    return std::move(findings).finish();
}

}  // namespace dvk_certificate_manager
