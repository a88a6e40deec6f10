#include "dvk_certificate_manager/certificate_error.hpp"

#include <fmt/format.h>

namespace dvk_certificate_manager {

namespace {
std::string_view kind_text(DerError::Kind kind) {
    switch (kind) {
        case DerError::Kind::UnexpectedEnd:
            return "unexpected end of data";
        case DerError::Kind::HighTagNumber:
            return "unsupported high tag number";
        case DerError::Kind::IndefiniteLength:
            return "indefinite length";
        case DerError::Kind::InvalidLength:
            return "invalid length";
        case DerError::Kind::UnexpectedTag:
            return "unexpected tag";
        case DerError::Kind::TrailingData:
            return "trailing data";
        case DerError::Kind::InvalidValue:
            return "invalid value";
    }
    return "unknown fault";
}
}  // namespace

std::string to_string(const DerError& error) {
    if (error.kind() == DerError::Kind::UnexpectedTag) {
        return fmt::format("{} 0x{:02x} at DER byte {}", kind_text(error.kind()), error.tag(),
                           error.position());
    }
    return fmt::format("{} at DER byte {}", kind_text(error.kind()), error.position());
}

CertificateError CertificateError::x509_error(const X509ParseError& error) {
    return {Kind::X509Error, to_string(error), error.cause()};
}

CertificateError CertificateError::pkcs8_encoding_error(CryptoError error) {
    return {Kind::Pkcs8EncodingError, "Failed to decode private key", std::move(error)};
}

CertificateError CertificateError::empty_certificate() {
    return {Kind::EmptyCertificate, "Provided empty certificate", {}};
}

CertificateError CertificateError::pkcs_error(std::optional<DerError> pkcs8_error,
                                              CryptoError pkcs1_error) {
    CertificateError error{
        Kind::PkcsError,
        fmt::format("Provided key is neither in PKCS1 ({}) or PKCS8 ({}) format",
                    to_string(pkcs1_error), pkcs8_error ? to_string(*pkcs8_error) : std::string()),
        {}};
    error.pkcs8_error_ = pkcs8_error;
    error.pkcs1_error_ = std::move(pkcs1_error);
    return error;
}

}  // namespace dvk_certificate_manager
