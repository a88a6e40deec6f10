#pragma once

// The binding's owned library value (`Variant`): scalars of Double, Int64,
// UInt64, Boolean, DateTime and String, and one-dimensional String and
// NodeId arrays. Beside it a `Scalar`, which views a value the caller keeps.

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "dvk_common/result.hpp"
#include "opcua_binding/date_time.hpp"
#include "opcua_binding/detail/lib_value.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/strings.hpp"

namespace opcua_binding {

namespace detail {
struct Access;
}

// A library variant. Default: empty (no type, no data).
class Variant {
  public:
    Variant() = default;

  private:
    friend struct detail::Access;
    detail::LibValue<detail::VariantTag> value_;
};

// Scalars; each copies its value into the library. Should the library run out
// of memory, the Variant is empty.
[[nodiscard]] Variant variant_from_double(double value) noexcept;
[[nodiscard]] Variant variant_from_int64(std::int64_t value) noexcept;
[[nodiscard]] Variant variant_from_uint64(std::uint64_t value) noexcept;
[[nodiscard]] Variant variant_from_bool(bool value) noexcept;
[[nodiscard]] Variant variant_from_date_time(DateTime value) noexcept;
[[nodiscard]] Variant variant_from_ua_string(UaString value) noexcept;
// The condition fields' kinds: a localized text (copied) and a UInt16 scalar.
[[nodiscard]] Variant variant_from_localized_text(const LocalizedText& value) noexcept;
[[nodiscard]] Variant variant_from_uint16(std::uint16_t value) noexcept;

// A one-dimensional String array; an empty list gives an array of length 0
// (not an empty Variant).
[[nodiscard]] Variant variant_from_ua_strings(const std::vector<UaString>& values);
// The same for node ids.
[[nodiscard]] Variant variant_from_node_ids(const std::vector<NodeId>& values);

// A text with no NUL character in it, viewed where it lies: the bytes stay
// the caller's and must outlive every use of the view.
class CheckedText {
  public:
    [[nodiscard]] std::string_view text() const noexcept { return text_; }

  private:
    friend dvk_common::Result<CheckedText, NulError> check_text(std::string_view text);
    explicit CheckedText(std::string_view text) noexcept : text_(text) {}
    std::string_view text_;
};

// The text as it is, or the NUL error of `ua_string_from_str`.
[[nodiscard]] dvk_common::Result<CheckedText, NulError> check_text(std::string_view text);

// One scalar value that the caller keeps: Double, Int64, UInt64 or String (an
// empty text is the null string, as `ua_string_from_str` makes it). A write
// takes it without a library value made first, as the library copies what it
// keeps.
using Scalar = std::variant<double, std::int64_t, std::uint64_t, CheckedText>;

// An owned copy of the scalar, the same value the `variant_from_...` give.
[[nodiscard]] Variant variant_from_scalar(const Scalar& value) noexcept;

// -1 for a scalar and for an empty Variant, 1 for an array.
[[nodiscard]] int variant_value_rank(const Variant& value) noexcept;

// Success for an array; `NotAnArray` for a scalar, `EmptyData` without type or data.
[[nodiscard]] dvk_common::Result<void, VariantError> variant_check_array(const Variant& value);

// Take the one scalar of the wanted type out of a Variant, which is released:
// `EmptyData`, `TypeMismatch` (with the library's name of the wanted type) or
// `NotAScalar` otherwise.
[[nodiscard]] dvk_common::Result<NodeId, VariantError> variant_to_node_id(Variant value);
[[nodiscard]] dvk_common::Result<LocalizedText, VariantError> variant_to_localized_text(
    Variant value);
[[nodiscard]] dvk_common::Result<bool, VariantError> variant_to_bool(Variant value);

// The same checks for a DateTime (or a UtcTime), without taking the Variant.
[[nodiscard]] dvk_common::Result<DateTime, VariantError> variant_to_date_time(const Variant& value);

}  // namespace opcua_binding
