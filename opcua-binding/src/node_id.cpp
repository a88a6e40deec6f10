/*
 * Builds, parses, compares and prints node ids on top of the library's UA_NodeId. parse_node_id
 * takes text apart from left to right (an optional NodeId(...) wrapper, an optional namespace,
 * then the identifier) and hands the pieces to the node_id_numeric and node_id_string
 * constructors. to_string goes the other way through the library's printer, and the debug and
 * stream forms build on it.
 */
#include "opcua_binding/node_id.hpp"

#include <charconv>
#include <limits>

#include "dvk_common/text.hpp"
#include "lib_access.hpp"
#include "lib_string.hpp"

namespace opcua_binding {

NodeId::NodeId(const NodeId& other)
    : NodeId(detail::copy_into<NodeId>(detail::raw(other), UA_TYPES[UA_TYPES_NODEID])) {}

NodeId& NodeId::operator=(const NodeId& other) {
    if (this != &other) {
        // The full copy exists before *this gives up its old identifier; the move then only hands
        // it over.
        NodeId copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool operator==(const NodeId& a, const NodeId& b) noexcept {
    return UA_NodeId_equal(&detail::raw(a), &detail::raw(b));
}

namespace {

// Decimal digits with one optional leading "+", at least one digit, at most the
// type's maximum.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) noexcept {
    // std::from_chars does not accept a plus sign, so it is taken off first.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    // Turns away "", "+", "++5" and "-5" alike.
    if (text.empty() || text.front() < '0' || text.front() > '9') {
        return std::nullopt;
    }
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks count: "70000" is out of range for 16 bits, and "12x" parses as 12 but stops
    // before the end.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

constexpr std::string_view wrapper_open = "NodeId(";
constexpr std::string_view namespace_prefix = "ns=";

}  // namespace

dvk_common::Result<NodeId, NodeIdParseError> parse_node_id(std::string_view text) {
    if (text.starts_with(wrapper_open)) {
        if (text.size() == wrapper_open.size() || !text.ends_with(')')) {
            return dvk_common::unexpected(NodeIdParseError::MissingTrailingClosingBracket);
        }
        // Cuts the wrapper off both ends: "NodeId(ns=1;i=5)" has 16 characters, so 16 - 7 - 1 = 8
        // remain, "ns=1;i=5". "NodeId()" leaves an empty text, which ends as InvalidString at the
        // bottom.
        text = text.substr(wrapper_open.size(), text.size() - wrapper_open.size() - 1);
    }

    // Text without "ns=" is in namespace 0.
    std::uint16_t namespace_index = 0;
    if (text.starts_with(namespace_prefix)) {
        // The first semicolon ends the namespace; later ones belong to the identifier, so
        // "ns=2;s=a;b" names the string "a;b".
        const auto delimiter = text.find(';', namespace_prefix.size());
        if (delimiter == std::string_view::npos) {
            return dvk_common::unexpected(NodeIdParseError::NamespaceDelimiterNotFound);
        }
        const auto index = parse_unsigned<std::uint16_t>(
            text.substr(namespace_prefix.size(), delimiter - namespace_prefix.size()));
        if (!index) {
            return dvk_common::unexpected(NodeIdParseError::InvalidNamespaceIndex);
        }
        namespace_index = *index;
        // For "ns=12;i=7" the delimiter is at 5: the index was the two characters from 3, and
        // "i=7" is left.
        text.remove_prefix(delimiter + 1);
    }

    if (text.starts_with("i=")) {
        const auto number = parse_unsigned<std::uint32_t>(text.substr(2));
        if (!number) {
            return dvk_common::unexpected(NodeIdParseError::InvalidNumericNodeId);
        }
        return node_id_numeric(namespace_index, *number);
    }
    if (text.starts_with("s=")) {
        // The library prints an identifier that is not UTF-8 as a fixed
        // placeholder, so two such ids would print alike and neither would
        // read back.
        const std::string_view identifier = text.substr(2);
        if (dvk_common::find_utf8_defect(identifier)) {
            return dvk_common::unexpected(NodeIdParseError::InvalidString);
        }
        // A NUL is legal UTF-8, so node_id_string checks for it separately; its error is folded
        // into InvalidString.
        return node_id_string(namespace_index, identifier).transform_error([](const NulError&) {
            return NodeIdParseError::InvalidString;
        });
    }
    // The GUID and byte string forms ("g=", "b=") end here too, as does a bare identifier without
    // a prefix.
    return dvk_common::unexpected(NodeIdParseError::InvalidString);
}

dvk_common::Result<NodeId, NulError> node_id_string(std::uint16_t namespace_index,
                                                    std::string_view text) {
    if (auto checked = detail::check_no_nul(text); !checked) {
        return dvk_common::unexpected(std::move(checked).error());
    }
    NodeId id;
    UA_NodeId& lib = detail::raw(id);
    lib.namespaceIndex = namespace_index;
    lib.identifierType = UA_NODEIDTYPE_STRING;
    // The id gets its own copy, so the caller's text need not outlive it.
    lib.identifier.string = detail::lib_string_copy(text);
    return id;
}

NodeId node_id_numeric(std::uint16_t namespace_index, std::uint32_t number) noexcept {
    NodeId id;
    detail::raw(id) = UA_NODEID_NUMERIC(namespace_index, number);
    return id;
}

NodeId ns0_node_id(std::uint32_t number) noexcept {
    return node_id_numeric(0, number);
}

// The result leaves out namespace and type: numeric 5 and string "5" both give "5". Use to_string
// where ids must stay distinct.
std::optional<std::string> node_id_identifier_string(const NodeId& id) {
    const UA_NodeId& lib = detail::raw(id);
    switch (lib.identifierType) {
        case UA_NODEIDTYPE_NUMERIC:
            return std::to_string(lib.identifier.numeric);
        case UA_NODEIDTYPE_STRING:
            return std::string(detail::view_of(lib.identifier.string));
        case UA_NODEIDTYPE_GUID:
        case UA_NODEIDTYPE_BYTESTRING:
            break;
    }
    return std::nullopt;
}

std::uint16_t node_id_namespace(const NodeId& id) noexcept {
    return detail::raw(id).namespaceIndex;
}

std::string to_string(const NodeId& id) {
    UaString printed;
    // A failed print leaves the null string, shown as the empty text.
    (void)UA_NodeId_print(&detail::raw(id), &detail::raw(printed));
    return std::string(ua_string_as_str(printed));
}

std::string to_debug_string(const NodeId& id) {
    return "NodeId { inner: " + dvk_common::debug_quoted(to_string(id)) + " }";
}

std::ostream& operator<<(std::ostream& out, const NodeId& id) {
    return out << to_string(id);
}

}  // namespace opcua_binding
