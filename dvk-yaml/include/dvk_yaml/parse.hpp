#pragma once

// Reading a YAML text into its document tree (libyaml's parser).

#include <string_view>

#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"

namespace dvk_yaml {

// The one document of `text` (UTF-8; UTF-16 with a byte-order mark is
// recognised by the parser too). Aliases are replaced by copies of their
// anchored nodes; every node keeps the position where it starts.
// Errors, in this order of checks:
// - a syntax error of the first document: the parser's message with its
//   positions, e.g. "did not find expected key at line 3 column 1, while
//   parsing a block mapping at line 1 column 1" (Kind::Syntax);
// - no document at all (empty text, only blanks and comments):
//   "EOF while parsing a value";
// - anything after the first document: "deserializing from YAML containing
//   more than one document is not supported";
// - a tree nested deeper than 128 levels (an alias counts with the depth of
//   the subtree it copies), or an alias inside its own anchor:
//   "recursion limit exceeded"; aliases expanding to far more nodes than the
//   text has (alias bombs): "repetition limit exceeded"; an alias without an
//   anchor: "unknown anchor" (each placed at the offending node).
[[nodiscard]] Result<Node> parse(std::string_view text);

}  // namespace dvk_yaml
