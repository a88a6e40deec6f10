#pragma once

// Errors that name the kind of a wrong value but never the value itself, for
// configurations whose values must not reach a log: a secret, or a mistyped
// value that may be one (a key pasted into the wrong field).

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "dvk_common/result.hpp"
#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"

namespace dvk_yaml {

// An invalid-type or invalid-value error about `node` with the value replaced
// by its kind ("invalid value: string, expected u16"); path and position are
// kept. Other errors are returned as they are.
inline Error without_value(Error error, const Node& node) {
    const bool type = error.kind() == Error::Kind::InvalidType;
    if (!type && error.kind() != Error::Kind::InvalidValue) {
        return error;
    }
    const std::string prefix =
        std::string(type ? "invalid type: " : "invalid value: ") + describe(node) + ", expected ";
    if (error.message().rfind(prefix, 0) != 0) {
        return error;
    }
    const std::string expected = error.message().substr(prefix.size());
    const std::string kind = describe_kind(node);
    Error bare = type ? Error::invalid_type(kind, expected) : Error::invalid_value(kind, expected);
    bare = std::move(bare).at(error.mark());
    if (!error.path().empty()) {
        // The path is already joined; it goes in front as one piece.
        bare = std::move(bare).in_field(error.path());
    }
    return bare;
}

// `read` whose errors about the value it was given name only the value's kind.
template <class Reader>
auto kind_only(Reader read) {
    return [read = std::move(read)](const Node& node) {
        auto value = std::invoke(read, node);
        if (!value) {
            using R = decltype(value);
            return R(dvk_common::unexpected(without_value(std::move(value).error(), node)));
        }
        return value;
    };
}

}  // namespace dvk_yaml
