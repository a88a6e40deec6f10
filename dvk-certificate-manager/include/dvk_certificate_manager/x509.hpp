#pragma once

// The parsed view of a certificate: its fields as the DER holds them, read
// anew from the bytes on each call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/certificate_error.hpp"
#include "dvk_certificate_manager/secure_bytes.hpp"
#include "dvk_common/result.hpp"

namespace dvk_certificate_manager {

// ASN.1 universal tags of the string types a name attribute may have.
namespace asn1_string_type {
inline constexpr std::uint8_t kUtf8String = 0x0c;
inline constexpr std::uint8_t kNumericString = 0x12;
inline constexpr std::uint8_t kPrintableString = 0x13;
inline constexpr std::uint8_t kTeletexString = 0x14;
inline constexpr std::uint8_t kIa5String = 0x16;
inline constexpr std::uint8_t kVisibleString = 0x1a;
inline constexpr std::uint8_t kUniversalString = 0x1c;
inline constexpr std::uint8_t kBmpString = 0x1e;
}  // namespace asn1_string_type

inline constexpr std::string_view kCommonNameOid = "2.5.4.3";
inline constexpr std::string_view kKeyUsageOid = "2.5.29.15";
inline constexpr std::string_view kSubjectAltNameOid = "2.5.29.17";

struct AlgorithmIdentifier {
    std::string oid;         // dotted form
    SecureBytes parameters;  // the DER of the parameters, empty when absent
    bool operator==(const AlgorithmIdentifier&) const = default;
};

struct NameAttribute {
    std::string oid;
    std::uint8_t string_type = 0;  // the value's ASN.1 tag (see asn1_string_type)
    SecureBytes value;             // the value's content bytes
    bool operator==(const NameAttribute&) const = default;
};

struct Name {
    std::vector<std::vector<NameAttribute>> relative_names;  // each a SET of attributes
    bool operator==(const Name&) const = default;
};

enum class TimeEncoding { UtcTime, GeneralizedTime };

struct X509Time {
    std::chrono::sys_seconds time;
    TimeEncoding encoding = TimeEncoding::UtcTime;
    bool operator==(const X509Time&) const = default;
};

struct Validity {
    X509Time not_before;
    X509Time not_after;
    bool operator==(const Validity&) const = default;
};

struct BitString {
    SecureBytes bytes;
    std::uint8_t unused_bits = 0;
    bool operator==(const BitString&) const = default;
};

struct SubjectPublicKeyInfo {
    AlgorithmIdentifier algorithm;
    BitString subject_public_key;
    SecureBytes encoded;  // the whole SubjectPublicKeyInfo element
    bool operator==(const SubjectPublicKeyInfo&) const = default;
};

struct Extension {
    std::string oid;
    bool critical = false;
    SecureBytes value;  // the content of the extnValue octet string
    bool operator==(const Extension&) const = default;
};

struct X509Certificate {
    std::uint32_t version = 0;  // the field's value: 0 for version 1, 2 for version 3
    SecureBytes serial;         // content bytes of the serial number
    AlgorithmIdentifier signature;
    Name issuer;
    Validity validity;
    Name subject;
    SubjectPublicKeyInfo subject_public_key_info;
    std::optional<BitString> issuer_unique_id;
    std::optional<BitString> subject_unique_id;
    std::vector<Extension> extensions;
    AlgorithmIdentifier signature_algorithm;
    BitString signature_value;
    bool operator==(const X509Certificate&) const = default;
};

// The view of a certificate; cannot fail, since a Certificate always parses.
X509Certificate certificate_x509(const Certificate& certificate);

// The first attribute of that type, in the order of the name.
const NameAttribute* first_attribute(const Name& name, std::string_view oid);

// The KeyUsage bits, bit n as numbered in RFC 5280 at (1 << n): digitalSignature
// is 0x1, nonRepudiation 0x2, keyEncipherment 0x4, dataEncipherment 0x8.
// Absent without the extension; an error when it is duplicated or unreadable.
dvk_common::Result<std::optional<std::uint16_t>, X509ParseError> key_usage(
    const X509Certificate& certificate);

enum class GeneralNameType { Rfc822Name, DnsName, Uri, Other };

struct GeneralName {
    GeneralNameType type = GeneralNameType::Other;
    std::string value;  // the bytes of the entry; empty for Other
    bool operator==(const GeneralName&) const = default;
};

// The subject alternative names; absent without the extension, an error when
// it is duplicated or unreadable.
dvk_common::Result<std::optional<std::vector<GeneralName>>, X509ParseError>
subject_alternative_names(const X509Certificate& certificate);

// The findings of the structure check: warnings do not make a certificate
// invalid, errors do.
struct StructureReport {
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    bool valid = true;
};

StructureReport validate_certificate_structure(const Certificate& certificate);

}  // namespace dvk_certificate_manager
