#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dvk_certificate_manager/certificate.hpp"

namespace dvk_certificate_manager {

// Which certificate a bucket lookup takes: the first one it yields, or the
// first whose thumbprint equals the given bytes (only 20 bytes can match).
class CertificateQuery {
  public:
    static CertificateQuery any() { return CertificateQuery(std::nullopt); }
    static CertificateQuery thumbprint(std::span<const std::uint8_t> bytes) {
        return CertificateQuery(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }

    // The thumbprint sought, or null for any certificate.
    [[nodiscard]] const std::vector<std::uint8_t>* thumbprint_bytes() const {
        return thumbprint_ ? &*thumbprint_ : nullptr;
    }

    [[nodiscard]] bool matches(const Certificate& certificate) const {
        if (!thumbprint_) {
            return true;
        }
        const Thumbprint actual = certificate_thumbprint(certificate);
        return std::equal(actual.begin(), actual.end(), thumbprint_->begin(), thumbprint_->end());
    }

  private:
    explicit CertificateQuery(std::optional<std::vector<std::uint8_t>> thumbprint)
        : thumbprint_(std::move(thumbprint)) {}

    std::optional<std::vector<std::uint8_t>> thumbprint_;
};

}  // namespace dvk_certificate_manager
