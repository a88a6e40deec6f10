/*
 * Wipes memory through OPENSSL_cleanse, which the compiler does not optimise away, covering a
 * buffer's spare capacity as well as its live bytes.
 */
#include "dvk_certificate_manager/secure_bytes.hpp"

#include <openssl/crypto.h>

namespace dvk_certificate_manager {

void secure_zero(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) {
        OPENSSL_cleanse(data, size);
    }
}

void zeroize_buffer(SecureBytes& buffer) noexcept {
    secure_zero(buffer.data(), buffer.size());
    buffer.clear();
    secure_zero(buffer.data(), buffer.capacity());
}

}  // namespace dvk_certificate_manager
