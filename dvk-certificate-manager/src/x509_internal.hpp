#pragma once

// The X.509 reader behind Certificate and its view, and the decoding of
// extension contents by the crypto library.

#include <openssl/x509v3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dvk_certificate_manager/certificate_error.hpp"
#include "dvk_certificate_manager/x509.hpp"
#include "dvk_common/result.hpp"

namespace dvk_certificate_manager {

// Reads the certificate at the start of `bytes`; what follows it is ignored.
dvk_common::Result<X509Certificate, X509ParseError> parse_x509(std::span<const std::uint8_t> bytes);

// The content of one extension as the crypto library decoded it.
class DecodedExtension {
  public:
    DecodedExtension(const X509V3_EXT_METHOD* method, void* value)
        : method_(method), value_(value) {}
    DecodedExtension(const DecodedExtension&) = delete;
    DecodedExtension& operator=(const DecodedExtension&) = delete;
    DecodedExtension(DecodedExtension&& other) noexcept
        : method_(other.method_), value_(std::exchange(other.value_, nullptr)) {}
    DecodedExtension& operator=(DecodedExtension&&) = delete;
    ~DecodedExtension();

    [[nodiscard]] int nid() const { return method_->ext_nid; }
    template <class T>
    [[nodiscard]] const T* as() const {
        return static_cast<const T*>(value_);
    }

  private:
    const X509V3_EXT_METHOD* method_;
    void* value_;
};

// Nothing when the library has no reader for the extension's type; an error
// when its reader fails or leaves bytes over.
dvk_common::Result<std::optional<DecodedExtension>, CryptoError> decode_extension(
    const Extension& extension);

std::vector<GeneralName> to_general_names(const GENERAL_NAMES& names);

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace dvk_certificate_manager
