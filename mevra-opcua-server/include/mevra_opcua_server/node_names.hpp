#pragma once

// Browse names, display names and node ids of the object nodes, shaped by the
// user's templates. A template is plain text with the placeholders "%TYPE",
// "%NAME", "%ID" (the node itself) and "%PARENT_TYPE", "%PARENT_NAME",
// "%PARENT_ID" (its parent), replaced in this order, each step seeing the
// result of the previous one.

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "mevra_opcua_server/monitoring_tree.hpp"
#include "opcua_binding/node_id.hpp"

namespace mevra_opcua_server {

// The namespace of every node the application names.
inline constexpr std::uint16_t kObjectNamespace = 1;

// The three templates of the OPC UA settings.
struct NodeNameTemplates {
    std::string browse_name = "%TYPE";
    std::string display_name = "%NAME";
    std::string node_id = "%ID";

    friend bool operator==(const NodeNameTemplates&, const NodeNameTemplates&) = default;
};

// What the placeholders of one node stand for.
struct NodeNaming {
    const MevraNodeKind& kind;
    std::string_view name;
    const MevraId& id;
};

struct BrowseName {
    std::string text;
    friend bool operator==(const BrowseName&, const BrowseName&) = default;
};

struct DisplayName {
    std::string text;
    friend bool operator==(const DisplayName&, const DisplayName&) = default;
};

struct CustomNodeId {
    opcua_binding::NodeId id;
    friend bool operator==(const CustomNodeId&, const CustomNodeId&) = default;
};

class NodeTemplateError {
  public:
    enum class Kind : std::uint8_t { EmptyTemplate, ParseError, CouldNotCreateNodeId };

    [[nodiscard]] static NodeTemplateError empty_template() {
        return NodeTemplateError(Kind::EmptyTemplate, {});
    }
    [[nodiscard]] static NodeTemplateError parse_error() {
        return NodeTemplateError(Kind::ParseError, {});
    }
    [[nodiscard]] static NodeTemplateError could_not_create_node_id(dvk_common::Cause cause) {
        return NodeTemplateError(Kind::CouldNotCreateNodeId, std::move(cause));
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return cause_; }

  private:
    NodeTemplateError(Kind kind, dvk_common::Cause cause) : kind_(kind), cause_(std::move(cause)) {}
    Kind kind_;
    dvk_common::Cause cause_;
};

[[nodiscard]] std::string to_string(const NodeTemplateError& error);
std::ostream& operator<<(std::ostream& out, const NodeTemplateError& error);

// The kind's name; for a sensor its kind name, or "Sensor" when its
// SensorKind is empty (no kind name and no channels).
[[nodiscard]] std::string type_text(const MevraNodeKind& kind);

[[nodiscard]] std::string apply_own_placeholders(std::string_view text, const NodeNaming& node);
[[nodiscard]] std::string apply_parent_placeholders(std::string_view text,
                                                    const NodeNaming& parent);

// "&" before every one of ! # & . / : < > (the reserved characters of the
// text form of relative paths).
[[nodiscard]] std::string escape_browse_name(std::string_view text);

// Own, then parent placeholders, then escaped.
[[nodiscard]] std::string expand_name_template(std::string_view text, const NodeNaming& node,
                                               const NodeNaming& parent);
// Own, then parent placeholders, not escaped.
[[nodiscard]] std::string expand_display_template(std::string_view text, const NodeNaming& node,
                                                  const NodeNaming& parent);

// Namespace 1: numeric for a text that reads as a signed 32-bit number (its
// bits as the unsigned identifier: -7 gives 4294967289), a string identifier
// otherwise; CouldNotCreateNodeId for a text with a NUL character.
[[nodiscard]] dvk_common::Result<opcua_binding::NodeId, NodeTemplateError> make_node_id_string(
    std::string_view text);

[[nodiscard]] dvk_common::Result<opcua_binding::NodeId, NodeTemplateError> node_id_from_template(
    std::string_view text, const NodeNaming& node, const NodeNaming& parent);

}  // namespace mevra_opcua_server
