/*
 * Reads private keys and certificates from PEM or DER bytes, and turns them back into PEM text.
 * Input made only of ASCII bytes is first searched for PEM blocks; when none fits, the same bytes
 * are read as DER. Nothing becomes a Certificate until parse_x509 accepts it, and a PrivateKey
 * holds PKCS#8 DER whichever form came in, so later code can rely on both. Thumbprints are taken
 * over the DER bytes, while equality compares the parsed fields.
 */
#include "dvk_certificate_manager/certificate.hpp"

#include <openssl/decoder.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "der.hpp"
#include "dvk_common/try.hpp"
#include "openssl_util.hpp"
#include "pem.hpp"
#include "x509_internal.hpp"

namespace dvk_certificate_manager {

// The one place that makes Certificate and PrivateKey values.
class CertificateFactory {
  public:
    static Certificate certificate(SecureBytes der) { return Certificate(std::move(der)); }
    static PrivateKey private_key(SecureBytes der) { return PrivateKey(std::move(der)); }
};

namespace {

using openssl::PkeyPtr;

using DecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, openssl::Deleter<&OSSL_DECODER_CTX_free>>;

constexpr std::uint8_t kFirstBinaryByte = 0x80;
constexpr std::string_view kPrivateKeyLabel = "PRIVATE KEY";
constexpr std::string_view kRsaPrivateKeyLabel = "RSA PRIVATE KEY";
constexpr std::string_view kCertificateLabel = "CERTIFICATE";
// The labels the PEM reader knows; blocks of other labels are passed over.
constexpr std::array<std::string_view, 7> kKnownLabels = {
    "CERTIFICATE",    "PUBLIC KEY", "RSA PRIVATE KEY",    "PRIVATE KEY",
    "EC PRIVATE KEY", "X509 CRL",   "CERTIFICATE REQUEST"};

// PEM is plain ASCII, whereas a DER element of 128 content bytes or more has a length byte of 0x80
// or above, as in 30 82 for a long SEQUENCE. One such byte is enough to skip the PEM search.
bool is_text(std::span<const std::uint8_t> input) {
    return std::all_of(input.begin(), input.end(),
                       [](std::uint8_t byte) { return byte < kFirstBinaryByte; });
}

// The body of the first known PEM block when it is a private key; otherwise
// (no block, another kind, a malformed piece first) the input itself is read.
std::optional<SecureBytes> pem_key_body(std::span<const std::uint8_t> input) {
    if (!is_text(input)) {
        return std::nullopt;
    }
    pem::Reader reader(as_text(input));
    while (auto item = reader.next()) {
        if (!item->block) {
            return std::nullopt;
        }
        const std::string& label = item->block->label;
        if (label == kPrivateKeyLabel || label == kRsaPrivateKeyLabel) {
            return std::move(item->block->body);
        }
        // A known block of another kind ends the search, so a CERTIFICATE placed before a PRIVATE
        // KEY hides the key. A block with an unlisted label, such as EC PARAMETERS, is skipped and
        // the search goes on.
        if (std::find(kKnownLabels.begin(), kKnownLabels.end(), label) != kKnownLabels.end()) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A two-prime PKCS#1 RSAPrivateKey; what OpenSSL's decoder makes of it.
dvk_common::Result<PkeyPtr, CryptoError> read_rsa_private_key(std::span<const std::uint8_t> der) {
    EVP_PKEY* decoded = nullptr;
    const DecoderPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&decoded, "DER", "type-specific", "RSA",
                                                           EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!decoder) {
        return dvk_common::unexpected(openssl::take_error("cannot set up the RSA key reader"));
    }
    const unsigned char* cursor = der.data();
    std::size_t left = der.size();
    // The decoder stores the key in `decoded`, which this function then owns, and lowers `left` by
    // what it consumed. A nonzero `left` afterwards therefore means extra bytes follow the key.
    if (OSSL_DECODER_from_data(decoder.get(), &cursor, &left) != 1 || decoded == nullptr) {
        return dvk_common::unexpected(openssl::take_error("not an RSA private key"));
    }
    PkeyPtr key(decoded);
    if (left != 0) {
        return dvk_common::unexpected(CryptoError("trailing data after the RSA private key"));
    }
    // RSAPrivateKey begins with its version: 0 for two primes, 1 for more.
    const auto sequence = der::Reader(der).read(der::kSequence);
    const auto version = sequence ? der::Reader::of(*sequence).read(der::kInteger)
                                  : dvk_common::Result<der::Element, DerError>(sequence);
    // Version 0 is encoded as the single content byte 00. Version 1, used for keys with more than
    // two primes, is refused here even though the decoder took it.
    if (!version || version->content.size() != 1 || version->content[0] != 0) {
        return dvk_common::unexpected(
            CryptoError("unsupported RSA private key version: only two-prime keys are accepted"));
    }
    return key;
}

// Encodes in two passes: the first, with no output buffer, only yields the length. The second
// writes through `cursor`, a separate pointer because i2d functions advance the one they are
// given. A missing key info becomes length -1, so both failures share one error path.
dvk_common::Result<SecureBytes, CryptoError> encode_pkcs8(const EVP_PKEY& key) {
    const openssl::Pkcs8Ptr info(EVP_PKEY2PKCS8(&key));
    const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : -1;
    if (length <= 0) {
        return dvk_common::unexpected(openssl::take_error("cannot encode the key as PKCS#8"));
    }
    SecureBytes der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &cursor) != length) {
        return dvk_common::unexpected(openssl::take_error("cannot encode the key as PKCS#8"));
    }
    return der;
}

// Parsing must succeed and also use up the input, since d2i stops at the end of the first element
// and would accept bytes behind it. The mark is set before parsing because a failed attempt is an
// ordinary answer here, not an error to report.
bool is_private_key_info(std::span<const std::uint8_t> der) {
    const openssl::ErrorMark mark;
    const unsigned char* cursor = der.data();
    const openssl::Pkcs8Ptr info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(der.size())));
    return info != nullptr && cursor == der.data() + der.size();
}

// Tries PKCS#8 first and keeps those bytes exactly as given; otherwise reads PKCS#1 and re-encodes
// it as PKCS#8. `pkcs8_error` is set only when the input is not one DER element. A PKCS#1 key is
// well-formed DER, so it reaches the RSA reader without one, and should that fail too, the error
// carries just the RSA reason.
dvk_common::Result<PrivateKey, CertificateError> parse_der_private_key(
    std::span<const std::uint8_t> der) {
    std::optional<DerError> pkcs8_error;
    if (auto element = der::read_single(der); !element) {
        pkcs8_error = element.error();
    } else if (is_private_key_info(der)) {
        return CertificateFactory::private_key(to_secure_bytes(der));
    }
    DVK_TRY_ASSIGN(auto rsa, read_rsa_private_key(der).transform_error([&](CryptoError error) {
        return CertificateError::pkcs_error(pkcs8_error, std::move(error));
    }));
    DVK_TRY_ASSIGN(auto pkcs8,
                   encode_pkcs8(*rsa).transform_error(&CertificateError::pkcs8_encoding_error));
    return CertificateFactory::private_key(std::move(pkcs8));
}

// The parsed result is dropped and only the bytes are kept. Parsing here is still essential:
// certificate_x509 parses them again later and has no way to report failure.
dvk_common::Result<Certificate, CertificateError> parse_one_certificate(
    std::span<const std::uint8_t> der) {
    DVK_TRY(parse_x509(der).transform_error(&CertificateError::x509_error));
    return CertificateFactory::certificate(to_secure_bytes(der));
}

}  // namespace

dvk_common::Result<PrivateKey, CertificateError> parse_private_key(
    std::span<const std::uint8_t> input) {
    if (input.empty()) {
        return dvk_common::unexpected(CertificateError::empty_certificate());
    }
    if (const auto body = pem_key_body(input)) {
        return parse_der_private_key(*body);
    }
    return parse_der_private_key(input);
}

// Gathers the CERTIFICATE blocks in input order, passing over malformed pieces and other labels. A
// block that has the right label but does not parse fails the whole call, so a caller gets no
// partial chain. When no block was found, the input is read as one DER certificate, hence a
// successful result has at least one entry.
dvk_common::Result<CertificateChain, CertificateError> parse_certificates(
    std::span<const std::uint8_t> input) {
    if (input.empty()) {
        return dvk_common::unexpected(CertificateError::empty_certificate());
    }
    CertificateChain chain;
    if (is_text(input)) {
        pem::Reader reader(as_text(input));
        while (auto item = reader.next()) {
            if (!item->block || item->block->label != kCertificateLabel) {
                continue;
            }
            DVK_TRY_ASSIGN(auto certificate, parse_one_certificate(item->block->body));
            chain.push_back(std::move(certificate));
        }
    }
    if (chain.empty()) {
        DVK_TRY_ASSIGN(auto certificate, parse_one_certificate(input));
        chain.push_back(std::move(certificate));
    }
    return chain;
}

// Takes the chain by value and moves its first entry out. An empty chain breaks the promise of
// parse_certificates and ends the process.
Certificate first_certificate(CertificateChain chain) {
    if (chain.empty()) {
        std::fputs("Guaranteed to have at least one certificate\n", stderr);
        std::abort();
    }
    return std::move(chain.front());
}

Thumbprint certificate_thumbprint(const Certificate& certificate) {
    return openssl::sha1(certificate.bytes());
}

// Two lower-case digits per byte, high half first: 0x3f gives "3f" and 0x0a gives "0a", so a
// 20-byte SHA-1 thumbprint becomes 40 characters.
std::string thumbprint_text(std::span<const std::uint8_t> thumbprint) {
    static constexpr std::string_view kDigits = "0123456789abcdef";
    std::string text;
    text.reserve(thumbprint.size() * 2);
    for (const std::uint8_t byte : thumbprint) {
        text.push_back(kDigits[byte >> 4U]);
        text.push_back(kDigits[byte & 0x0fU]);
    }
    return text;
}

// Both sides are parsed anew on each comparison, which costs far more than comparing bytes; keep
// that in mind before using it in a loop.
bool operator==(const Certificate& left, const Certificate& right) {
    return certificate_x509(left) == certificate_x509(right);
}

dvk_common::Result<void, OsError> StdOutputStream::write(std::string_view text) {
    if (!stream_.write(text.data(), static_cast<std::streamsize>(text.size()))) {
        return dvk_common::unexpected(OsError(std::make_error_code(std::io_errc::stream)));
    }
    return {};
}

dvk_common::Result<void, OsError> write_certificate(const Certificate& certificate,
                                                    OutputStream& output) {
    return pem::write_block(kCertificateLabel, certificate.bytes(), output);
}

// This label is right for keys read as PKCS#1 as well, because they were converted to PKCS#8 when
// parsed.
dvk_common::Result<void, OsError> write_private_key(const PrivateKey& key, OutputStream& output) {
    return pem::write_block(kPrivateKeyLabel, key.bytes(), output);
}

}  // namespace dvk_certificate_manager
