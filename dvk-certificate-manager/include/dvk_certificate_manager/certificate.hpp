#pragma once

// X.509 certificates and private keys as byte values: reading them from PEM or
// DER, naming certificates by their SHA-1 thumbprint, and writing both as PEM.
// Pure computation on bytes; nothing here touches files or logs.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_certificate_manager/certificate_error.hpp"
#include "dvk_certificate_manager/os_error.hpp"
#include "dvk_certificate_manager/secure_bytes.hpp"
#include "dvk_common/result.hpp"

namespace dvk_certificate_manager {

// The DER bytes of one X.509 certificate, exactly as given (bytes after the
// certificate included). Only the readers make one, so the bytes always parse.
class Certificate {
  public:
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return der_; }

    // Equal when the parsed certificates are equal field by field; bytes after
    // the certificate do not count. Both are parsed anew on each comparison.
    friend bool operator==(const Certificate& left, const Certificate& right);

  private:
    friend class CertificateFactory;
    explicit Certificate(SecureBytes der) : der_(std::move(der)) {}

    SecureBytes der_;
};

// The DER bytes of a PKCS#8 PrivateKeyInfo.
class PrivateKey {
  public:
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return der_; }

    friend bool operator==(const PrivateKey& left, const PrivateKey& right) = default;

  private:
    friend class CertificateFactory;
    explicit PrivateKey(SecureBytes der) : der_(std::move(der)) {}

    SecureBytes der_;
};

// The certificates of one input, in their order; never empty. The first one is
// the certificate of interest.
using CertificateChain = std::vector<Certificate>;

using Thumbprint = std::array<std::uint8_t, 20>;

// PEM, or DER when any byte is 0x80 or above. PKCS#8 is kept as given; a PKCS#1
// RSA key is re-encoded as PKCS#8.
dvk_common::Result<PrivateKey, CertificateError> parse_private_key(
    std::span<const std::uint8_t> input);

// Every "CERTIFICATE" block of a PEM text, or the one certificate of a DER input.
dvk_common::Result<CertificateChain, CertificateError> parse_certificates(
    std::span<const std::uint8_t> input);

// The first certificate of the chain; the others are released (zeroed).
Certificate first_certificate(CertificateChain chain);

// SHA-1 of the certificate's bytes.
Thumbprint certificate_thumbprint(const Certificate& certificate);

// 40 lowercase hexadecimal digits: the form of a thumbprint in settings and messages.
std::string thumbprint_text(std::span<const std::uint8_t> thumbprint);

// Where PEM text goes. The writers pass their text in a few pieces and stop at
// the first error the stream reports.
class OutputStream {
  public:
    OutputStream() = default;
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;
    OutputStream(OutputStream&&) = delete;
    OutputStream& operator=(OutputStream&&) = delete;
    virtual ~OutputStream() = default;

    virtual dvk_common::Result<void, OsError> write(std::string_view text) = 0;
};

// An OutputStream over a std::ostream; a failed stream reports std::io_errc::stream.
class StdOutputStream final : public OutputStream {
  public:
    explicit StdOutputStream(std::ostream& stream) : stream_(stream) {}
    dvk_common::Result<void, OsError> write(std::string_view text) override;

  private:
    std::ostream& stream_;
};

// One PEM block "CERTIFICATE" / "PRIVATE KEY", lines of 64 characters, line feeds only.
dvk_common::Result<void, OsError> write_certificate(const Certificate& certificate,
                                                    OutputStream& output);
dvk_common::Result<void, OsError> write_private_key(const PrivateKey& key, OutputStream& output);

}  // namespace dvk_certificate_manager
