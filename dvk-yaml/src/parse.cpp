/*
 * Parses one YAML document into a Node tree, drawing events from libyaml one at a time. parse owns
 * the event loop and enforces that the stream holds exactly one document, while TreeBuilder keeps
 * a stack of open collections and puts each finished node into the innermost one. Aliases are
 * resolved by copying the anchored subtree, so depth and the total of copied nodes are limited. A
 * failure ends the parse with an Error and no partial tree.
 */
#include "dvk_yaml/parse.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libyaml.hpp"

namespace dvk_yaml {
namespace {

using detail::Event;
using detail::optional_text;
using detail::Parser;

// Deeper nesting is refused, so that recursive readers and destructors of
// the tree stay within any thread's stack. The depth is that of the tree
// built: an alias adds the depth of the subtree it copies.
constexpr std::size_t kMaxDepth = 128;
// Nodes that aliases may add: this many per event read so far, plus a base,
// so that legitimate reuse passes and exponential alias bombs stop early.
constexpr std::size_t kAliasNodesPerEvent = 100;
// After 20 events, for example, aliases may have added up to 1000 + 100 * 20 = 3000 nodes.
constexpr std::size_t kAliasNodesBase = 1000;

// libyaml counts lines and columns from 0, Mark from 1.
Mark mark_of(const yaml_mark_t& mark) {
    return Mark{mark.line + 1, mark.column + 1};
}

// "line L column C" of a libyaml position, left out at the very start.
std::string position_suffix(const yaml_mark_t& mark) {
    return " at line " + std::to_string(mark.line + 1) + " column " +
           std::to_string(mark.column + 1);
}

bool at_start(const yaml_mark_t& mark) {
    return mark.line == 0 && mark.column == 0;
}

Error syntax_error(const yaml_parser_t& parser) {
    if (parser.problem == nullptr) {
        return Error::syntax(parser.error == YAML_MEMORY_ERROR ? "out of memory"
                                                               : "the YAML parser failed");
    }
    std::string text = parser.problem;
    if (!at_start(parser.problem_mark)) {
        text += position_suffix(parser.problem_mark);
    } else if (parser.problem_offset != 0) {
        // Errors found while decoding the input carry a byte offset instead of a position.
        text += " at position " + std::to_string(parser.problem_offset);
    }
    if (parser.context != nullptr) {
        text += ", ";
        text += parser.context;
        const bool same_place = parser.context_mark.line == parser.problem_mark.line &&
                                parser.context_mark.column == parser.problem_mark.column;
        // The context's position is added only when it tells something new, not when it repeats
        // the problem's.
        if (!at_start(parser.context_mark) && !same_place) {
            text += position_suffix(parser.context_mark);
        }
    }
    return Error::syntax(std::move(text));
}

ScalarStyle style_of(yaml_scalar_style_t style) {
    switch (style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            return ScalarStyle::SingleQuoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            return ScalarStyle::DoubleQuoted;
        case YAML_LITERAL_SCALAR_STYLE:
            return ScalarStyle::Literal;
        case YAML_FOLDED_SCALAR_STYLE:
            return ScalarStyle::Folded;
        default:
            return ScalarStyle::Plain;
    }
}

std::size_t count_nodes(const Node& node) {
    // The node itself counts, so {a: 1} gives 3: the mapping, its key and its value.
    std::size_t count = 1;
    for (const Node& item : node.items()) {
        count += count_nodes(item);
    }
    for (const Entry& entry : node.entries()) {
        count += count_nodes(entry.key) + count_nodes(entry.value);
    }
    return count;
}

// Builds the tree of one document from its events.
class TreeBuilder {
  public:
    Result<void> add(const yaml_event_t& event) {
        // Counted before the event is handled, so an alias raises its own allowance by one event's
        // worth.
        ++events_;
        const Mark mark = mark_of(event.start_mark);
        switch (event.type) {
            case YAML_SCALAR_EVENT: {
                const auto& scalar = event.data.scalar;
                Node node = Node::scalar(detail::text_of(scalar.value, scalar.length),
                                         style_of(scalar.style), optional_text(scalar.tag));
                node.set_mark(mark);
                // The anchor takes a copy, so this must come before place, which moves the node
                // away.
                define(optional_text(scalar.anchor), node, 1);
                place(std::move(node), 0);
                return {};
            }
            case YAML_SEQUENCE_START_EVENT:
                return open(Node::sequence(), optional_text(event.data.sequence_start.tag),
                            optional_text(event.data.sequence_start.anchor), mark);
            case YAML_MAPPING_START_EVENT:
                return open(Node::mapping(), optional_text(event.data.mapping_start.tag),
                            optional_text(event.data.mapping_start.anchor), mark);
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                close();
                return {};
            case YAML_ALIAS_EVENT:
                return alias(optional_text(event.data.alias.anchor), mark);
            // The stream start builds nothing, though it counts as an event.
            default:
                return {};
        }
    }

    // The document's root, once its events are all added.
    std::optional<Node> take_root() { return std::exchange(root_, std::nullopt); }

  private:
    struct Frame {
        Node node;
        std::string anchor;
        std::uint64_t generation = 0;
        // A mapping's key that still waits for its value; stays empty for sequences.
        std::optional<Node> key;
        // Levels of collections below this one, as far as placed.
        std::size_t depth_below = 0;
    };
    // The latest node defined under an anchor name; none while that node is
    // still open (an alias to it then stands inside it).
    struct Anchored {
        std::uint64_t generation = 0;
        std::optional<Node> node;
        std::size_t nodes = 0;
        // Levels of collections in the node, itself included (0 for a scalar).
        std::size_t depth = 0;
    };

    Result<void> open(Node node, std::string tag, std::string anchor, Mark mark) {
        // The stack holds the open ancestors, so the 129th nested collection is refused.
        if (stack_.size() >= kMaxDepth) {
            return dvk_common::unexpected(Error::recursion_limit().at(mark));
        }
        if (!tag.empty()) {
            node.set_tag(std::move(tag));
        }
        node.set_mark(mark);
        std::uint64_t generation = 0;
        if (!anchor.empty()) {
            generation = ++generations_;
            // Registered without a node right away: an alias inside the collection is then
            // recognised as a self-reference, and an earlier node of that name is no longer
            // reachable.
            anchors_[anchor] = Anchored{generation, std::nullopt, 0, 0};
        }
        stack_.push_back(Frame{std::move(node), std::move(anchor), generation, std::nullopt, 0});
        return {};
    }

    void close() {
        Frame frame = std::move(stack_.back());
        // The frame must be off the stack before place runs, as place adds to the top frame and
        // that has to be the parent.
        stack_.pop_back();
        // An empty collection, or one of scalars alone, has depth 1.
        const std::size_t depth = frame.depth_below + 1;
        if (!frame.anchor.empty()) {
            auto found = anchors_.find(frame.anchor);
            // The name may have been redefined inside this collection. In &a [&a 1] the outer node
            // has generation 1 and the inner 2, so closing the outer one leaves the later
            // definition in place.
            if (found != anchors_.end() && found->second.generation == frame.generation) {
                found->second.node = frame.node;
                found->second.nodes = count_nodes(frame.node);
                found->second.depth = depth;
            }
        }
        place(std::move(frame.node), depth);
    }

    void define(const std::string& anchor, const Node& node, std::size_t nodes) {
        if (!anchor.empty()) {
            anchors_[anchor] = Anchored{++generations_, node, nodes, 0};
        }
    }

    Result<void> alias(const std::string& anchor, Mark mark) {
        auto found = anchors_.find(anchor);
        if (found == anchors_.end()) {
            return dvk_common::unexpected(Error::unknown_anchor().at(mark));
        }
        // An absent node means the alias stands inside its own anchor, which is reported like
        // excess depth. With 100 open collections a subtree of depth 28 still fits, and one of 29
        // does not.
        if (!found->second.node || stack_.size() + found->second.depth > kMaxDepth) {
            return dvk_common::unexpected(Error::recursion_limit().at(mark));
        }
        // The total runs over the whole document and is checked before the copy is made, so a
        // refused alias costs no memory for its nodes.
        alias_nodes_ += found->second.nodes;
        if (alias_nodes_ > kAliasNodesBase + kAliasNodesPerEvent * events_) {
            return dvk_common::unexpected(Error::repetition_limit().at(mark));
        }
        // The copy keeps the mark of the anchored node, not that of the alias.
        place(*found->second.node, found->second.depth);
        return {};
    }

    // `depth`: the levels of collections in the node, itself included.
    void place(Node node, std::size_t depth) {
        if (stack_.empty()) {
            root_ = std::move(node);
            return;
        }
        Frame& top = stack_.back();
        // Depth travels up one level at a time: close adds 1 to this maximum and passes it on to
        // the parent.
        top.depth_below = std::max(top.depth_below, depth);
        if (top.node.is_sequence()) {
            top.node.push_back(std::move(node));
        } else if (!top.key) {
            top.key = std::move(node);
        } else {
            // Emptying key makes the next node placed here a key again.
            top.node.append(*std::exchange(top.key, std::nullopt), std::move(node));
        }
    }

    std::vector<Frame> stack_;
    std::map<std::string, Anchored, std::less<>> anchors_;
    std::optional<Node> root_;
    std::uint64_t generations_ = 0;
    std::size_t events_ = 0;
    std::size_t alias_nodes_ = 0;
};

}  // namespace

Result<Node> parse(std::string_view text) {
    Parser parser;
    if (!parser.ready()) {
        return dvk_common::unexpected(Error::syntax("out of memory"));
    }
    // libyaml reads from the caller's bytes without copying them first, so text must stay valid
    // until the loop ends.
    yaml_parser_set_input_string(parser.get(), detail::bytes(text), text.size());
    TreeBuilder builder;
    std::optional<Node> root;
    for (;;) {
        // A fresh event each round, so its destructor frees libyaml's data before the next one is
        // read.
        Event event;
        if (!event.filled(yaml_parser_parse(parser.get(), event.fill()))) {
            // Whatever follows a complete document counts as a further one.
            return dvk_common::unexpected(root ? Error::more_than_one_document()
                                               : syntax_error(parser.state()));
        }
        switch (event.get().type) {
            case YAML_STREAM_END_EVENT:
                // Holds for input without a document, such as an empty text or comments alone.
                if (!root) {
                    return dvk_common::unexpected(Error::end_of_stream());
                }
                return std::move(*root);
            case YAML_DOCUMENT_START_EVENT:
                if (root) {
                    return dvk_common::unexpected(Error::more_than_one_document());
                }
                break;
            case YAML_DOCUMENT_END_EVENT:
                // The root is held back until the stream ends, as only then is it certain that no
                // second document follows.
                root = builder.take_root();
                break;
            default:
                if (auto added = builder.add(event.get()); !added) {
                    return dvk_common::unexpected(std::move(added).error());
                }
        }
    }
}

}  // namespace dvk_yaml
