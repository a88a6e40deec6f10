/*
 * Builds a chain of errors: plain structs hold failures from outside the binding, and classes on
 * `detail::ErrorBase` pair a `Kind` with what the failure carries. A static factory makes an error
 * at the layer that fails, and the next layer's factory takes it in, up to `Error`. A NUL
 * character in a certificate subject can thus pass through `NulError`, `StringError`,
 * `CertificateCreationError`, `ServerBuilderError` and `Error`. The types are declared in that
 * order, because a factory can only name a type declared before it. `NodeIdParseError` stands
 * apart: no factory here takes it.
 */
#pragma once

// The errors of the binding. Each enumeration member has a fixed display text
// (`to_string`), a diagnostic form naming the member and what it carries
// (`to_debug_string`) and, where it wraps another error, that error as its
// cause.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "dvk_certificate_manager/certificate_error.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/error_kind.hpp"
#include "opcua_binding/detail/error_base.hpp"
#include "opcua_binding/status_code.hpp"

namespace opcua_binding {

// Outside errors carried by the binding's errors.

// A text meant for the library holds a NUL character.
struct NulError {
    // For the four bytes 'a', 'b', NUL, 'c' the position is 2 and `bytes` has size 4. Read `bytes`
    // by its size, since a reader that stops at the first NUL sees only "ab".
    std::size_t position = 0;  // of the first NUL
    std::string bytes;         // the whole text
};
// A free function, because the plain structs have no `ErrorBase` to supply their texts.
[[nodiscard]] std::string to_string(const NulError& error);
[[nodiscard]] std::string to_debug_string(const NulError& error);

// Bytes that are not valid UTF-8.
struct Utf8Error {
    // Also the offset of the first bad byte. For the bytes 61 FF 62 it is 1 and `error_len` is 1;
    // for 61 E2 82, which ends inside a three-byte character, it is 1 and `error_len` is empty.
    std::size_t valid_up_to = 0;           // length of the valid prefix
    std::optional<std::size_t> error_len;  // length of the bad sequence; none: cut off at the end
};
[[nodiscard]] std::string to_string(const Utf8Error& error);
[[nodiscard]] std::string to_debug_string(const Utf8Error& error);

struct IoError {
    // A default-constructed code has value 0, which means success, so set it from the failed call
    // before passing the error on.
    std::error_code code;
};
[[nodiscard]] std::string to_string(const IoError& error);
[[nodiscard]] std::string to_debug_string(const IoError& error);

// The failure of a reverse name look-up (getnameinfo).
struct LookupError {
    enum class Kind : std::uint8_t {
        Again,
        Badflags,
        NoName,
        NoData,
        Fail,
        Family,
        Socktype,
        Service,
        MemoryFailure,
        System,
        Unknown,
        IO,
        kind_count
    };
    // Starts as Unknown, so an error whose kind was never set does not pass for a specific
    // failure; `error_number` keeps the raw code beside it.
    Kind kind = Kind::Unknown;
    int error_number = 0;  // the look-up's error code
    std::string inner;     // the system's text for it
};
[[nodiscard]] std::string to_string(const LookupError& error);
[[nodiscard]] std::string to_debug_string(const LookupError& error);

// The binding's own errors.

class StringError : public detail::ErrorBase {
  public:
    // `kind_count` is no error: standing last, it equals the number of real members, here 2. Add
    // new members before it, in this and the other enumerations.
    enum class Kind : std::uint8_t { InvalidUtf8, NullInString, kind_count };
    [[nodiscard]] static StringError invalid_utf8(Utf8Error error);
    [[nodiscard]] static StringError null_in_string(NulError error);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    // Private, so that outside code gets a kind only together with the matching payload, through
    // the factories. The base is built before `kind_`, so its row has to be chosen from the
    // parameter `kind`, not from the member.
    StringError(Kind kind, detail::Carried carried);
    Kind kind_;
};

class VariantError : public detail::ErrorBase {
  public:
    enum class Kind : std::uint8_t {
        EmptyData,
        TypeMismatch,
        NotAScalar,
        NotAnArray,
        InvalidStringData,
        kind_count
    };
    [[nodiscard]] static VariantError empty_data();
    // `expected`: the wanted type's name as the library spells it.
    [[nodiscard]] static VariantError type_mismatch(std::string expected);
    [[nodiscard]] static VariantError not_a_scalar();
    [[nodiscard]] static VariantError not_an_array();
    // Keeps the whole `StringError`, so bad UTF-8 and an embedded NUL share this one kind and are
    // told apart only by the wrapped error.
    [[nodiscard]] static VariantError invalid_string_data(StringError error);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // TypeMismatch: the expected type's name.
    [[nodiscard]] const std::string& expected() const noexcept { return text(); }

  private:
    // The default `carried` has no status and suits members without a payload, such as EmptyData.
    VariantError(Kind kind, detail::Carried carried = {});
    Kind kind_;
};

// A bare enumeration without status or cause; `parse_node_id` returns it directly, so a caller
// that reports `Error` has to translate it.
enum class NodeIdParseError : std::uint8_t {
    InvalidString,
    MissingTrailingClosingBracket,
    InvalidNamespaceIndex,
    NamespaceDelimiterNotFound,
    InvalidNumericNodeId,
    kind_count
};
[[nodiscard]] std::string to_string(NodeIdParseError error);
[[nodiscard]] std::string to_debug_string(NodeIdParseError error);

class CertificateCreationError : public detail::ErrorBase {
  public:
    enum class Kind : std::uint8_t {
        InvalidSubjectContent,
        InternalError,
        NoDnsNameFound,
        NoInterfacesFound,
        CouldNotResolveDns,
        kind_count
    };
    [[nodiscard]] static CertificateCreationError invalid_subject_content(StringError error);
    // The only factory of this class that takes a status code, so code that handles the other
    // kinds must expect `status()` to be empty.
    [[nodiscard]] static CertificateCreationError internal_error(StatusCode code);
    [[nodiscard]] static CertificateCreationError no_dns_name_found();
    [[nodiscard]] static CertificateCreationError no_interfaces_found(IoError error);
    // Takes the look-up error by const reference, so the caller's object stays unchanged, unlike
    // one moved into the sibling factories.
    [[nodiscard]] static CertificateCreationError could_not_resolve_dns(const LookupError& error);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    CertificateCreationError(Kind kind, detail::Carried carried = {});
    Kind kind_;
};

// `ServerBuilder::create` and the setters that can fail return this type, while `build` returns
// `Error`; `Error::invalid_server_builder` joins the two.
class ServerBuilderError : public detail::ErrorBase {
  public:
    enum class Kind : std::uint8_t {
        NoServer,
        BadOrUncertainScWithContext,
        MissingPolicies,
        NullInString,
        CertError,
        ParsingString,
        InconsistentApplicationUri,
        RequestedSecureEndpointsWithoutCerts,
        RequestedSecurePolicyButNoMode,
        RequestedSecureModeButNoPolicy,
        kind_count
    };
    [[nodiscard]] static ServerBuilderError no_server();
    [[nodiscard]] static ServerBuilderError bad_or_uncertain_sc_with_context(std::string context,
                                                                             StatusCode code);
    [[nodiscard]] static ServerBuilderError missing_policies();
    // For a bare `NulError`; one already wrapped in a `StringError` goes through `parsing_string`,
    // so a NUL character can show up under either kind.
    [[nodiscard]] static ServerBuilderError null_in_string(NulError error);
    [[nodiscard]] static ServerBuilderError cert_error(CertificateCreationError error);
    [[nodiscard]] static ServerBuilderError parsing_string(StringError error);
    [[nodiscard]] static ServerBuilderError inconsistent_application_uri();
    [[nodiscard]] static ServerBuilderError requested_secure_endpoints_without_certs();
    [[nodiscard]] static ServerBuilderError requested_secure_policy_but_no_mode();
    [[nodiscard]] static ServerBuilderError requested_secure_mode_but_no_policy();
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    ServerBuilderError(Kind kind, detail::Carried carried = {});
    Kind kind_;
};

class Error : public detail::ErrorBase {
  public:
    enum class Kind : std::uint8_t {
        NoServerConfig,
        InvalidServerBuilder,
        NoClient,
        ClientAlreadyRunning,
        ClientGotNoEndpoints,
        InvalidInitializedClientConfig,
        BadOrUncertainSC,
        BadOrUncertainScWithContext,
        NullInString,
        VariantConversion,
        ArrayHandling,
        InvalidUtf8,
        NodeClassConversion,
        ParsingString,
        UnsupportedLocale,
        InvalidEventFields,
        CertError,
        InvalidCertificate,
        CertificateStoreNotAccessible,
        kind_count
    };
    [[nodiscard]] static Error no_server_config();
    // Wraps the builder's error whole: its own kind, such as MissingPolicies, is one level down
    // and does not appear in this `Kind`.
    [[nodiscard]] static Error invalid_server_builder(ServerBuilderError error);
    [[nodiscard]] static Error no_client();
    [[nodiscard]] static Error client_already_running();
    [[nodiscard]] static Error client_got_no_endpoints();
    // `expected`: a fixed text naming what was expected.
    [[nodiscard]] static Error invalid_initialized_client_config(std::string expected);
    // For a library call that failed. A value read with a bad status is not such a failure:
    // `read_node_value` returns it as a success.
    [[nodiscard]] static Error bad_or_uncertain_sc(StatusCode code);
    // Has a kind of its own, so code that looks for failed library calls must test for both this
    // one and BadOrUncertainSC.
    [[nodiscard]] static Error bad_or_uncertain_sc_with_context(std::string context,
                                                                StatusCode code);
    [[nodiscard]] static Error null_in_string(NulError error);
    [[nodiscard]] static Error variant_conversion(VariantError error);
    [[nodiscard]] static Error array_handling();
    [[nodiscard]] static Error invalid_utf8(Utf8Error error);
    [[nodiscard]] static Error node_class_conversion(std::string node_class);
    [[nodiscard]] static Error parsing_string(StringError error);
    [[nodiscard]] static Error unsupported_locale(std::string locale);
    [[nodiscard]] static Error invalid_event_fields();
    // A certificate creation error can also arrive inside a `ServerBuilderError`, under
    // InvalidServerBuilder; a test for CertError alone misses that path.
    [[nodiscard]] static Error cert_error(CertificateCreationError error);
    // Takes the certificate manager's own error type, unlike `cert_error`, which is for failures
    // while a certificate is being created.
    [[nodiscard]] static Error invalid_certificate(dvk_certificate_manager::CertificateError error);
    [[nodiscard]] static Error certificate_store_not_accessible();
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    Error(Kind kind, detail::Carried carried = {});
    Kind kind_;
};

}  // namespace opcua_binding
