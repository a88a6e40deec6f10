/*
 * Makes a self-signed certificate and its private key from a request. The request is first turned
 * into subject entries and alternative-name entries, text with a prefix such as "CN=" or "DNS:",
 * and open62541's generator then takes both lists and returns key and certificate as DER bytes. A
 * DNS name the request leaves out is looked up on the host, which can log but not fail; a bad
 * entry or a failing generator ends the work with an error. The asynchronous entry point runs the
 * same steps on the blocking pool.
 */
#include "opcua_binding/certificate.hpp"

#include <open62541/plugin/create_certificate.h>

#include <utility>

#include "dvk_common/try.hpp"
#include "dvk_runtime/spawn.hpp"
#include "dvk_tracing.hpp"
#include "lib_access.hpp"
#include "lib_bytes.hpp"
#include "lib_string.hpp"
#include "log_bridge.hpp"

namespace opcua_binding {

namespace {

constexpr std::string_view cert_target = "opcua_binding::security::cert";
// Used for the reverse look-up when the request names no port.
constexpr std::uint16_t default_port = 4840;

// Appends prefix and value as one string: "C=" and "DE" become "C=DE". A value with a NUL inside
// is refused, and the list then stays as it was.
dvk_common::Result<void, CertificateCreationError> add_entry(std::vector<UaString>& entries,
                                                             std::string_view prefix,
                                                             std::string_view value) {
    std::string entry(prefix);
    entry += value;
    auto text = ua_string_from_str(entry);
    if (!text) {
        return dvk_common::unexpected(CertificateCreationError::invalid_subject_content(
            StringError::null_in_string(std::move(text).error())));
    }
    entries.push_back(std::move(*text));
    return {};
}

// Not loopback and not link-local.
bool usable(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        return bytes[0] != 127 && !(bytes[0] == 169 && bytes[1] == 254);
    }
    const auto v6 = address.to_v6();
    const auto bytes = v6.to_bytes();
    return v6 != asio::ip::address_v6::loopback() && !(bytes[0] == 0xfe && bytes[1] == 0x80);
}

// Takes the first usable interface address and no other: with loopback, A and B listed in that
// order, A is looked up, and if that fails the error is returned without trying B.
dvk_common::Result<std::string, CertificateCreationError> find_dns_name(const HostLookup& host,
                                                                        std::uint16_t port) {
    auto interfaces = host.interfaces();
    if (!interfaces) {
        return dvk_common::unexpected(
            CertificateCreationError::no_interfaces_found(interfaces.error()));
    }
    for (const InterfaceAddress& entry : *interfaces) {
        if (usable(entry.address)) {
            return host.reverse_lookup(entry.address, port)
                .transform_error([](const LookupError& error) {
                    return CertificateCreationError::could_not_resolve_dns(error);
                });
        }
    }
    return dvk_common::unexpected(CertificateCreationError::no_dns_name_found());
}

// Falls back step by step and so has no error to return: the request's own name, unchanged, then
// the reverse look-up, then the host name, then "localhost".
std::string dns_name_for(const CertificateRequest& request, const HostLookup& host) {
    if (request.dns_name) {
        return *request.dns_name;
    }
    auto found = find_dns_name(host, request.port.value_or(default_port));
    std::string name;
    if (found) {
        name = std::move(*found);
    } else {
        DVK_WARN(cert_target, "Could not find DNS name", {"error", to_string(found.error())});
        name = host.host_name().value_or("localhost");
    }
    DVK_INFO(cert_target, "No custom DNS name supplied", {"using_dns", name});
    return name;
}

}  // namespace

dvk_common::Result<std::vector<UaString>, CertificateCreationError> create_certificate_subject(
    const CertificateRequest& request) {
    std::vector<UaString> entries;
    // The entries are added in this order and the first refusal skips the rest; the partly filled
    // list is then dropped and only the error goes out.
    auto added = add_entry(entries, "C=", request.country)
                     .and_then([&] { return add_entry(entries, "O=", request.organization); })
                     .and_then([&] { return add_entry(entries, "CN=", request.common_name); })
                     .and_then([&]() -> dvk_common::Result<void, CertificateCreationError> {
                         if (request.organizational_unit) {
                             return add_entry(entries, "OU=", *request.organizational_unit);
                         }
                         return {};
                     });
    DVK_TRY(std::move(added));
    return entries;
}

dvk_common::Result<std::vector<UaString>, CertificateCreationError>
create_certificate_subject_alt_names(const CertificateRequest& request, const HostLookup& host) {
    std::vector<UaString> entries;
    // The URI entry is what certificate_uri reads back and verify_application_uri compares, so it
    // has to carry the application URI exactly as the application announces it.
    DVK_TRY(add_entry(entries, "DNS:", dns_name_for(request, host)).and_then([&] {
        return add_entry(entries, "URI:", request.application_uri);
    }));
    return entries;
}

dvk_common::Result<SelfSignedCertificate, CertificateCreationError> create_self_signed_certificate(
    const CertificateRequest& request, const HostLookup& host) {
    DVK_TRY_ASSIGN(const auto subject, create_certificate_subject(request));
    DVK_TRY_ASSIGN(const auto alt_names, create_certificate_subject_alt_names(request, host));
    // The C generator wants plain UA_String arrays. A UA_String frees nothing by itself; `subject`
    // and `alt_names` own their strings and live until after the call.
    const std::vector<UA_String> subject_entries = detail::shallow_strings(subject);
    const std::vector<UA_String> alt_name_entries = detail::shallow_strings(alt_names);
    const detail::Logger logger = detail::create_logger(detail::create_certificate_log_callback);
    detail::LibBytes key;
    detail::LibBytes certificate;
    // Without parameters the generator takes its defaults, a 4096-bit key and
    // 365 days; an explicit key size of 0 would fail.
    const UA_StatusCode status = UA_CreateCertificate(
        logger.get(), subject_entries.data(), subject_entries.size(), alt_name_entries.data(),
        alt_name_entries.size(), UA_CERTIFICATEFORMAT_DER, nullptr, key.out(), certificate.out());
    if (auto checked = check_status(status); !checked) {
        return dvk_common::unexpected(CertificateCreationError::internal_error(checked.error()));
    }
    // The generator hands out the key before the certificate, while the result takes the
    // certificate first. Both have the same type, so the compiler would not notice a swap.
    return SelfSignedCertificate{certificate.secure_copy(), key.secure_copy()};
}

// Not a coroutine itself: the work takes over the request and the host look-up
// before the blocking pool runs it.
dvk_runtime::Task<dvk_common::Result<SelfSignedCertificate, CertificateCreationError>>
create_self_signed_certificate_async(CertificateRequest request,
                                     std::shared_ptr<const HostLookup> host) {
    // A null host means the system's own look-up. It is replaced here because the work
    // dereferences the pointer unconditionally.
    if (!host) {
        host = std::make_shared<SystemHostLookup>();
    }
    return dvk_runtime::spawn_blocking([request = std::move(request), host = std::move(host)] {
        return create_self_signed_certificate(request, *host);
    });
}

}  // namespace opcua_binding
