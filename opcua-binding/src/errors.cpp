/*
 * Builds the error values of the binding and renders them as text. Errors from outside, such as a
 * failed look-up or bad UTF-8, get a display and a diagnostic string from free functions. The
 * binding's own error classes each have a table with one row per kind: name, display text and
 * cause rule. A factory picks the kind and packs its payload, if there is one, into a Carried; the
 * constructor passes the matching row and that payload to ErrorBase. Errors nest by becoming
 * payloads of wider ones. The tables are indexed by enumerator, so a new kind needs its row at the
 * same position.
 */
#include "opcua_binding/errors.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"

namespace opcua_binding {

using dvk_common::CauseRule;

// Outside errors.

std::string to_string(const NulError& error) {
    return fmt::format("nul byte found in provided data at position: {}", error.position);
}

// The position comes first and the quoted bytes second, joined here into the body of one tuple,
// because debug_tuple takes a name and a single string.
std::string to_debug_string(const NulError& error) {
    return dvk_common::debug_tuple(
        "NulError", fmt::format("{}, {}", error.position, dvk_common::debug_quoted(error.bytes)));
}

std::string to_string(const Utf8Error& error) {
    // A length is present when the bytes are definitely wrong and absent when the input stops
    // inside a sequence. With valid_up_to 3 and error_len 1 the text is "invalid utf-8 sequence of
    // 1 bytes from index 3".
    if (error.error_len) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.error_len,
                           error.valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", error.valid_up_to);
}

std::string to_debug_string(const Utf8Error& error) {
    // A missing length still gets its field, so the two cases that the display text words
    // differently stay distinguishable here.
    return dvk_common::DebugStruct("Utf8Error")
        .field("valid_up_to", std::to_string(error.valid_up_to))
        .field("error_len",
               dvk_common::debug_optional(
                   error.error_len, [](std::size_t length) { return std::to_string(length); }))
        .finish();
}

std::string to_string(const IoError& error) {
    return error.code.message();
}

std::string to_debug_string(const IoError& error) {
    return dvk_common::DebugStruct("IoError")
        .field("code", std::to_string(error.code.value()))
        .field("message", dvk_common::debug_quoted(error.code.message()))
        .finish();
}

namespace {

// The names of the kinds; the text of a look-up error is the system's.
constexpr dvk_common::ErrorRows<LookupError::Kind> lookup_kinds({
    {"Again"},
    {"Badflags"},
    {"NoName"},
    {"NoData"},
    {"Fail"},
    {"Family"},
    {"Socktype"},
    {"Service"},
    {"MemoryFailure"},
    {"System"},
    {"Unknown"},
    {"IO"},
});

}  // namespace

std::string to_string(const LookupError& error) {
    // The text was fixed when the look-up failed: for EAI_SYSTEM it is the message of errno,
    // otherwise that of gai_strerror.
    return error.inner;
}

// The kind is printed by its table name and the raw getnameinfo code beside it, which still tells
// codes apart that share the kind Unknown.
std::string to_debug_string(const LookupError& error) {
    return dvk_common::DebugStruct("LookupError")
        .field("kind", lookup_kinds[error.kind].name)
        .field("err_num", std::to_string(error.error_number))
        .field("inner", dvk_common::debug_quoted(error.inner))
        .finish();
}

namespace {

constexpr dvk_common::ErrorRows<NodeIdParseError> node_id_parse_errors({
    {"InvalidString", "Invalid string input"},
    {"MissingTrailingClosingBracket", "Detected NodeId string but missing closing bracket"},
    {"InvalidNamespaceIndex", "Could not parse namespace index"},
    {"NamespaceDelimiterNotFound", "Detected namespace but did not find delimiter"},
    {"InvalidNumericNodeId", "Detected numeric NodeId but id is not a number"},
});

}  // namespace

std::string to_string(NodeIdParseError error) {
    return std::string(node_id_parse_errors[error].display);
}

std::string to_debug_string(NodeIdParseError error) {
    return std::string(node_id_parse_errors[error].name);
}

namespace {

using detail::Carried;

// What the members carry, with its diagnostic form.
template <class E>
Carried error_of(E error) {
    // Wraps an error as payload. The second member of Carried, which status_of and context_of fill
    // with a status code, stays value-initialised, even if the wrapped error holds a code itself.
    return {dvk_common::carried_error(std::move(error)), {}};
}

// The text fills the {} of the kind's display text: type_mismatch("Int32") reads "Variant
// conversion failed, expected 'Int32'". It is no cause, so the kinds built this way have
// CauseRule::None.
Carried text_of(std::string text) {
    return {dvk_common::carried_text(std::move(text)), {}};
}

// The inner braces hold display arguments, cause and diagnostic form, in that order; there are no
// arguments here. The code is stored twice, as the cause and as the second member of Carried.
Carried status_of(StatusCode code) {
    return {{{}, code, to_debug_string(code)}, code};
}

Carried context_of(std::string context, StatusCode code) {
    // Must come before the return, which moves the context out. A context "connect" starts the
    // diagnostic form with that word in quotes, followed by a comma and the status code's own
    // debug string.
    std::string debug =
        fmt::format("{}, {}", dvk_common::debug_quoted(context), to_debug_string(code));
    return {{{std::move(context)}, code, std::move(debug)}, code};
}

// Rows in the order of each enumeration's members.

constexpr dvk_common::ErrorRows<StringError::Kind> string_error_rows({
    {"InvalidUtf8", "String is not UTF-8 encoded", CauseRule::Carried},
    {"NullInString", "Tried to create a C string from something containing '\\0'",
     CauseRule::Carried},
});

// The cause rule has to agree with the factory: type_mismatch passes text alone and has None,
// while invalid_string_data passes a StringError and has Carried.
constexpr dvk_common::ErrorRows<VariantError::Kind> variant_error_rows({
    {"EmptyData", "Variant has no data or type set", CauseRule::None},
    {"TypeMismatch", "Variant conversion failed, expected '{}'", CauseRule::None},
    {"NotAScalar", "Expected a scalar value but Variant is an array", CauseRule::None},
    {"NotAnArray", "Expected an array but Variant is a scalar value", CauseRule::None},
    {"InvalidStringData", "Contained string data was not valid UTF-8", CauseRule::Carried},
});

// CouldNotResolveDns has None although a look-up error is behind it, since its factory turns that
// error into text.
constexpr dvk_common::ErrorRows<CertificateCreationError::Kind> certificate_creation_error_rows({
    {"InvalidSubjectContent", "One of the provided subject (alternative) names was invalid",
     CauseRule::Carried},
    {"InternalError", "Error in underlying open62541 library", CauseRule::Carried},
    {"NoDnsNameFound", "Found no default DNS name for the certificate", CauseRule::None},
    {"NoInterfacesFound", "Could not access host interfaces", CauseRule::Carried},
    {"CouldNotResolveDns", "Could not resolve interface IP to DNS name: {}", CauseRule::None},
});

// The builder's and the general errors share these three texts, so a change here alters the
// wording of both.
constexpr std::string_view null_in_string_text =
    "Can not transform string with '\\0' char into C-style string";
constexpr std::string_view context_text = "{}: bad or uncertain result";
constexpr std::string_view cert_error_text = "Error handling certificates";

constexpr dvk_common::ErrorRows<ServerBuilderError::Kind> server_builder_error_rows({
    {"NoServer", "Failed to allocate a new server", CauseRule::None},
    {"BadOrUncertainScWithContext", context_text, CauseRule::Carried},
    {"MissingPolicies", "Missing policies for secure endpoints", CauseRule::None},
    {"NullInString", null_in_string_text, CauseRule::Carried},
    {"CertError", cert_error_text, CauseRule::Carried},
    {"ParsingString", "", CauseRule::AsInner},
    {"InconsistentApplicationUri",
     "Tried to set different application URIs for certificate and server description",
     CauseRule::None},
    {"RequestedSecureEndpointsWithoutCerts",
     "Requested secure security policy or mode without providing a certificate", CauseRule::None},
    {"RequestedSecurePolicyButNoMode", "Requested a secure security policy but no secure mode",
     CauseRule::None},
    {"RequestedSecureModeButNoPolicy",
     "Requested a secure security mode without specifying sign and encryption algorithm",
     CauseRule::None},
});

// VariantConversion and ParsingString have AsInner, both wrapping an error of this binding that
// has a display text itself. The three kinds with a {} written out in their row get its text from
// text_of; the {} in context_text gets the caller's context.
constexpr dvk_common::ErrorRows<Error::Kind> error_rows({
    {"NoServerConfig", "Failed to allocate a new server configuration", CauseRule::None},
    {"InvalidServerBuilder", "Inconsistent or missing options in ServerBuilder",
     CauseRule::Carried},
    {"NoClient", "Failed to allocate a new client", CauseRule::None},
    {"ClientAlreadyRunning", "Client event loop already started", CauseRule::None},
    {"ClientGotNoEndpoints", "Client got no endpoints on request", CauseRule::None},
    {"InvalidInitializedClientConfig", "Invalid client config, expected {}", CauseRule::None},
    {"BadOrUncertainSC", "Underlying implementation returned bad or uncertain status code",
     CauseRule::Carried},
    {"BadOrUncertainScWithContext", context_text, CauseRule::Carried},
    {"NullInString", null_in_string_text, CauseRule::Carried},
    {"VariantConversion", "", CauseRule::AsInner},
    {"ArrayHandling", "Failed to allocate a new array: Out of memory", CauseRule::None},
    {"InvalidUtf8", "open62541 returned an invalid UTF-8 encoded string", CauseRule::Carried},
    {"NodeClassConversion", "Unsupported class {}", CauseRule::None},
    {"ParsingString", "", CauseRule::AsInner},
    {"UnsupportedLocale", "The locale \"{}\"is not supported, please use \"en\"", CauseRule::None},
    {"InvalidEventFields",
     "The event did not contain all necessary fields to be parsed successfully", CauseRule::None},
    {"CertError", cert_error_text, CauseRule::Carried},
    {"InvalidCertificate", "Failed to create a valid certificate", CauseRule::Carried},
    {"CertificateStoreNotAccessible",
     "The verification store to validate client certificates could not be accessed",
     CauseRule::None},
});

}  // namespace

// StringError

StringError::StringError(Kind kind, Carried carried)
    : ErrorBase(string_error_rows[kind], std::move(carried)), kind_(kind) {}

// Utf8Error is the innermost link of a chain: this StringError can go into
// VariantError::invalid_string_data and that into Error::variant_conversion, each keeping the
// former as payload.
StringError StringError::invalid_utf8(Utf8Error error) {
    return {Kind::InvalidUtf8, error_of(error)};
}

StringError StringError::null_in_string(NulError error) {
    return {Kind::NullInString, error_of(std::move(error))};
}

// VariantError

VariantError::VariantError(Kind kind, Carried carried)
    : ErrorBase(variant_error_rows[kind], std::move(carried)), kind_(kind) {}

// Kinds without a payload pass the kind alone; their rows have CauseRule::None and a text without
// {}.
VariantError VariantError::empty_data() {
    return VariantError(Kind::EmptyData);
}

VariantError VariantError::type_mismatch(std::string expected) {
    return {Kind::TypeMismatch, text_of(std::move(expected))};
}

VariantError VariantError::not_a_scalar() {
    return VariantError(Kind::NotAScalar);
}

VariantError VariantError::not_an_array() {
    return VariantError(Kind::NotAnArray);
}

VariantError VariantError::invalid_string_data(StringError error) {
    return {Kind::InvalidStringData, error_of(std::move(error))};
}

// CertificateCreationError

CertificateCreationError::CertificateCreationError(Kind kind, Carried carried)
    : ErrorBase(certificate_creation_error_rows[kind], std::move(carried)), kind_(kind) {}

CertificateCreationError CertificateCreationError::invalid_subject_content(StringError error) {
    return {Kind::InvalidSubjectContent, error_of(std::move(error))};
}

CertificateCreationError CertificateCreationError::internal_error(StatusCode code) {
    return {Kind::InternalError, status_of(code)};
}

CertificateCreationError CertificateCreationError::no_dns_name_found() {
    return CertificateCreationError(Kind::NoDnsNameFound);
}

CertificateCreationError CertificateCreationError::no_interfaces_found(IoError error) {
    return {Kind::NoInterfacesFound, error_of(error)};
}

CertificateCreationError CertificateCreationError::could_not_resolve_dns(const LookupError& error) {
    // The look-up error's diagnostic form is part of the display text; it is no cause.
    std::string debug = to_debug_string(error);
    // The same string serves as display argument and as diagnostic form, hence the two copies. The
    // empty slot between them is the cause, and the last one is the status code.
    return {Kind::CouldNotResolveDns, {{{debug}, {}, debug}, {}}};
}

// ServerBuilderError

ServerBuilderError::ServerBuilderError(Kind kind, Carried carried)
    : ErrorBase(server_builder_error_rows[kind], std::move(carried)), kind_(kind) {}

ServerBuilderError ServerBuilderError::no_server() {
    return ServerBuilderError(Kind::NoServer);
}

ServerBuilderError ServerBuilderError::bad_or_uncertain_sc_with_context(std::string context,
                                                                        StatusCode code) {
    return {Kind::BadOrUncertainScWithContext, context_of(std::move(context), code)};
}

ServerBuilderError ServerBuilderError::missing_policies() {
    return ServerBuilderError(Kind::MissingPolicies);
}

ServerBuilderError ServerBuilderError::null_in_string(NulError error) {
    return {Kind::NullInString, error_of(std::move(error))};
}

ServerBuilderError ServerBuilderError::cert_error(CertificateCreationError error) {
    return {Kind::CertError, error_of(std::move(error))};
}

ServerBuilderError ServerBuilderError::parsing_string(StringError error) {
    return {Kind::ParsingString, error_of(std::move(error))};
}

ServerBuilderError ServerBuilderError::inconsistent_application_uri() {
    return ServerBuilderError(Kind::InconsistentApplicationUri);
}

ServerBuilderError ServerBuilderError::requested_secure_endpoints_without_certs() {
    return ServerBuilderError(Kind::RequestedSecureEndpointsWithoutCerts);
}

ServerBuilderError ServerBuilderError::requested_secure_policy_but_no_mode() {
    return ServerBuilderError(Kind::RequestedSecurePolicyButNoMode);
}

ServerBuilderError ServerBuilderError::requested_secure_mode_but_no_policy() {
    return ServerBuilderError(Kind::RequestedSecureModeButNoPolicy);
}

// Error

Error::Error(Kind kind, Carried carried)
    : ErrorBase(error_rows[kind], std::move(carried)), kind_(kind) {}

Error Error::no_server_config() {
    return Error(Kind::NoServerConfig);
}

// Puts the whole builder error under a general one. A missing policy, say, shows the text of
// InvalidServerBuilder, with the ServerBuilderError carried as its cause.
Error Error::invalid_server_builder(ServerBuilderError error) {
    return {Kind::InvalidServerBuilder, error_of(std::move(error))};
}

Error Error::no_client() {
    return Error(Kind::NoClient);
}

Error Error::client_already_running() {
    return Error(Kind::ClientAlreadyRunning);
}

Error Error::client_got_no_endpoints() {
    return Error(Kind::ClientGotNoEndpoints);
}

Error Error::invalid_initialized_client_config(std::string expected) {
    return {Kind::InvalidInitializedClientConfig, text_of(std::move(expected))};
}

// For a code without a note on what was attempted; the next factory adds such a context and puts
// it first in the display text.
Error Error::bad_or_uncertain_sc(StatusCode code) {
    return {Kind::BadOrUncertainSC, status_of(code)};
}

Error Error::bad_or_uncertain_sc_with_context(std::string context, StatusCode code) {
    return {Kind::BadOrUncertainScWithContext, context_of(std::move(context), code)};
}

Error Error::null_in_string(NulError error) {
    return {Kind::NullInString, error_of(std::move(error))};
}

// Event decoding uses this when the time value does not convert; the VariantError stays inside and
// is not reduced to text.
Error Error::variant_conversion(VariantError error) {
    return {Kind::VariantConversion, error_of(std::move(error))};
}

Error Error::array_handling() {
    return Error(Kind::ArrayHandling);
}

Error Error::invalid_utf8(Utf8Error error) {
    return {Kind::InvalidUtf8, error_of(error)};
}

Error Error::node_class_conversion(std::string node_class) {
    return {Kind::NodeClassConversion, text_of(std::move(node_class))};
}

Error Error::parsing_string(StringError error) {
    return {Kind::ParsingString, error_of(std::move(error))};
}

Error Error::unsupported_locale(std::string locale) {
    return {Kind::UnsupportedLocale, text_of(std::move(locale))};
}

// Carries no hint about which field was missing, since decode_event_fields gives the same error
// for too few values and for a missing one among the first four.
Error Error::invalid_event_fields() {
    return Error(Kind::InvalidEventFields);
}

Error Error::cert_error(CertificateCreationError error) {
    return {Kind::CertError, error_of(std::move(error))};
}

Error Error::invalid_certificate(dvk_certificate_manager::CertificateError error) {
    // Built before the certificate error is moved away below. Its quoted display text serves as
    // the diagnostic form here, unlike in error_of, which leaves that form to carried_error.
    std::string debug = dvk_common::debug_quoted(to_string(error));
    return {Kind::InvalidCertificate, {{{}, std::move(error), std::move(debug)}, {}}};
}

Error Error::certificate_store_not_accessible() {
    return Error(Kind::CertificateStoreNotAccessible);
}

}  // namespace opcua_binding
