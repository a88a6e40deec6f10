#pragma once

// Field values as OPC UA values: numbers and texts as scalars, the texts of
// array fields as one-dimensional String or NodeId arrays.

#include <string_view>
#include <variant>

#include "dvk_common/result.hpp"
#include "opcua_binding/variant.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_sink_opcua/config.hpp"
#include "vantic_sink_opcua/error.hpp"

namespace vantic_sink_opcua {

// Float as Double, Integer as Int64, UnsignedInteger as UInt64 (array
// settings ignored); String as a String scalar, or with array settings the
// array of parse_array_value. A text with a NUL character fails with
// OpcUaFailure (scalar) or ArrayFailure (array element).
[[nodiscard]] dvk_common::Result<opcua_binding::Variant, OpcUaSinkError> field_value_to_variant(
    const vantic_core_job::FieldValue& value, const ArrayFieldConfig* array);

// What a field's value is written as: for a field without array settings a
// scalar that views the value (it lives no longer than the value), otherwise
// the array of parse_array_value. Numbers and failures as field_value_to_variant.
using FieldWrite = std::variant<opcua_binding::Scalar, opcua_binding::Variant>;
[[nodiscard]] dvk_common::Result<FieldWrite, OpcUaSinkError> field_value_to_write(
    const vantic_core_job::FieldValue& value, const ArrayFieldConfig* array);

// The text split at every separator (no trimming, empty pieces kept; the
// empty text has no elements), every "${}" of the format replaced by the
// piece, each result a String, or a NodeId by parse_node_id.
[[nodiscard]] dvk_common::Result<opcua_binding::Variant, ArrayValueError> parse_array_value(
    const ArrayFieldConfig& array, std::string_view text);

}  // namespace vantic_sink_opcua
