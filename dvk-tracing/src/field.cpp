/*
 * Turns a field value into text by visiting the alternative it holds: texts come back unquoted, so
 * callers that need quotes add them, and numbers go through fmt.
 */
#include "dvk_tracing/field.hpp"

#include <fmt/format.h>

namespace dvk_tracing {

std::string to_string(const Value& value) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
                return v;
            } else if constexpr (std::is_same_v<V, bool>) {
                return v ? "true" : "false";
            } else {
                return fmt::format("{}", v);
            }
        },
        value);
}

}  // namespace dvk_tracing
