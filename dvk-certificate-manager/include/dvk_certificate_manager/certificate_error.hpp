#pragma once

// Errors of reading certificates and keys.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "dvk_common/error.hpp"
#include "dvk_common/error_kind.hpp"

namespace dvk_certificate_manager {

// A fault in DER-encoded bytes, with the offset where it was found.
class DerError {
  public:
    enum class Kind {
        UnexpectedEnd,
        HighTagNumber,
        IndefiniteLength,
        InvalidLength,
        UnexpectedTag,
        TrailingData,
        InvalidValue,
        kind_count
    };

    DerError(Kind kind, std::size_t position, std::uint8_t tag = 0)
        : kind_(kind), position_(position), tag_(tag) {}

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] std::size_t position() const { return position_; }
    // The tag that was found, for UnexpectedTag.
    [[nodiscard]] std::uint8_t tag() const { return tag_; }

  private:
    Kind kind_;
    std::size_t position_;
    std::uint8_t tag_;
};

std::string to_string(const DerError& error);

// An error reported by the crypto library (or by a check made on its result),
// with the library's own text.
class CryptoError {
  public:
    explicit CryptoError(std::string text) : text_(std::move(text)) {}
    [[nodiscard]] const std::string& text() const { return text_; }

  private:
    std::string text_;
};

inline std::string to_string(const CryptoError& error) {
    return error.text();
}

// An error of the X.509 reader: what could not be read, and why.
class X509ParseError {
  public:
    explicit X509ParseError(std::string what, dvk_common::Cause cause = {})
        : what_(std::move(what)), cause_(std::move(cause)) {}

    [[nodiscard]] const std::string& what() const { return what_; }
    [[nodiscard]] const dvk_common::Cause& cause() const { return cause_; }

  private:
    std::string what_;
    dvk_common::Cause cause_;
};

inline std::string to_string(const X509ParseError& error) {
    return error.what();
}

class CertificateError : public dvk_common::ErrorBase {
  public:
    enum class Kind { X509Error, Pkcs8EncodingError, EmptyCertificate, PkcsError, kind_count };

    // Text and cause of the parse error.
    static CertificateError x509_error(const X509ParseError& error);
    // The crypto library's error is the cause.
    static CertificateError pkcs8_encoding_error(CryptoError error);
    static CertificateError empty_certificate();
    // Both errors are part of the text.
    static CertificateError pkcs_error(std::optional<DerError> pkcs8_error,
                                       CryptoError pkcs1_error);

    [[nodiscard]] Kind kind() const { return kind_; }
    // Only for PkcsError: the error of the PKCS#8 attempt, where it had one,
    // and that of the PKCS#1 attempt.
    [[nodiscard]] const std::optional<DerError>& pkcs8_error() const { return pkcs8_error_; }
    [[nodiscard]] const std::optional<CryptoError>& pkcs1_error() const { return pkcs1_error_; }

  private:
    CertificateError(Kind kind, dvk_common::Carried carried);

    Kind kind_;
    std::optional<DerError> pkcs8_error_;
    std::optional<CryptoError> pkcs1_error_;
};

}  // namespace dvk_certificate_manager
