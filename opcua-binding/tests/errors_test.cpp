/*
 * Checks the display texts, the diagnostic texts and the carried values of the binding's errors.
 * Nested errors are flattened into a list that starts with the error's own text and goes on
 * through its causes, and that list is compared with a literal one. Single errors are read back
 * through to_string for the text shown to people, through to_debug_string for the form with kind
 * names, and through the accessors for kind, text, status and cause. The comparisons are exact, so
 * a changed word or blank in a message fails here.
 */
#include "opcua_binding/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace opcua_binding {
namespace {

// The texts of an error and of each of its causes, in order.
template <class E>
std::vector<std::string> chain(const E& error) {
    // The error's own text is not part of the cause links, so it is put in first. An error without
    // a cause gives a list of one text.
    std::vector<std::string> texts{to_string(error)};
    // The walk goes by address and copies no Cause. The pointers lead into the error, which
    // therefore has to outlive the loop. The first Cause without a value ends it.
    for (const dvk_common::Cause* cause = &error.cause(); cause->has_value();
         cause = &cause->cause()) {
        texts.push_back(cause->text());
    }
    return texts;
}

constexpr std::string_view badinternalerror =
    "An internal error occurred as a result of a programming or configuration error.";

TEST(ErrorsTest, ChainsShowEachWrappedErrorInTurn) {
    // The length 3 is needed: made from the literal alone, the string would stop at the NUL and
    // hold only "a". The NUL sits at index 1, the number given first.
    const NulError nul{1, std::string("a\0b", 3)};
    struct Row {
        std::string name;
        std::vector<std::string> texts;
        std::vector<std::string> expected;
    };
    // Wrappers differ in whether they add a text of their own. The first row nests a status in a
    // certificate error, a builder error and an Error, and gives four texts. In the parsing_string
    // and variant_conversion rows the wrapper adds none: the inner error's text stands first, and
    // the NulError follows as its cause.
    const Row rows[] = {
        {"builder error of a certificate error of a status",
         chain(Error::invalid_server_builder(ServerBuilderError::cert_error(
             CertificateCreationError::internal_error(StatusCode::Badinternalerror)))),
         {"Inconsistent or missing options in ServerBuilder", "Error handling certificates",
          "Error in underlying open62541 library", std::string(badinternalerror)}},
        {"ParsingString shows the string error as its own",
         chain(Error::parsing_string(StringError::null_in_string(nul))),
         {"Tried to create a C string from something containing '\\0'", to_string(nul)}},
        {"VariantConversion shows the variant error as its own",
         chain(Error::variant_conversion(VariantError::type_mismatch("DateTime"))),
         {"Variant conversion failed, expected 'DateTime'"}},
        {"ParsingString of the builder",
         chain(ServerBuilderError::parsing_string(StringError::invalid_utf8(Utf8Error{2, 1}))),
         {"String is not UTF-8 encoded", "invalid utf-8 sequence of 1 bytes from index 2"}},
        {"context with its status as cause",
         chain(Error::bad_or_uncertain_sc_with_context("Failed to connect to server",
                                                       StatusCode::Badtimeout)),
         {"Failed to connect to server: bad or uncertain result", "The operation timed out."}},
        {"bare status",
         chain(Error::bad_or_uncertain_sc(StatusCode::Badnodeidunknown)),
         {"Underlying implementation returned bad or uncertain status code",
          "The node id refers to a node that does not exist in the server address space."}},
        {"NUL in a string for the library",
         chain(Error::null_in_string(nul)),
         {"Can not transform string with '\\0' char into C-style string", to_string(nul)}},
        {"interfaces not listed",
         chain(CertificateCreationError::no_interfaces_found(
             IoError{std::make_error_code(std::errc::permission_denied)})),
         {"Could not access host interfaces",
          std::make_error_code(std::errc::permission_denied).message()}},
        {"the look-up error is part of the text",
         chain(CertificateCreationError::could_not_resolve_dns(
             LookupError{LookupError::Kind::NoName, -2, "Name unknown"})),
         {"Could not resolve interface IP to DNS name: LookupError { kind: NoName, err_num: -2, "
          "inner: "
          "\"Name unknown\" }"}},
        {"a certificate error of the certificate manager",
         chain(Error::invalid_certificate(
             dvk_certificate_manager::CertificateError::empty_certificate())),
         {"Failed to create a valid certificate", "Provided empty certificate"}},
    };
    // A mismatch is reported with the row's name and the loop goes on, so one run shows each row
    // that differs.
    for (const Row& row : rows) {
        EXPECT_EQ(row.texts, row.expected) << row.name;
    }
}

TEST(ErrorsTest, CarriedTextsStandInTheirTemplates) {
    EXPECT_EQ(to_string(Error::unsupported_locale("fr-FR")),
              "The locale \"fr-FR\"is not supported, please use \"en\"");
    EXPECT_EQ(
        to_string(Error::invalid_initialized_client_config("5 security policies to be present")),
        "Invalid client config, expected 5 security policies to be present");
    EXPECT_EQ(to_string(Error::node_class_conversion("View")), "Unsupported class View");
    // A carried text with braces is kept as it is.
    EXPECT_EQ(to_string(ServerBuilderError::bad_or_uncertain_sc_with_context("add endpoint {}",
                                                                             StatusCode::Bad)),
              "add endpoint {}: bad or uncertain result");
}

// What was given to a factory stays readable apart from the finished message: text() is the bare
// context, without the ending that to_string adds. The status can be reached both through status()
// and as the typed cause.
TEST(ErrorsTest, CarriedValuesCanBeReadBack) {
    const Error error = Error::bad_or_uncertain_sc_with_context("Failed to connect to server",
                                                                StatusCode::Badtimeout);
    EXPECT_EQ(error.kind(), Error::Kind::BadOrUncertainScWithContext);
    EXPECT_EQ(error.text(), "Failed to connect to server");
    EXPECT_EQ(error.status(), StatusCode::Badtimeout);
    // as gives a pointer. ASSERT ends the test if it is null, so the dereference that follows is
    // not reached.
    ASSERT_NE(error.cause().as<StatusCode>(), nullptr);
    EXPECT_EQ(*error.cause().as<StatusCode>(), StatusCode::Badtimeout);

    // For a wrapper that shows the wrapped error as its own, inner() still gives that error while
    // cause() is empty. If the VariantError were the cause as well, chain would list its text
    // twice.
    const Error inner = Error::variant_conversion(VariantError::not_a_scalar());
    ASSERT_NE(inner.inner().as<VariantError>(), nullptr);
    EXPECT_EQ(inner.inner().as<VariantError>()->kind(), VariantError::Kind::NotAScalar);
    EXPECT_FALSE(inner.cause().has_value());
}

// The diagnostic form is the kind's name with the carried values in parentheses, so nested errors
// show as nested parentheses. A kind that carries nothing, such as NoClient, has no parentheses.
TEST(ErrorsTest, DiagnosticFormsNameTheMemberAndWhatItCarries) {
    EXPECT_EQ(to_debug_string(Error::no_client()), "NoClient");
    // Carried text is put in quotes with its own quotes escaped, whereas a status appears as its
    // bare name.
    EXPECT_EQ(to_debug_string(
                  Error::bad_or_uncertain_sc_with_context("ctx \"x\"", StatusCode::Badtimeout)),
              "BadOrUncertainScWithContext(\"ctx \\\"x\\\"\", Badtimeout)");
    EXPECT_EQ(to_debug_string(Error::invalid_server_builder(ServerBuilderError::cert_error(
                  CertificateCreationError::internal_error(StatusCode::Badinternalerror)))),
              "InvalidServerBuilder(CertError(InternalError(Badinternalerror)))");
    EXPECT_EQ(to_debug_string(NodeIdParseError::NamespaceDelimiterNotFound),
              "NamespaceDelimiterNotFound");
    EXPECT_EQ(to_string(NodeIdParseError::NamespaceDelimiterNotFound),
              "Detected namespace but did not find delimiter");
}

TEST(ErrorsTest, DiagnosticFormsOfTheOutsideErrors) {
    // The number and message of this code depend on the platform, so the IoError row builds its
    // expected text from the same code.
    const auto denied = std::make_error_code(std::errc::permission_denied);
    // Each pair holds the text obtained and then the text expected. A NUL is written as a
    // backslash and a zero, and an optional length as Some(1) or None. The certificate error
    // appears inside InvalidCertificate as its quoted display text.
    const std::pair<std::string, std::string> rows[] = {
        {to_debug_string(NulError{1, std::string("a\0b", 3)}), "NulError(1, \"a\\0b\")"},
        {to_debug_string(Utf8Error{2, 1}), "Utf8Error { valid_up_to: 2, error_len: Some(1) }"},
        {to_debug_string(Utf8Error{3, std::nullopt}),
         "Utf8Error { valid_up_to: 3, error_len: None }"},
        {to_debug_string(IoError{denied}), "IoError { code: " + std::to_string(denied.value()) +
                                               ", message: \"" + denied.message() + "\" }"},
        {to_debug_string(LookupError{LookupError::Kind::IO, 5, "x"}),
         "LookupError { kind: IO, err_num: 5, inner: \"x\" }"},
        {to_debug_string(Error::invalid_certificate(
             dvk_certificate_manager::CertificateError::empty_certificate())),
         "InvalidCertificate(\"Provided empty certificate\")"},
    };
    for (const auto& [debug, expected] : rows) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(debug, expected);
    }
}

}  // namespace
}  // namespace opcua_binding
