/*
 * Tests how Variants are built from C++ values and read back with a type check. The first tests
 * build scalars and arrays and look at the library struct through raw(), including the difference
 * between an empty array and an empty Variant. The last test runs the typed reads over a table in
 * which each row makes a fresh Variant, reads it and compares either the value as text or the
 * error. Small helpers fill Variants through the library's own copy functions where the binding's
 * constructors are not what is under test.
 */
#include "opcua_binding/variant.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib_access.hpp"

namespace opcua_binding {
namespace {

using detail::raw;

// Returns a shallow copy of the stored value. For a type with pointers, such as UA_String, the
// bytes still belong to the Variant, which must outlive the result. T has to be the C type that
// belongs to the given type entry, since the cast does not check it.
template <class T>
T scalar_of(const Variant& value, const UA_DataType& type) {
    const UA_Variant& lib = raw(value);
    EXPECT_EQ(lib.type, &type);
    EXPECT_TRUE(UA_Variant_isScalar(&lib));
    return *static_cast<const T*>(lib.data);
}

// The library makes a deep copy, so callers may pass the address of a local that is gone once they
// return.
Variant scalar(const void* value, const UA_DataType& type) {
    Variant out;
    EXPECT_EQ(UA_Variant_setScalarCopy(&raw(out), value, &type), UA_STATUSCODE_GOOD);
    return out;
}

// The elements have the type variant_to_bool wants, so a read can only fail on the array shape.
Variant bool_array() {
    const UA_Boolean values[] = {true, false};
    Variant out;
    EXPECT_EQ(UA_Variant_setArrayCopy(&raw(out), values, 2, &UA_TYPES[UA_TYPES_BOOLEAN]),
              UA_STATUSCODE_GOOD);
    return out;
}

std::vector<UaString> strings(std::initializer_list<std::string_view> texts) {
    std::vector<UaString> out;
    for (const auto text : texts) {
        out.push_back(ua_string_from_str(text).value());
    }
    return out;
}

TEST(VariantTest, ScalarConstructorsHoldTheirValue) {
    EXPECT_EQ(scalar_of<UA_Double>(variant_from_double(-2.5), UA_TYPES[UA_TYPES_DOUBLE]), -2.5);
    // The extreme values would not survive a narrower type or a detour through double: INT64_MIN
    // needs the sign bit and UINT64_MAX all 64 bits.
    EXPECT_EQ(scalar_of<UA_Int64>(variant_from_int64(INT64_MIN), UA_TYPES[UA_TYPES_INT64]),
              INT64_MIN);
    EXPECT_EQ(scalar_of<UA_UInt64>(variant_from_uint64(UINT64_MAX), UA_TYPES[UA_TYPES_UINT64]),
              UINT64_MAX);
    EXPECT_EQ(scalar_of<UA_Boolean>(variant_from_bool(true), UA_TYPES[UA_TYPES_BOOLEAN]), true);
    EXPECT_EQ(scalar_of<UA_DateTime>(variant_from_date_time(DateTime{133500000000000000}),
                                     UA_TYPES[UA_TYPES_DATETIME]),
              133500000000000000);
    // Kept in a named variable because the UA_String read from it points into its memory. A
    // temporary would be destroyed before the bytes are compared.
    const Variant text = variant_from_ua_string(ua_string_from_str("Connected").value());
    const UA_String lib = scalar_of<UA_String>(text, UA_TYPES[UA_TYPES_STRING]);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(lib.data), lib.length), "Connected");
    // Rank -1 stands for a scalar, 1 for an array of one dimension.
    EXPECT_EQ(variant_value_rank(text), -1);
    EXPECT_EQ(variant_check_array(text).error().kind(), VariantError::Kind::NotAnArray);
}

TEST(VariantTest, StringListsBecomeOneDimensionalArrays) {
    const Variant two = variant_from_ua_strings(strings({"a", "b"}));
    const UA_Variant& lib = raw(two);
    EXPECT_EQ(lib.type, &UA_TYPES[UA_TYPES_STRING]);
    // Asserted, not just expected, because items[1] is read below.
    ASSERT_EQ(lib.arrayLength, 2U);
    const auto* items = static_cast<const UA_String*>(lib.data);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(items[1].data), items[1].length), "b");
    EXPECT_EQ(variant_value_rank(two), 1);
    EXPECT_TRUE(variant_check_array(two));

    // An empty list is an array of length 0, not an empty Variant.
    const Variant none = variant_from_ua_strings({});
    EXPECT_EQ(raw(none).type, &UA_TYPES[UA_TYPES_STRING]);
    EXPECT_EQ(raw(none).arrayLength, 0U);
    // The sentinel is a non-null marker without elements. With length 0, it is what tells the
    // library an empty array from a scalar, whose data points at a real value, and from an empty
    // Variant, whose data is null.
    EXPECT_EQ(raw(none).data, UA_EMPTY_ARRAY_SENTINEL);
    EXPECT_EQ(variant_value_rank(none), 1);
    EXPECT_TRUE(variant_check_array(none));

    const Variant empty;
    // An empty Variant reports the same rank as a scalar, so the rank alone cannot tell them
    // apart. variant_check_array does, with EmptyData here and NotAnArray for the scalar above.
    EXPECT_EQ(variant_value_rank(empty), -1);
    EXPECT_EQ(variant_check_array(empty).error().kind(), VariantError::Kind::EmptyData);
}

TEST(VariantTest, NodeIdListsBecomeOneDimensionalArraysOfCopies) {
    std::vector<NodeId> ids = {node_id_string(1, "x").value(), ns0_node_id(85)};
    const Variant two = variant_from_node_ids(ids);
    ids.clear();  // the array holds its own copies
    const UA_Variant& lib = raw(two);
    EXPECT_EQ(lib.type, &UA_TYPES[UA_TYPES_NODEID]);
    ASSERT_EQ(lib.arrayLength, 2U);
    const auto* items = static_cast<const UA_NodeId*>(lib.data);
    // Node ids are compared by value, since the copied string identifier lies at another address
    // than that of the fresh id.
    EXPECT_TRUE(UA_NodeId_equal(&items[0], &raw(node_id_string(1, "x").value())));
    EXPECT_TRUE(UA_NodeId_equal(&items[1], &raw(ns0_node_id(85))));
    EXPECT_EQ(variant_value_rank(two), 1);

    const Variant none = variant_from_node_ids({});
    EXPECT_EQ(raw(none).type, &UA_TYPES[UA_TYPES_NODEID]);
    EXPECT_EQ(raw(none).data, UA_EMPTY_ARRAY_SENTINEL);
    EXPECT_TRUE(variant_check_array(none));
}

// What a typed read of a Variant gives: the value as text, or the error.
struct ReadRow {
    std::string name;
    std::function<Variant()> make;
    // Takes the Variant by value, so a reader may move from it.
    std::function<dvk_common::Result<std::string, VariantError>(Variant)> read;
    // A row sets either this or the error; the loop takes a missing value to mean that the read
    // must fail.
    std::optional<std::string> value;
    std::optional<VariantError::Kind> error;
    std::string expected_type;  // for TypeMismatch
};

// The order shows where two checks could fail. An empty string array read as a localized text has
// both the wrong type and the wrong shape, and gives TypeMismatch. NotAScalar appears only once
// the type fits, as with the bool array.
TEST(VariantTest, TypedReadsCheckEmptinessTypeAndRankInThisOrder) {
    // The adapters turn each typed result into text, so that rows of different types fit one
    // table. An error passes through transform unchanged.
    const auto as_bool = [](Variant v) {
        return variant_to_bool(std::move(v)).transform([](bool b) {
            return std::string(b ? "true" : "false");
        });
    };
    const auto as_node_id = [](Variant v) {
        return variant_to_node_id(std::move(v)).transform([](const NodeId& id) {
            return to_string(id);
        });
    };
    const auto as_text = [](Variant v) {
        return variant_to_localized_text(std::move(v)).transform([](const LocalizedText& t) {
            // Joins locale and text with a bar, so one comparison covers both: "en-US|Active".
            return std::string(localized_text_locale(t)) + "|" + std::string(ua_string_as_str(t));
        });
    };
    const auto as_date_time = [](Variant v) {
        return variant_to_date_time(v).transform(
            [](DateTime t) { return std::to_string(t.ticks); });
    };
    const auto node_id = [] {
        const NodeId id = node_id_string(1, "Errors").value();
        return scalar(&raw(id), UA_TYPES[UA_TYPES_NODEID]);
    };
    const auto text = [] {
        const LocalizedText t = localized_text_new("Active").value();
        return scalar(&raw(t), UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
    };
    const auto stored_byte_two = [] {
        // Starts from a valid false and overwrites its single byte with 2, a value the bool
        // constructor does not produce. The read must still give true.
        Variant v = variant_from_bool(false);
        std::memset(raw(v).data, 2, 1);
        return v;
    };
    using enum VariantError::Kind;
    const ReadRow rows[] = {
        {"bool", [] { return variant_from_bool(true); }, as_bool, "true", {}, ""},
        {"any non-zero byte is true", stored_byte_two, as_bool, "true", {}, ""},
        {"empty bool", [] { return Variant(); }, as_bool, {}, EmptyData, ""},
        {"double for bool",
         [] { return variant_from_double(1.0); },
         as_bool,
         {},
         TypeMismatch,
         "Boolean"},
        {"bool array", bool_array, as_bool, {}, NotAScalar, ""},
        {"node id", node_id, as_node_id, "ns=1;s=Errors", {}, ""},
        {"string for node id",
         [] { return variant_from_ua_string(UaString()); },
         as_node_id,
         {},
         TypeMismatch,
         "NodeId"},
        {"localized text", text, as_text, "en-US|Active", {}, ""},
        {"string array for localized text",
         [] { return variant_from_ua_strings({}); },
         as_text,
         {},
         TypeMismatch,
         "LocalizedText"},
        {"date time",
         [] { return variant_from_date_time(DateTime{42}); },
         as_date_time,
         "42",
         {},
         ""},
        // As a variable of the UtcTime type gives it back.
        {"utc time",
         [] {
             // UtcTime has a type entry of its own but the same 64-bit ticks as DateTime, and the
             // read accepts it. The Int64 row has the same width and is refused, so the type entry
             // decides and not the memory layout.
             const UA_UtcTime time = 42;
             return scalar(&time, UA_TYPES[UA_TYPES_UTCTIME]);
         },
         as_date_time,
         "42",
         {},
         ""},
        {"int64 for date time",
         [] { return variant_from_int64(42); },
         as_date_time,
         {},
         TypeMismatch,
         "DateTime"},
        {"empty date time", [] { return Variant(); }, as_date_time, {}, EmptyData, ""},
    };
    for (const ReadRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto result = row.read(row.make());
        if (row.value) {
            // The streamed error text is evaluated only if the assertion fails, so error() is not
            // called on a success.
            ASSERT_TRUE(result) << to_string(result.error());
            EXPECT_EQ(*result, *row.value);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), *row.error);
        // Rows that fail for another reason than the type leave the expected name empty, so this
        // also checks that EmptyData and NotAScalar name no type.
        EXPECT_EQ(result.error().expected(), row.expected_type);
    }
}

}  // namespace
}  // namespace opcua_binding
