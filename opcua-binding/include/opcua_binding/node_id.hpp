#pragma once

// The binding's owned node identifier with its text form and parser.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "dvk_common/result.hpp"
#include "opcua_binding/detail/lib_value.hpp"
#include "opcua_binding/errors.hpp"

namespace opcua_binding {

namespace detail {
struct Access;
}

// A library node id. Default: namespace 0, numeric 0. Copies are deep copies
// that own their identifier.
class NodeId {
  public:
    NodeId() = default;
    NodeId(const NodeId& other);
    NodeId& operator=(const NodeId& other);
    NodeId(NodeId&&) noexcept = default;
    NodeId& operator=(NodeId&&) noexcept = default;
    ~NodeId() = default;

    friend bool operator==(const NodeId& a, const NodeId& b) noexcept;

  private:
    friend struct detail::Access;
    detail::LibValue<detail::NodeIdTag> value_;
};

// Reads the text form: an optional "NodeId(...)" wrapper, an optional
// "ns=<index>;" and "i=<number>" or "s=<text>".
[[nodiscard]] dvk_common::Result<NodeId, NodeIdParseError> parse_node_id(std::string_view text);

// A string identifier (an empty text is an empty, not a null, string).
[[nodiscard]] dvk_common::Result<NodeId, NulError> node_id_string(std::uint16_t namespace_index,
                                                                  std::string_view text);
[[nodiscard]] NodeId node_id_numeric(std::uint16_t namespace_index, std::uint32_t number) noexcept;
[[nodiscard]] NodeId ns0_node_id(std::uint32_t number) noexcept;

// The identifier alone: a number in decimal, a string as its text; nothing for
// GUID and byte-string identifiers.
[[nodiscard]] std::optional<std::string> node_id_identifier_string(const NodeId& id);

[[nodiscard]] std::uint16_t node_id_namespace(const NodeId& id) noexcept;

// Display form: the library's printed form ("i=85", "ns=1;s=Errors").
[[nodiscard]] std::string to_string(const NodeId& id);
// Diagnostic form: NodeId { inner: "<display form>" }.
[[nodiscard]] std::string to_debug_string(const NodeId& id);
std::ostream& operator<<(std::ostream& out, const NodeId& id);

}  // namespace opcua_binding
