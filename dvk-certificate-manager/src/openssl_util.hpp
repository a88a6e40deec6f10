#pragma once

// Owners of OpenSSL objects and the error queue's text.

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/certificate_error.hpp"

namespace dvk_certificate_manager::openssl {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* object) const noexcept {
        Free(object);
    }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<&EVP_PKEY_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<&PKCS8_PRIV_KEY_INFO_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<&ASN1_OBJECT_free>>;

// Drains the calling thread's OpenSSL error queue into one error: the first
// error's library and reason, or `fallback` when the queue holds none.
CryptoError take_error(std::string_view fallback);

// Forgets the errors queued since construction, for calls whose failure is an
// answer rather than an error.
class ErrorMark {
  public:
    ErrorMark() { ERR_set_mark(); }
    ErrorMark(const ErrorMark&) = delete;
    ErrorMark& operator=(const ErrorMark&) = delete;
    ErrorMark(ErrorMark&&) = delete;
    ErrorMark& operator=(ErrorMark&&) = delete;
    ~ErrorMark() { ERR_pop_to_mark(); }
};

Thumbprint sha1(std::span<const std::uint8_t> bytes);

// The OpenSSL object of a dotted OID text, or null when it is not one.
ObjectPtr object_from_oid(std::string_view oid);

}  // namespace dvk_certificate_manager::openssl
