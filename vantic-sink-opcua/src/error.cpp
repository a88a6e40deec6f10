#include "vantic_sink_opcua/error.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"

namespace vantic_sink_opcua {
namespace {

// How a member shows its cause.
enum class CauseRule : std::uint8_t {
    None,        // no cause
    Carried,     // the wrapped error
    SeeThrough,  // the member is the wrapped error: its text, and its cause
    TextOnly,    // the wrapped error's text, without a cause
};

struct Row {
    std::string_view name;
    std::string_view display;  // "{}" stands for the member's detail
    CauseRule rule;
};

constexpr std::array<Row, 3> kArrayRows = {{
    {"IncompatibleString", "", CauseRule::SeeThrough},
    {"InvalidInteger", "Expected an integer", CauseRule::None},
    {"InvalidNodeId", "Expected a NodeId", CauseRule::None},
}};

constexpr std::array<Row, OpcUaSinkError::kKinds> kSinkRows = {{
    {"InvalidYamlConfig", "The provided config is not valid YAML", CauseRule::Carried},
    {"OpcUaFailure", "Failure in OPC UA server", CauseRule::Carried},
    {"OpcUaServerConfigFailed", "Failure in configuring the OPC UA server", CauseRule::Carried},
    {"OpcUaCertificateCreation", "Failure during certificate creation", CauseRule::Carried},
    {"DifferentConfigsForPort", "Requested different server configs for port {}", CauseRule::None},
    {"AlarmConfigDoesNotMatch", "The alarm config did not match the received data",
     CauseRule::None},
    {"ParsingString", "", CauseRule::SeeThrough},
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
}};
static_assert(static_cast<std::size_t>(OpcUaSinkError::Kind::NodeIdHasNoStringRepresentation) + 1 ==
              OpcUaSinkError::kKinds);
static_assert(kSinkRows.back().name == "NodeIdHasNoStringRepresentation",
              "one row per member, in the order of the members");

template <class Kind, std::size_t N>
const Row& row_of(const std::array<Row, N>& rows, Kind kind) {
    return rows.at(static_cast<std::size_t>(kind));
}

const dvk_common::Cause& cause_by_rule(CauseRule rule, const dvk_common::Cause& inner) {
    static const dvk_common::Cause none;
    switch (rule) {
        case CauseRule::Carried:
            return inner;
        case CauseRule::SeeThrough:
            return inner.cause();
        case CauseRule::None:
        case CauseRule::TextOnly:
            break;
    }
    return none;
}

std::string display_by_rule(const Row& row, const dvk_common::Cause& inner,
                            const std::string& detail) {
    if (row.rule == CauseRule::SeeThrough || row.rule == CauseRule::TextOnly) {
        return inner.text();
    }
    std::string text(row.display);
    if (const auto at = text.find("{}"); at != std::string::npos) {
        text.replace(at, 2, detail);
    }
    return text;
}

std::string debug_by_row(const Row& row, const std::string& payload) {
    return payload.empty() ? std::string(row.name) : dvk_common::debug_tuple(row.name, payload);
}

}  // namespace

// ---- ArrayValueError ----------------------------------------------------------

ArrayValueError::ArrayValueError(Kind kind, dvk_common::Cause inner, std::string debug)
    : kind_(kind), inner_(std::move(inner)), debug_(std::move(debug)) {}

ArrayValueError ArrayValueError::incompatible_string(opcua_binding::StringError error) {
    std::string debug = to_debug_string(error);
    return {Kind::IncompatibleString, std::move(error), std::move(debug)};
}

namespace {
// std::errc as a wrapped error: its system text.
struct IntegerParseError {
    std::errc code;
};
std::string to_string(const IntegerParseError& error) {
    return std::make_error_code(error.code).message();
}
}  // namespace

ArrayValueError ArrayValueError::invalid_integer(std::errc error) {
    std::string debug =
        dvk_common::DebugStruct("ParseIntError")
            .field("kind", dvk_common::debug_quoted(std::make_error_code(error).message()))
            .finish();
    return {Kind::InvalidInteger, IntegerParseError{error}, std::move(debug)};
}

ArrayValueError ArrayValueError::invalid_node_id(opcua_binding::NodeIdParseError error) {
    return {Kind::InvalidNodeId, error, to_debug_string(error)};
}

const dvk_common::Cause& ArrayValueError::cause() const noexcept {
    return cause_by_rule(row_of(kArrayRows, kind_).rule, inner_);
}

std::string to_string(const ArrayValueError& error) {
    return display_by_rule(row_of(kArrayRows, error.kind()), error.inner(), {});
}

std::string to_debug_string(const ArrayValueError& error) {
    return debug_by_row(row_of(kArrayRows, error.kind()), error.debug_);
}

std::ostream& operator<<(std::ostream& out, const ArrayValueError& error) {
    return out << to_string(error);
}

// ---- OpcUaSinkError -----------------------------------------------------------

OpcUaSinkError OpcUaSinkError::invalid_yaml_config(dvk_yaml::Error error) {
    OpcUaSinkError out(Kind::InvalidYamlConfig);
    out.debug_ = dvk_common::DebugStruct("Error")
                     .field("message", dvk_common::debug_quoted(to_string(error)))
                     .finish();
    out.inner_ = std::move(error);
    return out;
}

OpcUaSinkError OpcUaSinkError::opcua_failure(opcua_binding::Error error) {
    OpcUaSinkError out(Kind::OpcUaFailure);
    out.debug_ = to_debug_string(error);
    out.inner_ = std::move(error);
    return out;
}

OpcUaSinkError OpcUaSinkError::opcua_server_config_failed(opcua_binding::ServerBuilderError error) {
    OpcUaSinkError out(Kind::OpcUaServerConfigFailed);
    out.debug_ = to_debug_string(error);
    out.inner_ = std::move(error);
    return out;
}

OpcUaSinkError OpcUaSinkError::opcua_certificate_creation(
    opcua_binding::CertificateCreationError error) {
    OpcUaSinkError out(Kind::OpcUaCertificateCreation);
    out.debug_ = to_debug_string(error);
    out.inner_ = std::move(error);
    return out;
}

OpcUaSinkError OpcUaSinkError::different_configs_for_port(std::uint16_t port) {
    OpcUaSinkError out(Kind::DifferentConfigsForPort);
    out.detail_ = std::to_string(port);
    out.debug_ = out.detail_;
    return out;
}

OpcUaSinkError OpcUaSinkError::alarm_config_does_not_match() {
    return OpcUaSinkError(Kind::AlarmConfigDoesNotMatch);
}

OpcUaSinkError OpcUaSinkError::parsing_string(opcua_binding::StringError error) {
    OpcUaSinkError out(Kind::ParsingString);
    out.debug_ = to_debug_string(error);
    out.inner_ = std::move(error);
    return out;
}

OpcUaSinkError::OpcUaSinkError(dvk_actors::ActorError error) : kind_(Kind::CommunicationFailure) {
    debug_ = dvk_actors::to_debug_string(error);
    inner_ = error;
}

OpcUaSinkError OpcUaSinkError::communication_failure(dvk_actors::ActorError error) {
    return OpcUaSinkError(error);
}

OpcUaSinkError OpcUaSinkError::parent_node_does_not_exist(opcua_binding::NodeId node) {
    OpcUaSinkError out(Kind::ParentNodeDoesNotExist);
    out.detail_ = opcua_binding::to_string(node);
    out.debug_ = to_debug_string(node);
    out.node_ = std::move(node);
    return out;
}

OpcUaSinkError OpcUaSinkError::failed_to_interact_with_certificate_store(
    dvk_certificate_manager::CertificateManagerError error) {
    OpcUaSinkError out(Kind::FailedToInteractWithCertificateStore);
    out.debug_ = dvk_common::debug_quoted(to_string(error));
    out.inner_ = std::move(error);
    return out;
}

OpcUaSinkError OpcUaSinkError::failed_to_parse_certificate(
    dvk_certificate_manager::CertificateError error) {
    OpcUaSinkError out(Kind::FailedToParseCertificate);
    out.debug_ = dvk_common::debug_quoted(to_string(error));
    out.inner_ = std::move(error);
    return out;
}

OpcUaSinkError OpcUaSinkError::certificate_not_found(std::string fingerprint) {
    OpcUaSinkError out(Kind::CertificateNotFound);
    out.detail_ = std::move(fingerprint);
    return out;
}

OpcUaSinkError OpcUaSinkError::private_key_not_available(std::string fingerprint) {
    OpcUaSinkError out(Kind::PrivateKeyNotAvailable);
    out.detail_ = std::move(fingerprint);
    return out;
}

OpcUaSinkError OpcUaSinkError::array_failure(ArrayValueError error) {
    OpcUaSinkError out(Kind::ArrayFailure);
    out.debug_ = to_debug_string(error);
    out.inner_ = std::move(error);
    return out;
}

OpcUaSinkError OpcUaSinkError::node_id_has_no_string_representation(opcua_binding::NodeId node) {
    OpcUaSinkError out(Kind::NodeIdHasNoStringRepresentation);
    out.detail_ = opcua_binding::to_string(node);
    out.debug_ = to_debug_string(node);
    out.node_ = std::move(node);
    return out;
}

const dvk_common::Cause& OpcUaSinkError::cause() const noexcept {
    return cause_by_rule(row_of(kSinkRows, kind_).rule, inner_);
}

std::string to_string(const OpcUaSinkError& error) {
    return display_by_rule(row_of(kSinkRows, error.kind()), error.inner(), error.detail());
}

std::string to_debug_string(const OpcUaSinkError& error) {
    const Row& row = row_of(kSinkRows, error.kind());
    if (error.kind() == OpcUaSinkError::Kind::CertificateNotFound ||
        error.kind() == OpcUaSinkError::Kind::PrivateKeyNotAvailable) {
        return dvk_common::DebugStruct(row.name)
            .field("fingerprint", dvk_common::debug_quoted(error.detail()))
            .finish();
    }
    return debug_by_row(row, error.debug_);
}

std::ostream& operator<<(std::ostream& out, const OpcUaSinkError& error) {
    return out << to_string(error);
}

}  // namespace vantic_sink_opcua
