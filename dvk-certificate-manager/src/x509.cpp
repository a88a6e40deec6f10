/*
 * Turns DER bytes into an X509Certificate and decodes extension contents with OpenSSL. parse_x509
 * opens a nested der::Reader for each constructed element, and the field helpers advance the
 * reader they are given, so they must be called in the order of the encoding. The first failure
 * ends the parse with an X509ParseError that names the field. Extension values stay raw bytes at
 * this stage; key_usage and subject_alternative_names decode them on demand through
 * single_extension and decode_extension.
 */
#include <fmt/format.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "der.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"
#include "openssl_util.hpp"
#include "x509_internal.hpp"

namespace dvk_certificate_manager {

namespace {

template <class T>
using ParseResult = dvk_common::Result<T, X509ParseError>;

X509ParseError invalid(std::string_view field, DerError cause) {
    return X509ParseError(fmt::format("Invalid X.509 certificate: cannot read {}", field), cause);
}

// For an element that was framed correctly but whose content breaks a rule; the error points at
// the element's offset in the input.
X509ParseError invalid_value(std::string_view field, const der::Element& element) {
    return invalid(field, DerError(DerError::Kind::InvalidValue, element.offset));
}

// Bridges the two error types: a DerError from the reader becomes the cause of an X509ParseError
// that adds the field name.
template <class T>
ParseResult<T> in_field(dvk_common::Result<T, DerError> result, std::string_view field) {
    if (!result) {
        return dvk_common::unexpected(invalid(field, result.error()));
    }
    return std::move(*result);
}

ParseResult<der::Element> read(der::Reader& reader, std::uint8_t tag, std::string_view field) {
    return in_field(reader.read(tag), field);
}

// Called after the last known field of a structure, so that surplus elements are refused rather
// than silently skipped.
ParseResult<void> end(const der::Reader& reader, std::string_view field) {
    if (auto result = reader.expect_end(); !result) {
        return dvk_common::unexpected(invalid(field, result.error()));
    }
    return {};
}

ParseResult<std::string> oid(der::Reader& reader, std::string_view field) {
    DVK_TRY_ASSIGN(const auto element, read(reader, der::kObjectIdentifier, field));
    const openssl::ErrorMark mark;
    const unsigned char* cursor = element.encoded.data();
    // d2i_ASN1_OBJECT expects the tag and length too, hence the encoded element and not its
    // content.
    const openssl::ObjectPtr object(
        d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(element.encoded.size())));
    std::array<char, 128> text{};
    // The last argument 1 asks for the dotted numbers even when OpenSSL knows a name for the
    // object. Callers compare OIDs as text, so a name here would break their matches.
    const int length =
        object ? OBJ_obj2txt(text.data(), static_cast<int>(text.size()), object.get(), 1) : -1;
    // OBJ_obj2txt returns the length the full text needs, even when it had to cut it. A length of
    // 128 or more therefore means truncated text, and the longest OID accepted has 127 characters.
    if (length <= 0 || static_cast<std::size_t>(length) >= text.size()) {
        return dvk_common::unexpected(invalid_value(field, element));
    }
    return std::string(text.data(), static_cast<std::size_t>(length));
}

ParseResult<AlgorithmIdentifier> algorithm(der::Reader& reader, std::string_view field) {
    DVK_TRY_ASSIGN(const auto sequence, read(reader, der::kSequence, field));
    der::Reader inner = der::Reader::of(sequence);
    AlgorithmIdentifier algorithm;
    DVK_TRY_ASSIGN(algorithm.oid, oid(inner, field));
    // Parameters are optional and may be of any type, so they are kept whole with tag and length.
    // An explicit NULL is thus kept as the two bytes 05 00 and stays distinct from absent
    // parameters, which leave the field untouched.
    if (!inner.at_end()) {
        DVK_TRY_ASSIGN(const auto parameters, in_field(inner.read(), field));
        algorithm.parameters = to_secure_bytes(parameters.encoded);
    }
    DVK_TRY(end(inner, field));
    return algorithm;
}

// Takes an element that is already read and does not look at its tag, so that unique_id can use it
// for implicitly tagged fields.
ParseResult<BitString> bit_string(const der::Element& element, std::string_view field) {
    const auto content = element.content;
    // The first content byte counts the unused bits at the end of the last byte, so it must be 0
    // to 7, and 0 when no data follows. For example, 05 A0 gives the byte A0 with 5 unused bits,
    // while a lone 05 is refused.
    if (content.empty() || content[0] > 7 || (content.size() == 1 && content[0] != 0)) {
        return dvk_common::unexpected(invalid_value(field, element));
    }
    return BitString{to_secure_bytes(content.subspan(1)), content[0]};
}

ParseResult<BitString> read_bit_string(der::Reader& reader, std::string_view field) {
    DVK_TRY_ASSIGN(const auto element, read(reader, der::kBitString, field));
    return bit_string(element, field);
}

ParseResult<NameAttribute> name_attribute(der::Reader& reader, std::string_view field) {
    DVK_TRY_ASSIGN(const auto sequence, read(reader, der::kSequence, field));
    der::Reader inner = der::Reader::of(sequence);
    NameAttribute attribute;
    DVK_TRY_ASSIGN(attribute.oid, oid(inner, field));
    DVK_TRY_ASSIGN(const auto value, in_field(inner.read(), field));
    DVK_TRY(end(inner, field));
    // The value's tag is recorded as the string type and its bytes are kept as they stand; no
    // character set is checked or converted here.
    attribute.string_type = value.tag;
    attribute.value = to_secure_bytes(value.content);
    return attribute;
}

ParseResult<Name> name(der::Reader& reader, std::string_view field) {
    DVK_TRY_ASSIGN(const auto sequence, read(reader, der::kSequence, field));
    Name name;
    der::Reader sets = der::Reader::of(sequence);
    // Each SET becomes one entry in relative_names, so attributes that share a SET stay grouped.
    // An empty outer SEQUENCE is accepted and gives a name without entries.
    while (!sets.at_end()) {
        DVK_TRY_ASSIGN(const auto set, read(sets, der::kSet, field));
        // The reference stays valid through the inner loop because relative_names grows only once
        // per SET.
        auto& attributes = name.relative_names.emplace_back();
        der::Reader members = der::Reader::of(set);
        while (!members.at_end()) {
            DVK_TRY_ASSIGN(attributes.emplace_back(), name_attribute(members, field));
        }
    }
    return name;
}

// "YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSS[.fraction]Z".
std::optional<std::chrono::sys_seconds> parse_time(std::string_view text, bool generalized) {
    const std::size_t year_digits = generalized ? 4 : 2;
    // Ten digits for month, day, hour, minute and second follow the year, so 12 digits in the
    // short form and 14 in the long one. The seconds are required, and the final Z makes the
    // shortest text 13 or 15 characters.
    const std::size_t length = year_digits + 10;
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    if (text.size() < length + 1 || text.back() != 'Z' ||
        !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(length), is_digit)) {
        return std::nullopt;
    }
    // What stands between the seconds and the Z. In "20240131120000.5Z", 17 characters long, this
    // is substr(14, 2), which is ".5". A lone dot is refused, as is any fraction in the short
    // form. A valid fraction is checked but not added to the result, which has whole seconds.
    const std::string_view fraction = text.substr(length, text.size() - length - 1);
    if (!fraction.empty() && (!generalized || fraction.size() < 2 || fraction[0] != '.' ||
                              !std::all_of(fraction.begin() + 1, fraction.end(), is_digit))) {
        return std::nullopt;
    }
    std::size_t position = 0;
    // Each call consumes digits from the shared position, so the calls below must stay separate
    // statements in the order of the text. The digits were checked above, which makes the
    // subtraction of '0' valid.
    const auto number = [&](std::size_t digits) {
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            value = value * 10 + (text[position++] - '0');
        }
        return value;
    };
    int year = number(year_digits);
    const int month = number(2);
    const int day = number(2);
    const int hour = number(2);
    const int minute = number(2);
    const int second = number(2);
    if (!generalized) {
        // Two-digit years cover 1950 to 2049: 50 becomes 1950 and 49 becomes 2049.
        year += year >= 50 ? 1900 : 2000;
    }
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // date.ok() catches month 0 or 30 February. Hour 24 and a leap second written as 60 are
    // refused as well. No lower bounds are needed, since the numbers come from digits alone.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

ParseResult<X509Time> time(der::Reader& reader, std::string_view field) {
    // Either of two types may stand here, so the element is read with any tag and the tag is
    // checked afterwards.
    DVK_TRY_ASSIGN(const auto element, in_field(reader.read(), field));
    if (element.tag != der::kUtcTime && element.tag != der::kGeneralizedTime) {
        return dvk_common::unexpected(
            invalid(field, DerError(DerError::Kind::UnexpectedTag, element.offset, element.tag)));
    }
    const bool generalized = element.tag == der::kGeneralizedTime;
    const auto time = parse_time(as_text(element.content), generalized);
    if (!time) {
        return dvk_common::unexpected(invalid_value(field, element));
    }
    // The encoding is kept beside the time, since the same instant can be written in both forms.
    return X509Time{*time, generalized ? TimeEncoding::GeneralizedTime : TimeEncoding::UtcTime};
}

ParseResult<Validity> validity(der::Reader& reader) {
    DVK_TRY_ASSIGN(const auto sequence, read(reader, der::kSequence, "validity"));
    der::Reader inner = der::Reader::of(sequence);
    Validity validity;
    DVK_TRY_ASSIGN(validity.not_before, time(inner, "notBefore"));
    DVK_TRY_ASSIGN(validity.not_after, time(inner, "notAfter"));
    DVK_TRY(end(inner, "validity"));
    return validity;
}

// A non-negative INTEGER of at most 32 bits.
ParseResult<std::uint32_t> small_unsigned(const der::Element& integer, std::string_view field) {
    auto content = integer.content;
    // An INTEGER is in two's complement, so a set top bit in the first byte means a negative
    // number. An INTEGER without content is refused too.
    if (content.empty() || (content[0] & 0x80U) != 0) {
        return dvk_common::unexpected(invalid_value(field, integer));
    }
    // Leading zeros carry no value but would count against the size limit: 00 FF FF FF FF is five
    // bytes, yet it fits as 4294967295. The last byte always stays, so a single 00 gives 0.
    while (content.size() > 1 && content[0] == 0) {
        content = content.subspan(1);
    }
    if (content.size() > sizeof(std::uint32_t)) {
        return dvk_common::unexpected(invalid_value(field, integer));
    }
    std::uint32_t value = 0;
    for (const std::uint8_t byte : content) {
        // Big-endian: 01 00 gives 1, then 1 * 256 + 0 = 256.
        value = (value << 8U) | byte;
    }
    return value;
}

ParseResult<std::uint32_t> version(der::Reader& reader) {
    constexpr std::string_view kField = "version";
    DVK_TRY_ASSIGN(const auto tagged,
                   in_field(reader.read_optional(der::context_tag(0, true)), kField));
    // An absent field means version 1, which is encoded as 0. The result is the encoded number,
    // one less than the usual name, so a version 3 certificate gives 2.
    if (!tagged) {
        return 0U;
    }
    der::Reader inner = der::Reader::of(*tagged);
    DVK_TRY_ASSIGN(const auto integer, read(inner, der::kInteger, kField));
    // The [0] tag is explicit: it wraps a complete INTEGER, and nothing else may follow inside the
    // wrapper.
    DVK_TRY(end(inner, kField));
    return small_unsigned(integer, kField);
}

ParseResult<SubjectPublicKeyInfo> public_key_info(der::Reader& reader) {
    constexpr std::string_view kField = "subjectPublicKeyInfo";
    DVK_TRY_ASSIGN(const auto sequence, read(reader, der::kSequence, kField));
    der::Reader inner = der::Reader::of(sequence);
    SubjectPublicKeyInfo info;
    DVK_TRY_ASSIGN(info.algorithm, algorithm(inner, kField));
    DVK_TRY_ASSIGN(info.subject_public_key, read_bit_string(inner, kField));
    DVK_TRY(end(inner, kField));
    // Keeps the complete element with tag and length beside the parsed parts, so that the key info
    // can be used later exactly as it was encoded.
    info.encoded = to_secure_bytes(sequence.encoded);
    return info;
}

ParseResult<std::optional<BitString>> unique_id(der::Reader& reader, std::uint8_t number,
                                                std::string_view field) {
    // The tag is implicit: it replaces the BIT STRING tag instead of wrapping it. Hence the
    // primitive form here and the direct use of the element's content below.
    DVK_TRY_ASSIGN(const auto tagged,
                   in_field(reader.read_optional(der::context_tag(number, false)), field));
    if (!tagged) {
        return std::optional<BitString>();
    }
    DVK_TRY_ASSIGN(auto bits, bit_string(*tagged, field));
    return std::optional<BitString>(std::move(bits));
}

ParseResult<Extension> extension(der::Reader& reader) {
    constexpr std::string_view kField = "extension";
    DVK_TRY_ASSIGN(const auto sequence, read(reader, der::kSequence, kField));
    der::Reader inner = der::Reader::of(sequence);
    Extension extension;
    DVK_TRY_ASSIGN(extension.oid, oid(inner, kField));
    DVK_TRY_ASSIGN(const auto critical, in_field(inner.read_optional(der::kBoolean), kField));
    // The flag is optional; without it, critical keeps the initial value of Extension. When
    // present it must be one byte, and any nonzero byte counts as true.
    if (critical) {
        if (critical->content.size() != 1) {
            return dvk_common::unexpected(invalid_value(kField, *critical));
        }
        extension.critical = critical->content[0] != 0;
    }
    DVK_TRY_ASSIGN(const auto value, read(inner, der::kOctetString, kField));
    DVK_TRY(end(inner, kField));
    // The content of the OCTET STRING is itself DER. It is not decoded here, so malformed content
    // shows up only when decode_extension is asked for it.
    extension.value = to_secure_bytes(value.content);
    return extension;
}

ParseResult<std::vector<Extension>> extensions(der::Reader& reader) {
    constexpr std::string_view kField = "extensions";
    DVK_TRY_ASSIGN(const auto tagged,
                   in_field(reader.read_optional(der::context_tag(3, true)), kField));
    std::vector<Extension> extensions;
    // No extensions field and an empty list give the same result, an empty vector.
    if (!tagged) {
        return extensions;
    }
    der::Reader outer = der::Reader::of(*tagged);
    DVK_TRY_ASSIGN(const auto sequence, read(outer, der::kSequence, kField));
    DVK_TRY(end(outer, kField));
    der::Reader list = der::Reader::of(sequence);
    while (!list.at_end()) {
        // Repeated OIDs are kept as they come; single_extension refuses them when that extension
        // is asked for.
        DVK_TRY_ASSIGN(extensions.emplace_back(), extension(list));
    }
    return extensions;
}

// Fills the certificate field by field in the order of the encoding. If it fails, the certificate
// is left partly filled, and parse_x509 returns the error instead of it.
ParseResult<void> read_tbs(der::Reader& tbs, X509Certificate& certificate) {
    DVK_TRY_ASSIGN(certificate.version, version(tbs));
    DVK_TRY_ASSIGN(const auto serial, read(tbs, der::kInteger, "serialNumber"));
    // The raw content bytes, with any leading zero or sign bit as encoded, so serials of any
    // length fit.
    certificate.serial = to_secure_bytes(serial.content);
    DVK_TRY_ASSIGN(certificate.signature, algorithm(tbs, "signature"));
    DVK_TRY_ASSIGN(certificate.issuer, name(tbs, "issuer"));
    DVK_TRY_ASSIGN(certificate.validity, validity(tbs));
    DVK_TRY_ASSIGN(certificate.subject, name(tbs, "subject"));
    DVK_TRY_ASSIGN(certificate.subject_public_key_info, public_key_info(tbs));
    // The last three fields are optional and recognized by their tags [1], [2] and [3]. One that
    // is out of order or repeated is left unread and makes the final end check fail.
    DVK_TRY_ASSIGN(certificate.issuer_unique_id, unique_id(tbs, 1, "issuerUniqueID"));
    DVK_TRY_ASSIGN(certificate.subject_unique_id, unique_id(tbs, 2, "subjectUniqueID"));
    DVK_TRY_ASSIGN(certificate.extensions, extensions(tbs));
    return end(tbs, "tbsCertificate");
}

}  // namespace

dvk_common::Result<X509Certificate, X509ParseError> parse_x509(
    std::span<const std::uint8_t> bytes) {
    der::Reader input(bytes);
    DVK_TRY_ASSIGN(const auto outer, read(input, der::kSequence, "certificate"));
    // Two readers are in play: fields walks the three outer elements, while tbs walks the content
    // of the first one. Reading tbs does not move fields, which already stands at
    // signatureAlgorithm.
    der::Reader fields = der::Reader::of(outer);
    DVK_TRY_ASSIGN(const auto tbs_element, read(fields, der::kSequence, "tbsCertificate"));
    der::Reader tbs = der::Reader::of(tbs_element);
    X509Certificate certificate;
    DVK_TRY(read_tbs(tbs, certificate));
    // The algorithm occurs twice in a certificate: this outer one, and the one inside the signed
    // part that read_tbs stores as signature.
    DVK_TRY_ASSIGN(certificate.signature_algorithm, algorithm(fields, "signatureAlgorithm"));
    DVK_TRY_ASSIGN(certificate.signature_value, read_bit_string(fields, "signatureValue"));
    DVK_TRY(end(fields, "certificate"));
    return certificate;
}

X509Certificate certificate_x509(const Certificate& certificate) {
    auto parsed = parse_x509(certificate.bytes());
    // A Certificate is expected to hold only bytes that parse. A failure here is a broken
    // invariant, not bad input, so the process aborts instead of returning an error.
    if (!parsed) {
        std::fputs("Ensured by constructor\n", stderr);
        std::abort();
    }
    return std::move(*parsed);
}

// Searches in encoding order and returns the first match, or null. The pointer refers into `name`,
// so it must not outlive it or be used after its entries change. The OID must be given in dotted
// form, as oid() stores it.
const NameAttribute* first_attribute(const Name& name, std::string_view oid) {
    for (const auto& relative_name : name.relative_names) {
        for (const auto& attribute : relative_name) {
            if (attribute.oid == oid) {
                return &attribute;
            }
        }
    }
    return nullptr;
}

DecodedExtension::~DecodedExtension() {
    // The move constructor leaves null behind, so only the last holder frees the value.
    if (value_ == nullptr) {
        return;
    }
    // The value must be freed by the counterpart of what made it: decode_extension prefers the
    // item template when the method has one, and the same test is repeated here.
    if (method_->it != nullptr) {
        ASN1_item_free(static_cast<ASN1_VALUE*>(value_), ASN1_ITEM_ptr(method_->it));
    } else {
        method_->ext_free(value_);
    }
}

namespace {

// The extensions of the X.509 profile are decoded; vendor extensions (for
// example the Netscape comment, which some OPC UA stacks write as UTF8String
// where the old definition says IA5String) count as unsupported, so that a
// peer's certificate is not refused over a comment.
bool is_standard_extension(int nid) {
    switch (nid) {
        case NID_basic_constraints:
        case NID_key_usage:
        case NID_ext_key_usage:
        case NID_subject_alt_name:
        case NID_issuer_alt_name:
        case NID_subject_key_identifier:
        case NID_authority_key_identifier:
        case NID_certificate_policies:
        case NID_policy_mappings:
        case NID_name_constraints:
        case NID_policy_constraints:
        case NID_crl_distribution_points:
        case NID_inhibit_any_policy:
        case NID_freshest_crl:
        case NID_info_access:
        case NID_sinfo_access:
            return true;
        // Everything else, NID_undef included, makes decode_extension return nothing, even if
        // OpenSSL has a method for it.
        default:
            return false;
    }
}

}  // namespace

dvk_common::Result<std::optional<DecodedExtension>, CryptoError> decode_extension(
    const Extension& extension) {
    const openssl::ObjectPtr object = openssl::object_from_oid(extension.oid);
    // An OID that yields no object becomes NID_undef and ends up as unsupported, not as an error.
    const int nid = object ? OBJ_obj2nid(object.get()) : NID_undef;
    const X509V3_EXT_METHOD* method =
        is_standard_extension(nid) ? X509V3_EXT_get_nid(nid) : nullptr;
    if (method == nullptr || (method->it == nullptr && method->d2i == nullptr)) {
        return std::optional<DecodedExtension>();
    }
    const unsigned char* cursor = extension.value.data();
    const auto length = static_cast<long>(extension.value.size());
    // Both readers move cursor past the bytes they consumed; the check for trailing data below
    // relies on that.
    void* value = method->it != nullptr
                      ? ASN1_item_d2i(nullptr, &cursor, length, ASN1_ITEM_ptr(method->it))
                      : method->d2i(nullptr, &cursor, length);
    if (value == nullptr) {
        return dvk_common::unexpected(openssl::take_error("cannot decode the extension"));
    }
    // Takes ownership before the next check, so that the value is freed on the error return too.
    DecodedExtension decoded(method, value);
    if (cursor != extension.value.data() + extension.value.size()) {
        return dvk_common::unexpected(CryptoError("trailing data after the extension's content"));
    }
    return std::optional<DecodedExtension>(std::move(decoded));
}

std::vector<GeneralName> to_general_names(const GENERAL_NAMES& names) {
    std::vector<GeneralName> result;
    for (int i = 0; i < sk_GENERAL_NAME_num(&names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(&names, i);
        const auto text = [](const ASN1_IA5STRING* string) {
            // Copies by length and not up to a zero byte, so a name with an embedded zero keeps
            // its full text.
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(string)),
                               static_cast<std::size_t>(ASN1_STRING_length(string)));
        };
        switch (name->type) {
            case GEN_EMAIL:
                result.push_back({GeneralNameType::Rfc822Name, text(name->d.rfc822Name)});
                break;
            case GEN_DNS:
                result.push_back({GeneralNameType::DnsName, text(name->d.dNSName)});
                break;
            case GEN_URI:
                result.push_back({GeneralNameType::Uri, text(name->d.uniformResourceIdentifier)});
                break;
            default:
                // Other kinds, such as IP addresses, keep their place with an empty text, so the
                // result has as many entries as the input and in the same order.
                result.push_back({GeneralNameType::Other, {}});
                break;
        }
    }
    return result;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    return !dvk_common::find_utf8_defect(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// The one extension of that type: absent, or an error when there are several
// or it cannot be decoded.
dvk_common::Result<std::optional<DecodedExtension>, X509ParseError> single_extension(
    const X509Certificate& certificate, std::string_view oid) {
    const auto count = std::count_if(certificate.extensions.begin(), certificate.extensions.end(),
                                     [&](const Extension& e) { return e.oid == oid; });
    if (count == 0) {
        return std::optional<DecodedExtension>();
    }
    // Checked before any decoding, so a repeated extension is an error even if each copy is valid.
    if (count > 1) {
        return dvk_common::unexpected(X509ParseError(fmt::format("Duplicate extension {}", oid)));
    }
    const auto found = std::find_if(certificate.extensions.begin(), certificate.extensions.end(),
                                    [&](const Extension& e) { return e.oid == oid; });
    auto decoded = decode_extension(*found);
    if (!decoded) {
        return dvk_common::unexpected(
            X509ParseError(fmt::format("Parse error in extension {}", oid), decoded.error()));
    }
    // Still empty when the type is unsupported, so callers cannot tell that from an absent
    // extension.
    return std::move(*decoded);
}

}  // namespace

dvk_common::Result<std::optional<std::uint16_t>, X509ParseError> key_usage(
    const X509Certificate& certificate) {
    // An error passes through transform unchanged; the function runs only for a present or absent
    // extension.
    return single_extension(certificate, kKeyUsageOid)
        .transform([](const std::optional<DecodedExtension>& decoded) {
            std::optional<std::uint16_t> bits;
            if (decoded) {
                const auto* string = decoded->as<ASN1_BIT_STRING>();
                // A present extension without any set bit gives 0, which differs from the empty
                // optional of an absent one.
                bits = 0;
                // Bit 0 of an ASN.1 bit string is the top bit of its first byte, but it becomes
                // the lowest bit of the result. The byte A0 has bits 0 and 2 set, which gives 1 +
                // 4 = 5. Positions beyond the end of the string read as 0.
                for (int bit = 0; bit < 16; ++bit) {
                    if (ASN1_BIT_STRING_get_bit(string, bit) != 0) {
                        *bits = static_cast<std::uint16_t>(*bits | (1U << bit));
                    }
                }
            }
            return bits;
        });
}

dvk_common::Result<std::optional<std::vector<GeneralName>>, X509ParseError>
subject_alternative_names(const X509Certificate& certificate) {
    return single_extension(certificate, kSubjectAltNameOid)
        .transform([](const std::optional<DecodedExtension>& decoded) {
            std::optional<std::vector<GeneralName>> names;
            if (decoded) {
                // The strings are copied out because the decoded value is freed with its
                // DecodedExtension. An extension with no names gives an empty vector, not an empty
                // optional.
                names = to_general_names(*decoded->as<GENERAL_NAMES>());
            }
            return names;
        });
}

}  // namespace dvk_certificate_manager
