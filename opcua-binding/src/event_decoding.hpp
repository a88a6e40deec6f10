#pragma once

// The decoding of the fields of an event notification, in the order of the
// fields of `EventResult`.

#include <array>
#include <concepts>
#include <type_traits>
#include <vector>

#include "opcua_binding/event.hpp"
#include "opcua_binding/variant.hpp"

namespace opcua_binding::detail {

inline constexpr std::size_t event_field_count = 5;

// The browse names of the fields, in their order.
template <class Fields>
requires std::same_as<std::remove_const_t<Fields>, EventResult>
[[nodiscard]] auto event_field_names(Fields& fields) noexcept {
    return std::array{&fields.active.name, &fields.acknowledged.name, &fields.message.name,
                      &fields.comment.name, &fields.time.name};
}

// Fewer than five values: `InvalidEventFields` (more are ignored). An English
// locale is required of the two states (`UnsupportedLocale` else, at once); a
// state whose text begins with neither of its words, or a value of another
// type in one of the first four fields, is missing, which gives
// `InvalidEventFields` once the time has decoded; a time that does not decode
// gives its `VariantConversion`.
[[nodiscard]] EventItem decode_event_fields(std::vector<Variant> values);

}  // namespace opcua_binding::detail
