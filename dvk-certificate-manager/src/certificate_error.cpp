/*
 * Builds the errors of certificate and key parsing and their texts from two tables indexed by
 * error kind. The factory functions pick the kind and pack the inner error or the texts for the
 * placeholders, which the constructor joins with the table row for the base class.
 */
#include "dvk_certificate_manager/certificate_error.hpp"

#include <fmt/format.h>

namespace dvk_certificate_manager {

namespace {

using dvk_common::CauseRule;

// The display texts of DerError: what was found, in lower case.
constexpr dvk_common::ErrorRows<DerError::Kind> der_error_rows({
    {"UnexpectedEnd", "unexpected end of data"},
    {"HighTagNumber", "unsupported high tag number"},
    {"IndefiniteLength", "indefinite length"},
    {"InvalidLength", "invalid length"},
    {"UnexpectedTag", "unexpected tag"},
    {"TrailingData", "trailing data"},
    {"InvalidValue", "invalid value"},
});

constexpr dvk_common::ErrorRows<CertificateError::Kind> certificate_error_rows({
    {"X509Error", "", CauseRule::AsInner},
    {"Pkcs8EncodingError", "Failed to decode private key", CauseRule::Carried},
    {"EmptyCertificate", "Provided empty certificate", CauseRule::None},
    {"PkcsError", "Provided key is neither in PKCS1 ({}) or PKCS8 ({}) format", CauseRule::None},
});

}  // namespace

// The position is appended for each kind, the tag only for UnexpectedTag: tag 0x04 at position 9
// gives "unexpected tag 0x04 at DER byte 9".
std::string to_string(const DerError& error) {
    const std::string_view what = der_error_rows[error.kind()].display;
    if (error.kind() == DerError::Kind::UnexpectedTag) {
        return fmt::format("{} 0x{:02x} at DER byte {}", what, error.tag(), error.position());
    }
    return fmt::format("{} at DER byte {}", what, error.position());
}

CertificateError::CertificateError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(certificate_error_rows[kind], std::move(carried)), kind_(kind) {}

CertificateError CertificateError::x509_error(const X509ParseError& error) {
    return {Kind::X509Error, dvk_common::carried_error(error)};
}

CertificateError CertificateError::pkcs8_encoding_error(CryptoError error) {
    return {Kind::Pkcs8EncodingError, dvk_common::carried_error(std::move(error))};
}

CertificateError CertificateError::empty_certificate() {
    return {Kind::EmptyCertificate, {}};
}

// The texts follow the placeholders of the table row, PKCS1 first and PKCS8 second, the reverse of
// the parameter order. Without a PKCS#8 error its text is empty, leaving "PKCS8 ()" in the
// message.
CertificateError CertificateError::pkcs_error(std::optional<DerError> pkcs8_error,
                                              CryptoError pkcs1_error) {
    std::vector<std::string> texts{to_string(pkcs1_error),
                                   pkcs8_error ? to_string(*pkcs8_error) : std::string()};
    std::string debug = fmt::format("{}, {}", dvk_common::debug_quoted(texts[0]),
                                    dvk_common::debug_quoted(texts[1]));
    // `texts` is moved from here, so the debug string has to be built before this line. The two
    // typed errors are stored afterwards for callers that need more than text.
    CertificateError error{Kind::PkcsError, {std::move(texts), {}, std::move(debug)}};
    error.pkcs8_error_ = pkcs8_error;
    error.pkcs1_error_ = std::move(pkcs1_error);
    return error;
}

}  // namespace dvk_certificate_manager
