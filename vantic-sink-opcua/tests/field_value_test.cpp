/*
 * Checks how text and number fields become OPC UA variants, reading the results back from the
 * underlying open62541 value through raw(). Splitting and formatting are tested on
 * parse_array_value directly. Errors and scalars go through field_value_to_variant, where a text
 * is split if an array config is passed and stays one scalar if the pointer is null. The helper
 * elements() turns a variant into plain strings, so that a whole array can be compared at once.
 */
#include "vantic_sink_opcua/field_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib_access.hpp"

namespace vantic_sink_opcua {
namespace {

using opcua_binding::detail::raw;
using vantic_core_job::FieldValue;

// The elements of a String or NodeId array as their texts (node ids in their
// display form), or "scalar" / "empty".
std::vector<std::string> elements(const opcua_binding::Variant& value) {
    const UA_Variant& lib = raw(value);
    std::vector<std::string> out;
    // An open62541 variant without a type holds nothing, so this comes before any use of the type
    // or data.
    if (lib.type == nullptr || lib.data == nullptr) {
        return {"empty"};
    }
    // The library uses length 0 for a scalar as well as for an empty array; only the data pointer
    // differs, being the sentinel for the array. An empty array passes on to the loop, which runs
    // zero times and gives {}.
    if (lib.arrayLength == 0 && lib.data != UA_EMPTY_ARRAY_SENTINEL) {
        return {"scalar"};
    }
    for (std::size_t i = 0; i < lib.arrayLength; ++i) {
        // Whatever is not a String is read as a NodeId, so an array of a third type must not be
        // passed in.
        if (lib.type == &UA_TYPES[UA_TYPES_STRING]) {
            // A UA_String is counted, not nul-terminated, so the length has to go along with the
            // pointer.
            const auto& text = static_cast<const UA_String*>(lib.data)[i];
            out.emplace_back(reinterpret_cast<const char*>(text.data), text.length);
        } else {
            opcua_binding::NodeId id;
            // A deep copy: a string identifier gets its own memory and is not shared with the
            // variant.
            UA_NodeId_copy(&static_cast<const UA_NodeId*>(lib.data)[i], &raw(id));
            out.push_back(to_string(id));
        }
    }
    return out;
}

// Fixes the separator to "|"; rows that need another one spell out the whole config.
ArrayFieldConfig array_of(std::string format, SupportedDataType type) {
    return {"sensors_", "|", std::move(format), type};
}

TEST(FieldValueTest, TextsSplitIntoArraysWithEmptyPiecesKept) {
    struct Row {
        ArrayFieldConfig array;
        std::string text;
        std::vector<std::string> expected;
    };
    const auto strings = array_of("${}", SupportedDataType::String);
    // Each separator adds one piece, so "a|" gives "a" and "", and "|" gives two empty pieces. The
    // empty text is the exception: no elements, not one empty element. The separator matches as a
    // whole, so ", " splits "a, b,c" once, into "a" and "b,c". A piece replaces each ${} of the
    // format, as in ns=1;s=a.a, and a format without ${} is repeated unchanged for each piece.
    const std::vector<Row> rows = {
        {strings, "a|b|c", {"a", "b", "c"}},
        {strings, "a||c", {"a", "", "c"}},
        {strings, "a|", {"a", ""}},
        {strings, "|", {"", ""}},
        {strings, "", {}},
        {{"p", ", ", "[${}]", SupportedDataType::String}, "a, b,c", {"[a]", "[b,c]"}},
        {{"p", "|", "fixed", SupportedDataType::String}, "a|b", {"fixed", "fixed"}},
        {array_of("ns=1;s=${}", SupportedDataType::NodeId), "x|y", {"ns=1;s=x", "ns=1;s=y"}},
        {array_of("ns=1;s=${}.${}", SupportedDataType::NodeId), "a", {"ns=1;s=a.a"}},
        {array_of("ns=1;i=${}", SupportedDataType::NodeId), "5|6", {"ns=1;i=5", "ns=1;i=6"}},
        {array_of("ns=1;i=${}", SupportedDataType::NodeId), "", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.array.format + " / " + row.text);
        const auto value = parse_array_value(row.array, row.text);
        // Stops the test on an error, since the value is dereferenced from here on.
        ASSERT_TRUE(value) << to_string(value.error());
        EXPECT_EQ(elements(*value), row.expected);
        // The element type must be right for the empty arrays too, where elements() has nothing to
        // show it by.
        const UA_DataType* type = row.array.data_type == SupportedDataType::NodeId
                                      ? &UA_TYPES[UA_TYPES_NODEID]
                                      : &UA_TYPES[UA_TYPES_STRING];
        EXPECT_EQ(raw(*value).type, type);
        // Rank 1 means one dimension, and it is expected of arrays with one element or none as
        // well.
        EXPECT_EQ(opcua_binding::variant_value_rank(*value), 1);
    }
}

TEST(FieldValueTest, FirstBadElementEndsTheConversion) {
    const auto ids = array_of("ns=1;i=${}", SupportedDataType::NodeId);
    const auto strings = array_of("${}", SupportedDataType::String);
    // The first piece gives the valid ns=1;i=5, the second ns=1;i=x, which is not a number. The
    // good element is not returned on its own.
    const auto bad_id = field_value_to_variant(FieldValue::string("5|x"), &ids);
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().kind(), OpcUaSinkError::Kind::ArrayFailure);
    EXPECT_EQ(to_string(bad_id.error()), "Failed to parse array field");
    EXPECT_EQ(bad_id.error().cause().text(), "Expected a NodeId");
    // The reason for the failure lies two layers down, and the cause text does not tell it: the
    // sink error holds an ArrayValueError, which holds the parse error.
    const auto* array_error = bad_id.error().inner().as<ArrayValueError>();
    ASSERT_NE(array_error, nullptr);
    EXPECT_EQ(array_error->kind(), ArrayValueError::Kind::InvalidNodeId);
    EXPECT_EQ(*array_error->inner().as<opcua_binding::NodeIdParseError>(),
              opcua_binding::NodeIdParseError::InvalidNumericNodeId);

    // The explicit length keeps the nul and the "c" behind it; without it the string would end at
    // "a|b" and convert without an error.
    const std::string with_nul("a|b\0c", 5);
    const auto bad_text = field_value_to_variant(FieldValue::string(with_nul), &strings);
    ASSERT_FALSE(bad_text);
    EXPECT_EQ(bad_text.error().kind(), OpcUaSinkError::Kind::ArrayFailure);
    EXPECT_EQ(bad_text.error().inner().as<ArrayValueError>()->kind(),
              ArrayValueError::Kind::IncompatibleString);

    // Without an array config the same text fails as an OpcUaFailure, so the kind tells which of
    // the two conversions refused it.
    const auto scalar = field_value_to_variant(FieldValue::string(with_nul), nullptr);
    ASSERT_FALSE(scalar);
    EXPECT_EQ(scalar.error().kind(), OpcUaSinkError::Kind::OpcUaFailure);
    EXPECT_EQ(scalar.error().inner().as<opcua_binding::Error>()->kind(),
              opcua_binding::Error::Kind::ParsingString);
}

TEST(FieldValueTest, NumbersAndTextsBecomeScalars) {
    // Passed along with the double and the signed integer to show that an array config does not
    // turn numbers into arrays.
    const auto array = array_of("${}", SupportedDataType::String);
    const auto as_double = field_value_to_variant(FieldValue::float_value(1.5), &array).value();
    EXPECT_EQ(raw(as_double).type, &UA_TYPES[UA_TYPES_DOUBLE]);
    EXPECT_EQ(*static_cast<const double*>(raw(as_double).data), 1.5);
    const auto as_int = field_value_to_variant(FieldValue::integer(-7), &array).value();
    EXPECT_EQ(raw(as_int).type, &UA_TYPES[UA_TYPES_INT64]);
    EXPECT_EQ(*static_cast<const std::int64_t*>(raw(as_int).data), -7);
    // The largest 64-bit value does not fit an Int64, so it would not survive a detour through the
    // signed type.
    const auto as_uint =
        field_value_to_variant(FieldValue::unsigned_integer(18446744073709551615U), nullptr)
            .value();
    EXPECT_EQ(raw(as_uint).type, &UA_TYPES[UA_TYPES_UINT64]);
    EXPECT_EQ(*static_cast<const std::uint64_t*>(raw(as_uint).data), 18446744073709551615U);
    const auto text = field_value_to_variant(FieldValue::string("a|b"), nullptr).value();
    EXPECT_EQ(raw(text).type, &UA_TYPES[UA_TYPES_STRING]);
    // For a scalar elements() gives only this marker, so the text itself is read from the library
    // value below.
    EXPECT_EQ(elements(text), std::vector<std::string>{"scalar"});
    const auto& lib_text = *static_cast<const UA_String*>(raw(text).data);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lib_text.data), lib_text.length), "a|b");
}

}  // namespace
}  // namespace vantic_sink_opcua
