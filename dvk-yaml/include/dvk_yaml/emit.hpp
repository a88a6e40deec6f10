#pragma once

// Writing a document tree as YAML text (libyaml's emitter).

#include <string>

#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"

namespace dvk_yaml {

// One document in block style ("key: value" lines, "- item" lines, [] and {}
// for empty collections), UTF-8, ending with a line feed, without document
// markers. Tags are written ("!const text"). Scalars:
// - a text (ScalarType::String) is written so that it reads back as the same
//   text: quoted when plain it would read as something else (null, a boolean,
//   a number, digits with a leading zero, an empty text) or holds YAML syntax
//   (leading or trailing blanks, ": ", " #", a leading indicator such as % or
//   *, control characters); as a literal block when it holds line breaks;
// - null, booleans and numbers are written plain, as their text (an empty
//   null as null).
// Fails with a Custom error when the emitter refuses the tree (texts that are
// not valid UTF-8, for example).
[[nodiscard]] Result<std::string> emit(const Node& node);

}  // namespace dvk_yaml
