/*
 * Builds the sink's two error types and their texts. Two constant tables give each kind its name,
 * its message and a rule for the wrapped cause; the constructors look up the row by kind and pass
 * it to ErrorBase along with the carried data. The named factories choose the kind and pack up to
 * three things: arguments for the message, the causing error and a debug text. to_debug_string
 * returns the stored debug text, except for the two fingerprint kinds, whose text it puts together
 * itself.
 */
#include "vantic_sink_opcua/error.hpp"

#include <string_view>
#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"

namespace vantic_sink_opcua {
namespace {

using dvk_common::Carried;
using dvk_common::carried_error;
using dvk_common::CauseRule;

// Rows are looked up by kind, so they have to be kept in step with the enumerators. The kind with
// the empty message has no words of its own and leaves them to the inner error.
constexpr dvk_common::ErrorRows<ArrayValueError::Kind> array_value_error_rows({
    {"IncompatibleString", "", CauseRule::AsInner},
    {"InvalidInteger", "Expected an integer", CauseRule::None},
    {"InvalidNodeId", "Expected a NodeId", CauseRule::None},
});

// A {} in a message takes its text from the carried arguments, so the factory of such a kind must
// supply one. Port 4840, for example, gives "Requested different server configs for port 4840".
constexpr dvk_common::ErrorRows<OpcUaSinkError::Kind> sink_error_rows({
    {"InvalidYamlConfig", "The provided config is not valid YAML", CauseRule::Carried},
    {"OpcUaFailure", "Failure in OPC UA server", CauseRule::Carried},
    {"OpcUaServerConfigFailed", "Failure in configuring the OPC UA server", CauseRule::Carried},
    {"OpcUaCertificateCreation", "Failure during certificate creation", CauseRule::Carried},
    {"DifferentConfigsForPort", "Requested different server configs for port {}", CauseRule::None},
    {"AlarmConfigDoesNotMatch", "The alarm config did not match the received data",
     CauseRule::None},
    {"ParsingString", "", CauseRule::AsInner},
    {"CommunicationFailure", "", CauseRule::TextOnly},
    {"ParentNodeDoesNotExist", "The specified parent node does not exist {}", CauseRule::None},
    {"FailedToInteractWithCertificateStore", "Failed to interact with certificate store",
     CauseRule::Carried},
    {"FailedToParseCertificate", "Failed to parse certificate or private key", CauseRule::Carried},
    {"CertificateNotFound", "Could not find certificate with fingerprint: {}", CauseRule::None},
    {"PrivateKeyNotAvailable",
     "Could not retrieve the private key for certificate with fingerprint: {}", CauseRule::None},
    {"ArrayFailure", "Failed to parse array field", CauseRule::Carried},
    {"NodeIdHasNoStringRepresentation", "Node Id does not have a string representation: {}",
     CauseRule::None},
});

// A carried error shown in the debug text by its display text in quotes.
template <class E>
Carried carried_quoted(E error) {
    // The text has to be taken before the next line moves the error into the cause.
    std::string debug = dvk_common::debug_quoted(to_string(error));
    return {{}, dvk_common::Cause(std::move(error)), std::move(debug)};
}

// std::errc as a wrapped error: its system text.
struct IntegerParseError {
    std::errc code;
};
std::string to_string(const IntegerParseError& error) {
    // std::make_error_code puts the code into the generic category, so the wording comes from the
    // standard library and can differ between platforms. Do not compare against it.
    return std::make_error_code(error.code).message();
}

}  // namespace

// ---- ArrayValueError ----------------------------------------------------------

ArrayValueError::ArrayValueError(Kind kind, Carried carried)
    : ErrorBase(array_value_error_rows[kind], std::move(carried)), kind_(kind) {}

ArrayValueError ArrayValueError::incompatible_string(opcua_binding::StringError error) {
    return {Kind::IncompatibleString, carried_error(std::move(error))};
}

ArrayValueError ArrayValueError::invalid_integer(std::errc error) {
    // The debug text is put together by hand as a struct with one quoted field, while the cause
    // keeps the bare code and turns it into text through to_string above.
    std::string debug =
        dvk_common::DebugStruct("ParseIntError")
            .field("kind", dvk_common::debug_quoted(std::make_error_code(error).message()))
            .finish();
    return {Kind::InvalidInteger, {{}, IntegerParseError{error}, std::move(debug)}};
}

ArrayValueError ArrayValueError::invalid_node_id(opcua_binding::NodeIdParseError error) {
    return {Kind::InvalidNodeId, carried_error(error)};
}

// ---- OpcUaSinkError -----------------------------------------------------------

OpcUaSinkError::OpcUaSinkError(Kind kind, Carried carried)
    : ErrorBase(sink_error_rows[kind], std::move(carried)), kind_(kind) {}

// communication_failure calls this constructor too, so both ways from an ActorError give the same
// kind with the same cause.
OpcUaSinkError::OpcUaSinkError(dvk_actors::ActorError error)
    : OpcUaSinkError(Kind::CommunicationFailure, carried_error(error)) {}

OpcUaSinkError OpcUaSinkError::invalid_yaml_config(dvk_yaml::Error error) {
    // Built before the error is moved into the cause below; in the other order to_string would
    // read a moved-from error.
    std::string debug = dvk_common::DebugStruct("Error")
                            .field("message", dvk_common::debug_quoted(to_string(error)))
                            .finish();
    return {Kind::InvalidYamlConfig, {{}, std::move(error), std::move(debug)}};
}

OpcUaSinkError OpcUaSinkError::opcua_failure(opcua_binding::Error error) {
    return {Kind::OpcUaFailure, carried_error(std::move(error))};
}

OpcUaSinkError OpcUaSinkError::opcua_server_config_failed(opcua_binding::ServerBuilderError error) {
    return {Kind::OpcUaServerConfigFailed, carried_error(std::move(error))};
}

OpcUaSinkError OpcUaSinkError::opcua_certificate_creation(
    opcua_binding::CertificateCreationError error) {
    return {Kind::OpcUaCertificateCreation, carried_error(std::move(error))};
}

OpcUaSinkError OpcUaSinkError::different_configs_for_port(std::uint16_t port) {
    // The number is used twice, as the argument for the message and as the debug text. The slot
    // between them stays empty because no other error is behind this one.
    std::string text = std::to_string(port);
    return {Kind::DifferentConfigsForPort, {{text}, {}, text}};
}

OpcUaSinkError OpcUaSinkError::alarm_config_does_not_match() {
    return OpcUaSinkError(Kind::AlarmConfigDoesNotMatch);
}

OpcUaSinkError OpcUaSinkError::parsing_string(opcua_binding::StringError error) {
    return {Kind::ParsingString, carried_error(std::move(error))};
}

OpcUaSinkError OpcUaSinkError::communication_failure(dvk_actors::ActorError error) {
    return OpcUaSinkError(error);
}

OpcUaSinkError OpcUaSinkError::parent_node_does_not_exist(opcua_binding::NodeId node) {
    // The order matters: the carried text is made from the node first, and the node itself is
    // moved into node_ afterwards. Swapped, the message would be made from a moved-from node.
    OpcUaSinkError out(Kind::ParentNodeDoesNotExist, dvk_common::carried_value(node));
    out.node_ = std::move(node);
    return out;
}

OpcUaSinkError OpcUaSinkError::failed_to_interact_with_certificate_store(
    dvk_certificate_manager::CertificateManagerError error) {
    // Goes through carried_quoted, so the debug text holds the display text of the certificate
    // manager's error in quotes, unlike the kinds that use carried_error.
    return {Kind::FailedToInteractWithCertificateStore, carried_quoted(std::move(error))};
}

OpcUaSinkError OpcUaSinkError::failed_to_parse_certificate(
    dvk_certificate_manager::CertificateError error) {
    return {Kind::FailedToParseCertificate, carried_quoted(std::move(error))};
}

OpcUaSinkError OpcUaSinkError::certificate_not_found(std::string fingerprint) {
    // The debug slot stays empty on purpose: to_debug_string builds the text of this kind from the
    // fingerprint.
    return {Kind::CertificateNotFound, {{std::move(fingerprint)}, {}, {}}};
}

OpcUaSinkError OpcUaSinkError::private_key_not_available(std::string fingerprint) {
    // Must keep the layout of certificate_not_found, with the fingerprint as the one argument,
    // because to_debug_string treats both kinds alike and reads it back through detail().
    return {Kind::PrivateKeyNotAvailable, {{std::move(fingerprint)}, {}, {}}};
}

OpcUaSinkError OpcUaSinkError::array_failure(ArrayValueError error) {
    return {Kind::ArrayFailure, carried_error(std::move(error))};
}

OpcUaSinkError OpcUaSinkError::node_id_has_no_string_representation(opcua_binding::NodeId node) {
    // As for a missing parent node, the text is made before the node is moved into node_, where it
    // stays available as a value.
    OpcUaSinkError out(Kind::NodeIdHasNoStringRepresentation, dvk_common::carried_value(node));
    out.node_ = std::move(node);
    return out;
}

std::string to_debug_string(const OpcUaSinkError& error) {
    // The fingerprint members show their field by name.
    if (error.kind() == OpcUaSinkError::Kind::CertificateNotFound ||
        error.kind() == OpcUaSinkError::Kind::PrivateKeyNotAvailable) {
        // The name is taken from the table, so the debug text follows the row if that is renamed.
        // A further kind with a fingerprint must be added to the condition above, or its empty
        // debug text would be returned.
        return dvk_common::DebugStruct(sink_error_rows[error.kind()].name)
            .field("fingerprint", dvk_common::debug_quoted(error.detail()))
            .finish();
    }
    return error.debug_text();
}

}  // namespace vantic_sink_opcua
