// Certificates and private keys from PEM or DER: whatever the bytes, reading
// them gives the certificates (or key) or an error; a certificate read gives
// its structure, thumbprint and extensions, and written as PEM reads back equal.

#include "dvk_certificate_manager/certificate.hpp"

#include <span>
#include <sstream>

#include "dvk_certificate_manager/x509.hpp"
#include "fuzz_support.hpp"

namespace {

namespace cm = dvk_certificate_manager;

// The span borrows the text's memory, so the string must outlive every use of it. A temporary such
// as pem.str() lasts until the end of the full expression, long enough for the parse call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void check_certificate(const cm::Certificate& certificate) {
    const cm::X509Certificate x509 = cm::certificate_x509(certificate);
    (void)cm::key_usage(x509);
    (void)cm::subject_alternative_names(x509);
    const cm::StructureReport report = cm::validate_certificate_structure(certificate);
    // Comparing the two flags catches both mismatches: a valid report that lists errors, and an
    // invalid one that lists none. An invalid certificate alone is no failure.
    fuzz::check(report.valid == report.errors.empty(), "a report is valid without errors");
    (void)cm::thumbprint_text(cm::certificate_thumbprint(certificate));

    std::ostringstream pem;
    cm::StdOutputStream output(pem);
    fuzz::check(cm::write_certificate(certificate, output).has_value(), "a certificate writes");
    const auto again = cm::parse_certificates(bytes_of(pem.str()));
    // The stream received one certificate, so exactly one must come back, even when the input held
    // a chain of three. The size test must precede front(), which is undefined on an empty vector.
    fuzz::check(again.has_value() && again->size() == 1 && again->front() == certificate,
                "a written certificate reads back equal", pem.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (auto chain = cm::parse_certificates(input)) {
        fuzz::check(!chain->empty(), "a chain read is never empty");
        for (const cm::Certificate& certificate : *chain) {
            check_certificate(certificate);
        }
    }
    // The same bytes are tried as a key whether or not certificates were read; input that gives
    // neither simply returns 0.
    if (auto key = cm::parse_private_key(input)) {
        std::ostringstream pem;
        cm::StdOutputStream output(pem);
        fuzz::check(cm::write_private_key(*key, output).has_value(), "a key writes");
        const auto again = cm::parse_private_key(bytes_of(pem.str()));
        fuzz::check(again.has_value() && *again == *key, "a written key reads back equal");
    }
    return 0;
}
