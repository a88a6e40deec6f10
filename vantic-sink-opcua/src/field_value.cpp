/*
 * Turns a received field value into what is written to an OPC UA node. The first three
 * alternatives of a value become scalars directly; text is either checked and written as a scalar
 * or, if an array configuration is given, split at the separator, put into the format piece by
 * piece and parsed into an array. field_value_to_variant runs the same path and brings both
 * outcomes into one variant type. One bad element fails the whole value, so a partial array does
 * not get out.
 */
#include "vantic_sink_opcua/field_value.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vantic_sink_opcua {
namespace {

constexpr std::string_view kPlaceholder = "${}";

// `format` with every placeholder replaced by `piece`, into `out`.
void fill_format(std::string_view format, std::string_view piece, std::string& out) {
    out.clear();
    std::size_t from = 0;
    // With the format "ns=2;s=${}" and the piece "abc", the placeholder is found at 7; the seven
    // characters before it and the piece are appended, and the rest from 10 on is empty, which
    // gives "ns=2;s=abc".
    for (auto at = format.find(kPlaceholder); at != std::string_view::npos;
         at = format.find(kPlaceholder, from)) {
        out.append(format.substr(from, at - from));
        out.append(piece);
        // The search continues in the format and not in the output, so a "${}" inside the piece
        // stays as plain text.
        from = at + kPlaceholder.size();
    }
    // A format without a placeholder arrives here whole, so each element then has the same fixed
    // text.
    out.append(format.substr(from));
}

// Calls `element(text)` for the formatted text of every piece, in order,
// until one fails.
template <class Element>
dvk_common::Result<void, ArrayValueError> for_each_element(const ArrayFieldConfig& array,
                                                           std::string_view text, Element element) {
    // Empty text means an array without elements, not an array with one empty element.
    if (text.empty()) {
        return {};
    }
    std::string formatted;
    std::size_t from = 0;
    // Empty pieces are kept, also at the end: with the separator ",", the text "a,,b" gives "a",
    // "" and "b", and "a," gives "a" and "".
    for (;;) {
        // An empty separator never splits: the whole text is one piece.
        const auto at =
            array.separator.empty() ? std::string_view::npos : text.find(array.separator, from);
        const std::string_view piece =
            text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
        fill_format(array.format, piece, formatted);
        // The callback gets a buffer that is overwritten for the next piece, so it must copy or
        // convert what it wants to keep.
        if (auto added = element(formatted); !added) {
            return added;
        }
        if (at == std::string_view::npos) {
            return {};
        }
        from = at + array.separator.size();
    }
}

opcua_binding::StringError null_in_string(opcua_binding::NulError error) {
    return opcua_binding::StringError::null_in_string(std::move(error));
}

}  // namespace

dvk_common::Result<opcua_binding::Variant, ArrayValueError> parse_array_value(
    const ArrayFieldConfig& array, std::string_view text) {
    if (array.data_type == SupportedDataType::NodeId) {
        std::vector<opcua_binding::NodeId> ids;
        auto filled = for_each_element(
            array, text,
            [&ids](const std::string& element) -> dvk_common::Result<void, ArrayValueError> {
                auto id = opcua_binding::parse_node_id(element);
                if (!id) {
                    // Returning the error ends the loop in for_each_element; the ids gathered so
                    // far are dropped with the vector.
                    return dvk_common::unexpected(ArrayValueError::invalid_node_id(id.error()));
                }
                ids.push_back(std::move(*id));
                return {};
            });
        if (!filled) {
            return dvk_common::unexpected(std::move(filled).error());
        }
        return opcua_binding::variant_from_node_ids(ids);
    }
    std::vector<opcua_binding::UaString> strings;
    auto filled = for_each_element(
        array, text,
        [&strings](const std::string& element) -> dvk_common::Result<void, ArrayValueError> {
            // Fails when the element contains a null character, which is then reported as an
            // incompatible string.
            auto string = opcua_binding::ua_string_from_str(element);
            if (!string) {
                return dvk_common::unexpected(ArrayValueError::incompatible_string(
                    null_in_string(std::move(string).error())));
            }
            strings.push_back(std::move(*string));
            return {};
        });
    if (!filled) {
        return dvk_common::unexpected(std::move(filled).error());
    }
    return opcua_binding::variant_from_ua_strings(strings);
}

dvk_common::Result<FieldWrite, OpcUaSinkError> field_value_to_write(
    const vantic_core_job::FieldValue& value, const ArrayFieldConfig* array) {
    // The alternatives are told apart by position, so reordering them in FieldValue changes what
    // happens here. The array configuration has no effect on the first three.
    switch (value.value.index()) {
        case 0:
            return opcua_binding::Scalar(std::get<0>(value.value));
        case 1:
            return opcua_binding::Scalar(std::get<1>(value.value));
        case 2:
            return opcua_binding::Scalar(std::get<2>(value.value));
        default:
            break;
    }
    // If the value does not hold the text alternative at this point, std::get throws
    // std::bad_variant_access.
    const std::string& text = std::get<3>(value.value);
    if (array != nullptr) {
        return parse_array_value(*array, text)
            .transform([](opcua_binding::Variant parsed) { return FieldWrite(std::move(parsed)); })
            .transform_error(OpcUaSinkError::array_failure);
    }
    // Plain text is checked for null characters too, but the failure is reported as an OPC UA
    // failure, while the array path above reports an array failure.
    auto checked = opcua_binding::check_text(text);
    if (!checked) {
        return dvk_common::unexpected(OpcUaSinkError::opcua_failure(
            opcua_binding::Error::parsing_string(null_in_string(std::move(checked).error()))));
    }
    return opcua_binding::Scalar(*checked);
}

dvk_common::Result<opcua_binding::Variant, OpcUaSinkError> field_value_to_variant(
    const vantic_core_job::FieldValue& value, const ArrayFieldConfig* array) {
    return field_value_to_write(value, array).transform([](FieldWrite write) {
        if (auto* scalar = std::get_if<opcua_binding::Scalar>(&write)) {
            return opcua_binding::variant_from_scalar(*scalar);
        }
        return std::get<opcua_binding::Variant>(std::move(write));
    });
}

}  // namespace vantic_sink_opcua
