#pragma once

// The errors of the OPC UA server sink, its server pool and the server
// construction. Each member has a fixed display text (`to_string`), a
// diagnostic form naming the member and what it carries (`to_debug_string`)
// and, where it wraps a lower-level error, that error as its cause. The
// see-through members (ParsingString, CommunicationFailure, and
// ArrayValueError's IncompatibleString) show the wrapped error's text as
// their own.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "dvk_actors/state.hpp"
#include "dvk_certificate_manager/certificate_error.hpp"
#include "dvk_certificate_manager/store_errors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/error_kind.hpp"
#include "dvk_yaml/error.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/node_id.hpp"

namespace vantic_sink_opcua {

// Why a text value cannot become an array value.
class ArrayValueError : public dvk_common::ErrorBase {
  public:
    enum class Kind : std::uint8_t {
        IncompatibleString,
        InvalidInteger,
        InvalidNodeId,
        kind_count
    };
    [[nodiscard]] static ArrayValueError incompatible_string(opcua_binding::StringError error);
    // Kept for array elements of integer types; no conversion raises it yet.
    [[nodiscard]] static ArrayValueError invalid_integer(std::errc error);
    [[nodiscard]] static ArrayValueError invalid_node_id(opcua_binding::NodeIdParseError error);
    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    ArrayValueError(Kind kind, dvk_common::Carried carried);
    Kind kind_;
};

class OpcUaSinkError : public dvk_common::ErrorBase {
  public:
    enum class Kind : std::uint8_t {
        InvalidYamlConfig,
        OpcUaFailure,
        OpcUaServerConfigFailed,
        OpcUaCertificateCreation,
        DifferentConfigsForPort,
        AlarmConfigDoesNotMatch,
        ParsingString,
        CommunicationFailure,
        ParentNodeDoesNotExist,
        FailedToInteractWithCertificateStore,
        FailedToParseCertificate,
        CertificateNotFound,
        PrivateKeyNotAvailable,
        ArrayFailure,
        NodeIdHasNoStringRepresentation,
        kind_count,
    };

    // CommunicationFailure: what a failed ask to the server pool gives.
    explicit OpcUaSinkError(dvk_actors::ActorError error);

    // Kept for callers that wrap a configuration text; the sink itself hands
    // the YAML reader's error on unchanged.
    [[nodiscard]] static OpcUaSinkError invalid_yaml_config(dvk_yaml::Error error);
    [[nodiscard]] static OpcUaSinkError opcua_failure(opcua_binding::Error error);
    [[nodiscard]] static OpcUaSinkError opcua_server_config_failed(
        opcua_binding::ServerBuilderError error);
    [[nodiscard]] static OpcUaSinkError opcua_certificate_creation(
        opcua_binding::CertificateCreationError error);
    [[nodiscard]] static OpcUaSinkError different_configs_for_port(std::uint16_t port);
    [[nodiscard]] static OpcUaSinkError alarm_config_does_not_match();
    [[nodiscard]] static OpcUaSinkError parsing_string(opcua_binding::StringError error);
    [[nodiscard]] static OpcUaSinkError communication_failure(dvk_actors::ActorError error);
    [[nodiscard]] static OpcUaSinkError parent_node_does_not_exist(opcua_binding::NodeId node);
    [[nodiscard]] static OpcUaSinkError failed_to_interact_with_certificate_store(
        dvk_certificate_manager::CertificateManagerError error);
    [[nodiscard]] static OpcUaSinkError failed_to_parse_certificate(
        dvk_certificate_manager::CertificateError error);
    // `fingerprint`: lowercase hexadecimal, two digits per byte.
    [[nodiscard]] static OpcUaSinkError certificate_not_found(std::string fingerprint);
    [[nodiscard]] static OpcUaSinkError private_key_not_available(std::string fingerprint);
    [[nodiscard]] static OpcUaSinkError array_failure(ArrayValueError error);
    [[nodiscard]] static OpcUaSinkError node_id_has_no_string_representation(
        opcua_binding::NodeId node);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The node of ParentNodeDoesNotExist and NodeIdHasNoStringRepresentation.
    [[nodiscard]] const std::optional<opcua_binding::NodeId>& node() const noexcept {
        return node_;
    }
    // The port of DifferentConfigsForPort, the fingerprint of CertificateNotFound
    // and PrivateKeyNotAvailable, the node's text form: what the display text shows.
    [[nodiscard]] const std::string& detail() const noexcept { return text(); }

  private:
    OpcUaSinkError(Kind kind, dvk_common::Carried carried = {});
    Kind kind_;
    std::optional<opcua_binding::NodeId> node_;
};

// Chosen over the shared template: the fingerprint members show their field by name.
[[nodiscard]] std::string to_debug_string(const OpcUaSinkError& error);

}  // namespace vantic_sink_opcua
