#pragma once

#include <open62541/types.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>

#include "dvk_certificate_manager/secure_bytes.hpp"

namespace opcua_binding::detail {

// Certificate or key bytes handed to the library, or filled in by it:
// overwritten with zeros before they are released.
class LibBytes {
  public:
    // Empty, for the library to fill through `out`.
    LibBytes() = default;
    explicit LibBytes(std::span<const std::uint8_t> bytes) {
        if (UA_ByteString_allocBuffer(&bytes_, bytes.size()) == UA_STATUSCODE_GOOD &&
            !bytes.empty()) {
            std::copy(bytes.begin(), bytes.end(), bytes_.data);
        }
    }
    LibBytes(const LibBytes&) = delete;
    LibBytes& operator=(const LibBytes&) = delete;
    LibBytes(LibBytes&& other) noexcept : bytes_(std::exchange(other.bytes_, UA_BYTESTRING_NULL)) {}
    LibBytes& operator=(LibBytes&&) = delete;
    ~LibBytes() {
        dvk_certificate_manager::secure_zero(bytes_.data, bytes_.length);
        UA_ByteString_clear(&bytes_);
    }
    [[nodiscard]] const UA_ByteString* get() const noexcept { return &bytes_; }
    [[nodiscard]] UA_ByteString* out() noexcept { return &bytes_; }
    // A copy that is zeroed in its turn.
    [[nodiscard]] dvk_certificate_manager::SecureBytes secure_copy() const {
        return dvk_certificate_manager::to_secure_bytes({bytes_.data, bytes_.length});
    }

  private:
    UA_ByteString bytes_ = UA_BYTESTRING_NULL;
};

}  // namespace opcua_binding::detail
