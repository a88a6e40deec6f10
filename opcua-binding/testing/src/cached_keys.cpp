// Linked into test programs that make many self-signed certificates without
// testing how their keys are made: every 4096-bit RSA key the OPC UA library
// asks OpenSSL for is a copy of one key, made once per build folder (the file
// OPCUA_BINDING_CACHED_KEY), instead of a new one that costs a second or more
// of CPU. Being defined in the program, this function takes the place of
// OpenSSL's for every caller in it; other key types and sizes are made anew.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

constexpr std::size_t kCachedBits = 4096;

struct BioFree {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};

struct KeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const noexcept { EVP_PKEY_CTX_free(context); }
};

// A missing or unreadable key file is a broken build folder: the test program
// stops with the reason rather than failing in some unrelated way.
EVP_PKEY* cached_key() {
    static const std::unique_ptr<EVP_PKEY, KeyFree> key = [] {
        const std::unique_ptr<BIO, BioFree> file(BIO_new_file(OPCUA_BINDING_CACHED_KEY, "r"));
        std::unique_ptr<EVP_PKEY, KeyFree> read;
        if (file) {
            read.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
        }
        if (!read || EVP_PKEY_get_bits(read.get()) != static_cast<int>(kCachedBits)) {
            std::fprintf(stderr, "no %zu-bit RSA key in %s\n", kCachedBits,
                         OPCUA_BINDING_CACHED_KEY);
            std::abort();
        }
        return read;
    }();
    return key.get();
}

// What OpenSSL would do for the named type; "RSA" with its size taken already.
EVP_PKEY* generate(OSSL_LIB_CTX* library, const char* properties, const char* type,
                   std::size_t rsa_bits, const char* curve) {
    const std::unique_ptr<EVP_PKEY_CTX, ContextFree> context(
        EVP_PKEY_CTX_new_from_name(library, type, properties));
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0) {
        return nullptr;
    }
    if (rsa_bits != 0 &&
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(rsa_bits)) <= 0) {
        return nullptr;
    }
    if (curve != nullptr && EVP_PKEY_CTX_set_group_name(context.get(), curve) <= 0) {
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    return EVP_PKEY_generate(context.get(), &key) > 0 ? key : nullptr;
}

}  // namespace

// OpenSSL's variadic form: "RSA" takes the size (size_t), "EC" the curve's
// name, the other types nothing.
extern "C" EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* library, const char* properties,
                                       const char* type, ...) {
    const std::string_view name(type);
    std::size_t rsa_bits = 0;
    const char* curve = nullptr;
    std::va_list arguments;
    va_start(arguments, type);
    // The analyzer does not see va_start through std::va_list's array type.
    if (name == "RSA") {
        rsa_bits = va_arg(arguments, std::size_t);  // NOLINT(clang-analyzer-valist.Uninitialized)
    } else if (name == "EC") {
        curve = va_arg(arguments, const char*);  // NOLINT(clang-analyzer-valist.Uninitialized)
    }
    va_end(arguments);
    if (name == "RSA" && rsa_bits == kCachedBits) {
        return EVP_PKEY_dup(cached_key());
    }
    return generate(library, properties, type, rsa_bits, curve);
}
