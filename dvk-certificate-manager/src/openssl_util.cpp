/*
 * Wraps a few OpenSSL calls so that their results come back as the program's own types, and keeps
 * the thread's error queue from carrying old errors into later calls.
 */
#include "openssl_util.hpp"

#include <openssl/err.h>
#include <openssl/sha.h>

#include <string>

namespace dvk_certificate_manager::openssl {

CryptoError take_error(std::string_view fallback) {
    const unsigned long first = ERR_get_error();
    ERR_clear_error();
    if (first == 0) {
        return CryptoError(std::string(fallback));
    }
    const char* library = ERR_lib_error_string(first);
    const char* reason = ERR_reason_error_string(first);
    std::string text = library != nullptr ? std::string(library) + ": " : std::string();
    text += reason != nullptr ? reason : fallback;
    return CryptoError(std::move(text));
}

Thumbprint sha1(std::span<const std::uint8_t> bytes) {
    Thumbprint digest{};
    SHA1(bytes.data(), bytes.size(), digest.data());
    return digest;
}

ObjectPtr object_from_oid(std::string_view oid) {
    const ErrorMark mark;
    // OpenSSL needs a terminated string, which a view doesn't guarantee. The argument 1 restricts
    // input to dotted numbers, so a name such as "CN" gives null.
    const std::string text(oid);
    return ObjectPtr(OBJ_txt2obj(text.c_str(), 1));
}

}  // namespace dvk_certificate_manager::openssl
