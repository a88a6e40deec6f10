#pragma once

// The document tree: what a YAML text holds, with everything a typed reader
// needs to give exact messages (scalar style, tag, resolved type, position).
// Nodes are plain values: the parser builds them, and code can build them too
// (for the writer, or from other configuration sources), then without a mark.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dvk_yaml {

// Where a node starts in the text: 1-based line and column; line 0 means
// unknown (a node built in code).
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;

    [[nodiscard]] bool known() const noexcept { return line != 0; }
    friend bool operator==(const Mark&, const Mark&) = default;
};

enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// The type a scalar resolves to, by the YAML 1.2 core schema as the typed
// reading of this project applies it:
// - a plain scalar that is empty or ~, null, Null, NULL is Null; true, True,
//   TRUE, false, False, FALSE is Bool; decimal digits with an optional sign,
//   or 0x, 0o, 0b digits (optionally signed), is Int (digits with a leading
//   zero, such as 0123, stay a String); a decimal fraction or exponent, .inf,
//   -.inf, .nan (and their capitalised forms) is Float; anything else String;
// - a quoted or block scalar is a String;
// - the tags !!null, !!bool, !!int and !!float select that type when the text
//   fits it (else String); any other global tag gives String, and a local tag
//   (`!name`) leaves the resolution of a plain scalar as if untagged.
enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, String };

// The full tags that `!!null`, `!!bool`, `!!int`, `!!float` and `!!str` stand for.
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

struct Entry;

class Node {
  public:
    enum class Kind : std::uint8_t { Scalar, Sequence, Mapping };

    // A null scalar (text "null").
    Node();

    // A scalar with its text exactly as written; the type is resolved from
    // text, style and tag as described at ScalarType.
    static Node scalar(std::string text, ScalarStyle style = ScalarStyle::Plain,
                       std::string tag = {});
    static Node null();
    // A text: always resolves as String, whatever it holds ("123", "", "true").
    static Node string(std::string text);
    static Node boolean(bool value);
    template <std::integral T>
    requires(!std::same_as<T, bool>) static Node integer(T value) {
        return scalar(std::to_string(value));
    }
    // Finite values in the shortest form that reads back to the same double,
    // always with a fraction or exponent; infinities as .inf / -.inf, NaN as .nan.
    static Node floating(double value);
    static Node sequence(std::vector<Node> items = {});
    static Node mapping();
    static Node mapping(std::vector<Entry> entries);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool is_scalar() const noexcept { return kind_ == Kind::Scalar; }
    [[nodiscard]] bool is_sequence() const noexcept { return kind_ == Kind::Sequence; }
    [[nodiscard]] bool is_mapping() const noexcept { return kind_ == Kind::Mapping; }
    // A scalar that resolves as Null (whatever its text or style).
    [[nodiscard]] bool is_null() const noexcept;

    // Scalar text exactly as written (empty for collections).
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] ScalarStyle style() const noexcept { return style_; }
    // Resolved type of a scalar (String for collections, which have none).
    [[nodiscard]] ScalarType type() const noexcept { return type_; }
    // The tag as the parser expands it (`!!int` is kIntTag, `!x` stays `!x`);
    // empty when the node has none.
    [[nodiscard]] const std::string& tag() const noexcept { return tag_; }
    [[nodiscard]] Mark mark() const noexcept { return mark_; }

    // Elements of a sequence (empty for other kinds).
    [[nodiscard]] const std::vector<Node>& items() const noexcept { return items_; }
    // Entries of a mapping in document order, repeated keys kept (empty for
    // other kinds).
    [[nodiscard]] const std::vector<Entry>& entries() const noexcept;

    // The value of the first entry whose key is a scalar with this text, or null.
    [[nodiscard]] const Node* find(std::string_view key) const;

    // Building. push_back needs a sequence, append a mapping (else no effect).
    void push_back(Node item);
    void append(Node key, Node value);
    void append(std::string key, Node value);
    // Sets the tag; for a scalar the type is resolved again.
    void set_tag(std::string tag);
    void set_mark(Mark mark) noexcept { mark_ = mark; }

    // Same value: kind, tag, resolved type, text and children; style and mark
    // are not compared (plain abc equals "abc"; plain 5 does not equal "5").
    friend bool operator==(const Node& a, const Node& b);

    Node(const Node&);
    Node(Node&&) noexcept;
    Node& operator=(const Node&);
    Node& operator=(Node&&) noexcept;
    ~Node();

  private:
    explicit Node(Kind kind);  // an empty collection

    Kind kind_ = Kind::Scalar;
    ScalarStyle style_ = ScalarStyle::Plain;
    ScalarType type_ = ScalarType::Null;
    Mark mark_;
    std::string text_;
    std::string tag_;
    std::vector<Node> items_;
    std::vector<Entry> entries_;
};

struct Entry {
    Node key;
    Node value;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// Whether the node is a value that an optional field reads as absent: a plain
// scalar without a tag (or with !!null) that resolves as Null: empty, ~, null,
// Null, NULL. A quoted "null", or a value with a local tag, is never absent.
[[nodiscard]] bool is_none(const Node& node);

// The first node, in document order, that carries a local tag (one that begins
// with '!'), the node itself included; null when there is none.
[[nodiscard]] const Node* find_local_tag(const Node& node);

// Layered configuration: `overlay` merged over `base`. Two mappings are merged
// key by key at every depth (keys matched by their scalar text; a key new to
// `base` is appended); any other overlay value replaces the base value whole.
[[nodiscard]] Node merge(const Node& base, const Node& overlay);

}  // namespace dvk_yaml
