/*
 * Implements the document tree: a node is a scalar, a sequence or a mapping, and carries a tag and
 * a position. Factory functions build nodes, and scalars get their type by resolving text, style
 * and tag together, again whenever the tag changes. Mappings are ordered lists of entries that
 * permit duplicate keys. find_local_tag and merge walk the tree recursively, the first returning a
 * pointer into it and the second a new tree.
 */
#include "dvk_yaml/node.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "scalar.hpp"

namespace dvk_yaml {

Node::Node() : text_("null") {}

// Node and Entry contain each other, so copying, moving and destroying are defined here, where
// both types are complete.
Node::Node(const Node&) = default;
Node::Node(Node&&) noexcept = default;
Node& Node::operator=(const Node&) = default;
Node& Node::operator=(Node&&) noexcept = default;
Node::~Node() = default;

Node Node::scalar(std::string text, ScalarStyle style, std::string tag) {
    Node node;
    // Must run before text and tag are moved from below.
    node.type_ = detail::resolve(text, style, tag);
    node.style_ = style;
    node.text_ = std::move(text);
    node.tag_ = std::move(tag);
    return node;
}

Node Node::null() {
    return {};
}

Node Node::string(std::string text) {
    // Quoting keeps the type String, so the text true does not become a boolean.
    return scalar(std::move(text), ScalarStyle::DoubleQuoted);
}

Node Node::boolean(bool value) {
    return scalar(value ? "true" : "false");
}

Node Node::floating(double value) {
    if (std::isnan(value)) {
        return scalar(".nan");
    }
    if (std::isinf(value)) {
        return scalar(value > 0 ? ".inf" : "-.inf");
    }
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    // 1.0 is converted to 1, which would read back as an integer, so .0 is added; texts with a
    // point or exponent stay as they are.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return scalar(std::move(text));
}

Node::Node(Kind kind) : kind_(kind), type_(ScalarType::String) {}

Node Node::sequence(std::vector<Node> items) {
    Node node(Kind::Sequence);
    node.items_ = std::move(items);
    return node;
}

Node Node::mapping() {
    return mapping(std::vector<Entry>());
}

Node Node::mapping(std::vector<Entry> entries) {
    Node node(Kind::Mapping);
    node.entries_ = std::move(entries);
    return node;
}

bool Node::is_null() const noexcept {
    return is_scalar() && type_ == ScalarType::Null;
}

const std::vector<Entry>& Node::entries() const noexcept {
    return entries_;
}

const Node* Node::find(std::string_view key) const {
    for (const Entry& entry : entries_) {
        // Keys match by text whatever their type, so "1" finds an integer key as well as a quoted
        // one, and the first match wins.
        if (entry.key.is_scalar() && entry.key.text() == key) {
            return &entry.value;
        }
    }
    return nullptr;
}

void Node::push_back(Node item) {
    // On another kind of node the call does nothing and the item is dropped.
    if (is_sequence()) {
        items_.push_back(std::move(item));
    }
}

void Node::append(Node key, Node value) {
    if (is_mapping()) {
        entries_.push_back(Entry{std::move(key), std::move(value)});
    }
}

void Node::append(std::string key, Node value) {
    append(Node::string(std::move(key)), std::move(value));
}

void Node::set_tag(std::string tag) {
    tag_ = std::move(tag);
    if (is_scalar()) {
        type_ = detail::resolve(text_, style_, tag_);
    }
}

bool operator==(const Node& a, const Node& b) {
    // Style and position do not count, but the text does: 1.0 and 1.00 differ.
    return a.kind_ == b.kind_ && a.tag_ == b.tag_ && a.type_ == b.type_ && a.text_ == b.text_ &&
           a.items_ == b.items_ && a.entries_ == b.entries_;
}

bool is_none(const Node& node) {
    return node.is_null() && node.style() == ScalarStyle::Plain &&
           (node.tag().empty() || node.tag() == kNullTag);
}

const Node* find_local_tag(const Node& node) {
    if (node.tag().starts_with('!')) {
        return &node;
    }
    for (const Node& item : node.items()) {
        if (const Node* found = find_local_tag(item)) {
            return found;
        }
    }
    for (const Entry& entry : node.entries()) {
        for (const Node* part : {&entry.key, &entry.value}) {
            if (const Node* found = find_local_tag(*part)) {
                return found;
            }
        }
    }
    return nullptr;
}

// The overlay wins except where both sides are mappings, which combine key by key: {a: 1, b: {c:
// 2}} with {b: {d: 3}} gives {a: 1, b: {c: 2, d: 3}}. Sequences are replaced whole.
Node merge(const Node& base, const Node& overlay) {
    if (!base.is_mapping() || !overlay.is_mapping()) {
        return overlay;
    }
    std::vector<Entry> entries = base.entries();
    for (const Entry& addition : overlay.entries()) {
        auto same_key = [&](const Entry& entry) {
            // A collection as key never matches, so such an entry is appended.
            return entry.key.is_scalar() && addition.key.is_scalar() &&
                   entry.key.text() == addition.key.text();
        };
        auto found = std::find_if(entries.begin(), entries.end(), same_key);
        if (found != entries.end()) {
            found->value = merge(found->value, addition.value);
        } else {
            entries.push_back(addition);
        }
    }
    Node merged = Node::mapping(std::move(entries));
    merged.set_tag(base.tag());
    merged.set_mark(base.mark());
    return merged;
}

}  // namespace dvk_yaml
