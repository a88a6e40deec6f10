/*
 * Expands templates into display names, browse names and node ids. A node's own placeholders are
 * filled first, then its parent's. Display names use that text as it is, browse names have their
 * reserved characters escaped, and node ids are parsed into a numeric or a string identifier.
 */
#include "mevra_opcua_server/node_names.hpp"

#include <array>

#include "opcua_binding/errors.hpp"

namespace mevra_opcua_server {

namespace {

constexpr std::array<std::string_view, 3> kTemplateErrorTexts = {
    "Cannot parse an empty template value",
    "Template string could not be parsed",
    "Could not create NodeId",
};

// Every occurrence, scanning from the start; a replacement is not scanned again.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    // The placeholder must not be empty: an empty one matches at every position, and the loop
    // would never end.
    std::size_t at = text.find(placeholder);
    while (at != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        at = text.find(placeholder, at + value.size());
    }
}

constexpr std::string_view kReserved = "!#&./:<>";

}  // namespace

std::string to_string(const NodeTemplateError& error) {
    return std::string(kTemplateErrorTexts.at(static_cast<std::size_t>(error.kind())));
}

std::ostream& operator<<(std::ostream& out, const NodeTemplateError& error) {
    return out << to_string(error);
}

std::string type_text(const MevraNodeKind& kind) {
    if (kind.tag() != MevraNodeKind::Tag::Sensor) {
        return std::string(kind_name(kind.tag()));
    }
    // A sensor whose details were left empty, as from_object_kind does, falls back to the plain
    // word.
    return kind.sensor_kind().empty() ? std::string("Sensor") : kind.sensor_kind().kind;
}

std::string apply_own_placeholders(std::string_view text, const NodeNaming& node) {
    std::string result(text);
    replace_all(result, "%TYPE", type_text(node.kind));
    replace_all(result, "%NAME", node.name);
    replace_all(result, "%ID", to_string(node.id));
    return result;
}

std::string apply_parent_placeholders(std::string_view text, const NodeNaming& parent) {
    std::string result(text);
    replace_all(result, "%PARENT_TYPE", type_text(parent.kind));
    replace_all(result, "%PARENT_NAME", parent.name);
    replace_all(result, "%PARENT_ID", to_string(parent.id));
    return result;
}

// Puts '&' before each reserved character, '&' itself included: "a.b&c" becomes "a&.b&&c".
std::string escape_browse_name(std::string_view text) {
    if (text.find_first_of(kReserved) == std::string_view::npos) {
        return std::string(text);
    }
    std::string escaped;
    escaped.reserve(text.size() + 8);
    for (const char c : text) {
        if (kReserved.find(c) != std::string_view::npos) {
            escaped += '&';
        }
        escaped += c;
    }
    return escaped;
}

std::string expand_display_template(std::string_view text, const NodeNaming& node,
                                    const NodeNaming& parent) {
    // The first pass leaves "%PARENT_NAME" alone, since "%NAME" with its percent sign does not
    // occur in it.
    return apply_parent_placeholders(apply_own_placeholders(text, node), parent);
}

std::string expand_name_template(std::string_view text, const NodeNaming& node,
                                 const NodeNaming& parent) {
    // Escaping follows expansion, so that reserved characters inside inserted names are covered
    // too.
    return escape_browse_name(expand_display_template(text, node, parent));
}

// Text that mevra_id_from_text reads as a number gives a numeric id, so "42" and "042" yield the
// same node id; other text is kept as given.
dvk_common::Result<opcua_binding::NodeId, NodeTemplateError> make_node_id_string(
    std::string_view text) {
    const MevraId id = mevra_id_from_text(text);
    if (const std::int32_t* number = id.as_number()) {
        // The cast wraps negative numbers modulo 2^32: -1 becomes 4294967295.
        return opcua_binding::node_id_numeric(kObjectNamespace,
                                              static_cast<std::uint32_t>(*number));
    }
    return opcua_binding::node_id_string(kObjectNamespace, text)
        .transform_error([](const opcua_binding::NulError& error) {
            return NodeTemplateError::could_not_create_node_id(error);
        });
}

dvk_common::Result<opcua_binding::NodeId, NodeTemplateError> node_id_from_template(
    std::string_view text, const NodeNaming& node, const NodeNaming& parent) {
    // The unescaped expansion is used, so an id gets no added '&'.
    return make_node_id_string(expand_display_template(text, node, parent));
}

}  // namespace mevra_opcua_server
