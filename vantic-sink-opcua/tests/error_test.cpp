/*
 * Checks the text forms of OpcUaSinkError. A table pairs errors with their expected display text,
 * cause text and debug text, and one loop compares them. A second test joins an error and its
 * causes into one line with dvk_common::error_chain_text, to show that a member which borrows its
 * display text from the inner error does not make that text appear twice. Some expected texts are
 * literals, others are built from the inner error's own to_string or to_debug_string; the latter
 * fix how the error is wrapped, not how the inner error is worded.
 */
#include "vantic_sink_opcua/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantic_sink_opcua {
namespace {

// One error and the texts it must give. The name is only a label for a failing row and is not
// compared with anything.
struct Row {
    std::string name;
    OpcUaSinkError error;
    std::string display;
    std::string cause;  // empty: none
    std::string debug;
};

TEST(OpcUaSinkErrorTest, DisplayCauseAndDiagnosticFormOfEveryMember) {
    // Inner errors that a row needs several times get a name, so that the value wrapped and the
    // texts expected of it come from the same object.
    const auto nul = opcua_binding::StringError::null_in_string(opcua_binding::NulError{1, "a"});
    const auto builder = opcua_binding::ServerBuilderError::missing_policies();
    const auto creation = opcua_binding::CertificateCreationError::no_dns_name_found();
    const auto store =
        dvk_certificate_manager::CertificateManagerError::windows_cert_store_not_supported();
    std::string abab;  // the 40 lowercase digits of a 20-byte thumbprint
    for (int i = 0; i < 20; ++i) {
        abab += "ab";
    }
    // ParsingString and CommunicationFailure have no display text of their own and show the inner
    // error's; the first then gives the inner error's cause as its cause, the second has none. The
    // debug form usually nests the inner error's debug form, but the two members wrapping
    // certificate manager errors quote its display text instead. Members that carry a plain value,
    // such as port 4840 or node ns=1;i=7, put it into the display text and have no cause.
    const std::vector<Row> rows = {
        {"InvalidYamlConfig",
         OpcUaSinkError::invalid_yaml_config(dvk_yaml::Error::missing_field("node")),
         "The provided config is not valid YAML", "missing field `node`",
         R"(InvalidYamlConfig(Error { message: "missing field `node`" }))"},
        {"OpcUaFailure", OpcUaSinkError::opcua_failure(opcua_binding::Error::array_handling()),
         "Failure in OPC UA server", to_string(opcua_binding::Error::array_handling()),
         "OpcUaFailure(" + to_debug_string(opcua_binding::Error::array_handling()) + ")"},
        {"OpcUaServerConfigFailed", OpcUaSinkError::opcua_server_config_failed(builder),
         "Failure in configuring the OPC UA server", "Missing policies for secure endpoints",
         "OpcUaServerConfigFailed(" + to_debug_string(builder) + ")"},
        {"OpcUaCertificateCreation", OpcUaSinkError::opcua_certificate_creation(creation),
         "Failure during certificate creation", "Found no default DNS name for the certificate",
         "OpcUaCertificateCreation(" + to_debug_string(creation) + ")"},
        {"DifferentConfigsForPort", OpcUaSinkError::different_configs_for_port(4840),
         "Requested different server configs for port 4840", "", "DifferentConfigsForPort(4840)"},
        {"AlarmConfigDoesNotMatch", OpcUaSinkError::alarm_config_does_not_match(),
         "The alarm config did not match the received data", "", "AlarmConfigDoesNotMatch"},
        {"ParsingString", OpcUaSinkError::parsing_string(nul), to_string(nul), nul.cause().text(),
         "ParsingString(" + to_debug_string(nul) + ")"},
        {"CommunicationFailure",
         OpcUaSinkError::communication_failure(dvk_actors::ActorError::failed_to_send()),
         to_string(dvk_actors::ActorError::failed_to_send()), "",
         "CommunicationFailure(" + to_debug_string(dvk_actors::ActorError::failed_to_send()) + ")"},
        {"ParentNodeDoesNotExist",
         OpcUaSinkError::parent_node_does_not_exist(opcua_binding::node_id_numeric(1, 7)),
         "The specified parent node does not exist ns=1;i=7", "",
         R"(ParentNodeDoesNotExist(NodeId { inner: "ns=1;i=7" }))"},
        {"FailedToInteractWithCertificateStore",
         OpcUaSinkError::failed_to_interact_with_certificate_store(store),
         "Failed to interact with certificate store", to_string(store),
         "FailedToInteractWithCertificateStore(\"" + to_string(store) + "\")"},
        {"FailedToParseCertificate",
         OpcUaSinkError::failed_to_parse_certificate(
             dvk_certificate_manager::CertificateError::empty_certificate()),
         "Failed to parse certificate or private key",
         to_string(dvk_certificate_manager::CertificateError::empty_certificate()),
         "FailedToParseCertificate(\"" +
             to_string(dvk_certificate_manager::CertificateError::empty_certificate()) + "\")"},
        {"CertificateNotFound", OpcUaSinkError::certificate_not_found(abab),
         "Could not find certificate with fingerprint: " + abab, "",
         "CertificateNotFound { fingerprint: \"" + abab + "\" }"},
        {"PrivateKeyNotAvailable", OpcUaSinkError::private_key_not_available("00ff"),
         "Could not retrieve the private key for certificate with fingerprint: 00ff", "",
         R"(PrivateKeyNotAvailable { fingerprint: "00ff" })"},
        {"ArrayFailure",
         OpcUaSinkError::array_failure(
             ArrayValueError::invalid_node_id(opcua_binding::NodeIdParseError::InvalidString)),
         "Failed to parse array field", "Expected a NodeId",
         "ArrayFailure(InvalidNodeId(InvalidString))"},
        {"NodeIdHasNoStringRepresentation",
         OpcUaSinkError::node_id_has_no_string_representation(opcua_binding::ns0_node_id(85)),
         "Node Id does not have a string representation: i=85", "",
         R"(NodeIdHasNoStringRepresentation(NodeId { inner: "i=85" }))"},
    };
    // The checks in the loop do not stop the test, so one run shows the mismatches of all rows.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(to_string(row.error), row.display);
        EXPECT_EQ(row.error.cause().text(), row.cause);
        // The text check alone cannot tell a missing cause, whose text is also expected to be
        // empty, from a cause that is there but has no text.
        EXPECT_EQ(row.error.cause().has_value(), !row.cause.empty());
        EXPECT_EQ(to_debug_string(row.error), row.debug);
    }
}

// A chain is the display text followed by the causes, joined with "; ". It stays free of repeats
// only if a member that shows its inner error's text does not also name that error as its cause.
TEST(OpcUaSinkErrorTest, ChainsShowEachCauseOnce) {
    const auto nul = opcua_binding::StringError::null_in_string(opcua_binding::NulError{1, "a"});
    // A see-through member adds no text of its own.
    EXPECT_EQ(dvk_common::error_chain_text(OpcUaSinkError::parsing_string(nul)),
              dvk_common::error_chain_text(nul));
    // Here the outer member has a text of its own, but the ArrayValueError between it and the
    // string error does not. The chain therefore has the outer text and then the chain of nul,
    // with no piece for the middle layer.
    const auto array = OpcUaSinkError::array_failure(ArrayValueError::incompatible_string(nul));
    EXPECT_EQ(dvk_common::error_chain_text(array),
              "Failed to parse array field; " + dvk_common::error_chain_text(nul));
    // The error code passed in shows neither in the display text nor, as checked next, as a cause.
    EXPECT_EQ(to_string(ArrayValueError::invalid_integer(std::errc::invalid_argument)),
              "Expected an integer");
    EXPECT_FALSE(ArrayValueError::invalid_integer(std::errc::invalid_argument).cause());
    // The parse error is kept as the inner value and appears in the debug form, but it is not a
    // cause. A chain through this member thus ends at "Expected a NodeId".
    EXPECT_FALSE(
        ArrayValueError::invalid_node_id(opcua_binding::NodeIdParseError::InvalidString).cause());
    // The actor error's text is already this member's display text, so giving it as the cause as
    // well would repeat it in the chain.
    EXPECT_FALSE(
        OpcUaSinkError::communication_failure(dvk_actors::ActorError::failed_message_handling())
            .cause());
}

}  // namespace
}  // namespace vantic_sink_opcua
