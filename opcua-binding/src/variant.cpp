/*
 * Builds Variants from program values and reads them back with type checks. Values going in are
 * described by a shallow library value and then deep-copied, so the Variant does not depend on its
 * source. Values coming out pass one shared check for data, type and shape before the stored
 * pointer is cast. A failed copy on the way in yields an empty Variant rather than an error, which
 * a later typed read reports as empty data.
 */
#include "opcua_binding/variant.hpp"

#include <cstring>
#include <utility>

#include "dvk_common/try.hpp"
#include "lib_access.hpp"
#include "lib_string.hpp"

namespace opcua_binding {

namespace {

// An empty array does not count as empty here: its data is the sentinel, which is not null.
bool is_empty(const UA_Variant& value) noexcept {
    return value.type == nullptr || value.data == nullptr;
}

bool is_array(const UA_Variant& value) noexcept {
    // The library has no array flag. A scalar has length 0 and a real data pointer, so with length
    // 0 the sentinel alone tells an empty array from a scalar.
    return value.arrayLength != 0 || value.data == UA_EMPTY_ARRAY_SENTINEL;
}

Variant scalar_copy(const void* value, const UA_DataType& type) noexcept {
    Variant out;
    if (UA_Variant_setScalarCopy(&detail::raw(out), value, &type) != UA_STATUSCODE_GOOD) {
        // The Variant is reset to the empty state, so that its destruction and later reads find no
        // half-made value.
        UA_Variant_init(&detail::raw(out));
    }
    return out;
}

// A one-dimensional array of library copies of the (shallow) elements.
template <class Raw>
Variant array_copy(const std::vector<Raw>& shallow, const UA_DataType& type) {
    Variant out;
    UA_Variant& lib = detail::raw(out);
    if (shallow.empty()) {
        // Copying an empty array would give null data, which reads as an empty Variant.
        UA_Variant_setArray(&lib, UA_EMPTY_ARRAY_SENTINEL, 0, &type);
        return out;
    }
    // Copies the elements deeply, including the bytes they point to, so the shallow vector may go
    // away afterwards.
    if (UA_Variant_setArrayCopy(&lib, shallow.data(), shallow.size(), &type) !=
        UA_STATUSCODE_GOOD) {
        UA_Variant_init(&lib);
    }
    return out;
}

// The checks of every typed read, in their order.
dvk_common::Result<void, VariantError> check_scalar_of(const UA_Variant& value,
                                                       const UA_DataType& wanted) {
    if (is_empty(value)) {
        return dvk_common::unexpected(VariantError::empty_data());
    }
    // Types are compared by their address in the library's table, so two types of the same form
    // still differ. This test precedes the shape test: an Int64 array read as a NodeId reports a
    // type mismatch, not a missing scalar.
    if (value.type != &wanted) {
        return dvk_common::unexpected(VariantError::type_mismatch(wanted.typeName));
    }
    if (is_array(value)) {
        return dvk_common::unexpected(VariantError::not_a_scalar());
    }
    return {};
}

template <class Owned>
dvk_common::Result<Owned, VariantError> copy_scalar_out(const Variant& value,
                                                        const UA_DataType& wanted) {
    const UA_Variant& lib = detail::raw(value);
    // The function given to `transform` runs only after the checks have passed, which is what
    // makes the cast of the data pointer valid.
    return check_scalar_of(lib, wanted).transform([&] {
        return detail::copy_into<Owned>(*static_cast<const detail::raw_type_t<Owned>*>(lib.data),
                                        wanted);
    });
}

}  // namespace

namespace detail {

// Describes a scalar without copying it. The view points into `value` or, for a text, at the
// caller's `text`, whose bytes again belong to `value`; both must outlive the view, and neither
// the view nor `text` may be cleared. The case numbers are the positions of the alternatives in
// `Scalar`, so reordering those means changing the cases too.
UA_Variant scalar_view(const Scalar& value, UA_String& text) noexcept {
    UA_Variant view{};
    // The library's setter takes a mutable pointer but a view handed to a
    // reading call is never written through.
    const auto set = [&view](const void* data, std::size_t type) {
        UA_Variant_setScalar(&view, const_cast<void*>(data), &UA_TYPES[type]);
    };
    switch (value.index()) {
        case 0:
            set(&std::get<0>(value), UA_TYPES_DOUBLE);
            break;
        case 1:
            set(&std::get<1>(value), UA_TYPES_INT64);
            break;
        case 2:
            set(&std::get<2>(value), UA_TYPES_UINT64);
            break;
        default: {
            const std::string_view bytes = std::get<3>(value).text();
            text = UA_STRING_NULL;
            // An empty text stays the null string, the same rule as for strings made from program
            // text. The Variant is still a String scalar, since its data points at `text` itself.
            if (!bytes.empty()) {
                text.length = bytes.size();
                text.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(bytes.data()));
            }
            set(&text, UA_TYPES_STRING);
            break;
        }
    }
    return view;
}

}  // namespace detail

dvk_common::Result<CheckedText, NulError> check_text(std::string_view text) {
    DVK_TRY(detail::check_no_nul(text));
    return CheckedText(text);
}

Variant variant_from_scalar(const Scalar& value) noexcept {
    // Stays in scope until the copy is made, because the view of a text points at this variable.
    UA_String text = UA_STRING_NULL;
    const UA_Variant view = detail::scalar_view(value, text);
    return scalar_copy(view.data, *view.type);
}

Variant variant_from_double(double value) noexcept {
    return scalar_copy(&value, UA_TYPES[UA_TYPES_DOUBLE]);
}

Variant variant_from_int64(std::int64_t value) noexcept {
    const UA_Int64 lib = value;
    return scalar_copy(&lib, UA_TYPES[UA_TYPES_INT64]);
}

Variant variant_from_uint64(std::uint64_t value) noexcept {
    const UA_UInt64 lib = value;
    return scalar_copy(&lib, UA_TYPES[UA_TYPES_UINT64]);
}

Variant variant_from_bool(bool value) noexcept {
    const UA_Boolean lib = value;
    return scalar_copy(&lib, UA_TYPES[UA_TYPES_BOOLEAN]);
}

Variant variant_from_date_time(DateTime value) noexcept {
    // Stored as a DateTime, not as an Int64, although both are 64-bit integers: the typed reads
    // compare the type entry and would refuse the other.
    const UA_DateTime lib = value.ticks;
    return scalar_copy(&lib, UA_TYPES[UA_TYPES_DATETIME]);
}

Variant variant_from_ua_string(UaString value) noexcept {
    return scalar_copy(&detail::raw(value), UA_TYPES[UA_TYPES_STRING]);
}

Variant variant_from_localized_text(const LocalizedText& value) noexcept {
    return scalar_copy(&detail::raw(value), UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
}

Variant variant_from_uint16(std::uint16_t value) noexcept {
    const UA_UInt16 lib = value;
    return scalar_copy(&lib, UA_TYPES[UA_TYPES_UINT16]);
}

Variant variant_from_ua_strings(const std::vector<UaString>& values) {
    // The shallow vector is a temporary that lasts until the call returns, which is long enough
    // for the deep copy.
    return array_copy(detail::shallow_strings(values), UA_TYPES[UA_TYPES_STRING]);
}

Variant variant_from_node_ids(const std::vector<NodeId>& values) {
    std::vector<UA_NodeId> shallow;
    shallow.reserve(values.size());
    for (const NodeId& value : values) {
        // The element shares any allocated identifier with `value`; it is not cleared here, as
        // `values` keeps ownership.
        shallow.push_back(detail::raw(value));
    }
    return array_copy(shallow, UA_TYPES[UA_TYPES_NODEID]);
}

int variant_value_rank(const Variant& value) noexcept {
    const UA_Variant& lib = detail::raw(value);
    // OPC UA value ranks: 1 is a one-dimensional array and -1 a scalar. An empty array gives 1,
    // and an empty Variant gives -1 like a scalar.
    return !is_empty(lib) && is_array(lib) ? 1 : -1;
}

dvk_common::Result<void, VariantError> variant_check_array(const Variant& value) {
    const UA_Variant& lib = detail::raw(value);
    if (is_empty(lib)) {
        return dvk_common::unexpected(VariantError::empty_data());
    }
    // Only the shape is checked, so an array of any element type passes, one of length 0 included.
    if (!is_array(lib)) {
        return dvk_common::unexpected(VariantError::not_an_array());
    }
    return {};
}

dvk_common::Result<NodeId, VariantError> variant_to_node_id(Variant value) {
    return copy_scalar_out<NodeId>(value, UA_TYPES[UA_TYPES_NODEID]);
}

dvk_common::Result<LocalizedText, VariantError> variant_to_localized_text(Variant value) {
    return copy_scalar_out<LocalizedText>(value, UA_TYPES[UA_TYPES_LOCALIZEDTEXT]);
}

dvk_common::Result<bool, VariantError> variant_to_bool(Variant value) {
    const UA_Variant& lib = detail::raw(value);
    return check_scalar_of(lib, UA_TYPES[UA_TYPES_BOOLEAN]).transform([&] {
        // The stored byte, read as a byte: any non-zero value is true.
        unsigned char byte = 0;
        // Going through a byte avoids loading a bool whose stored value is neither 0 nor 1, which
        // C++ leaves undefined; a stored 2 reads as true.
        std::memcpy(&byte, lib.data, 1);
        return byte != 0;
    });
}

dvk_common::Result<DateTime, VariantError> variant_to_date_time(const Variant& value) {
    const UA_Variant& lib = detail::raw(value);
    // A variable of the UtcTime type (an event's "Time") holds a DateTime
    // written to it as a UtcTime, whose form is the same.
    const UA_DataType& type = lib.type == &UA_TYPES[UA_TYPES_UTCTIME] ? UA_TYPES[UA_TYPES_UTCTIME]
                                                                      : UA_TYPES[UA_TYPES_DATETIME];
    // A UtcTime is thus checked against its own type and passes. An Int64 is checked against
    // DateTime and refused, and an empty Variant, whose type is null, is reported as empty data.
    return check_scalar_of(lib, type).transform(
        [&] { return DateTime{*static_cast<const UA_DateTime*>(lib.data)}; });
}

}  // namespace opcua_binding
