#pragma once

// The binding's own way to the library values inside its owned types.

#include <open62541/types.h>

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "opcua_binding/node_id.hpp"
#include "opcua_binding/strings.hpp"
#include "opcua_binding/variant.hpp"

namespace opcua_binding::detail {

// The library type of each owned value and its descriptor in the type table.
template <class T, std::size_t Index>
struct LibTypeOf {
    using type = T;
    static constexpr std::size_t index = Index;
};
template <class Tag>
struct LibType;
template <>
struct LibType<StringTag> : LibTypeOf<UA_String, UA_TYPES_STRING> {};
template <>
struct LibType<LocalizedTextTag> : LibTypeOf<UA_LocalizedText, UA_TYPES_LOCALIZEDTEXT> {};
template <>
struct LibType<QualifiedNameTag> : LibTypeOf<UA_QualifiedName, UA_TYPES_QUALIFIEDNAME> {};
template <>
struct LibType<NodeIdTag> : LibTypeOf<UA_NodeId, UA_TYPES_NODEID> {};
template <>
struct LibType<VariantTag> : LibTypeOf<UA_Variant, UA_TYPES_VARIANT> {};

template <class Tag>
using lib_type_t = typename LibType<Tag>::type;

template <class Tag>
const UA_DataType& lib_data_type() noexcept {
    return UA_TYPES[LibType<Tag>::index];
}

template <class Tag>
lib_type_t<Tag>& lib(LibValue<Tag>& value) noexcept {
    return *std::launder(static_cast<lib_type_t<Tag>*>(value.get()));
}

template <class Tag>
const lib_type_t<Tag>& lib(const LibValue<Tag>& value) noexcept {
    return *std::launder(static_cast<const lib_type_t<Tag>*>(value.get()));
}

struct Access {
    template <class Owned>
    static auto& raw(Owned& owned) noexcept {
        return lib(owned.value_);
    }
    template <class Owned>
    static const auto& raw(const Owned& owned) noexcept {
        return lib(owned.value_);
    }
};

// The library value inside an owned value. Handing it to a library call that
// takes the value by value passes a shallow copy; the owner keeps it.
template <class Owned>
auto& raw(Owned& owned) noexcept {
    return Access::raw(owned);
}
template <class Owned>
const auto& raw(const Owned& owned) noexcept {
    return Access::raw(owned);
}

// The library type inside an owned type.
template <class Owned>
using raw_type_t = std::remove_cvref_t<decltype(Access::raw(std::declval<Owned&>()))>;

// Takes over a value that the library handed out: the owned value gets its
// contents and `value` is left empty, so that it is released only once.
template <class Owned, class Raw>
Owned adopt(Raw& value) noexcept {
    Owned owned;
    std::memcpy(&raw(owned), &value, sizeof(Raw));
    std::memset(&value, 0, sizeof(Raw));
    return owned;
}

// An independent library copy of `value` as an owned value; running out of
// memory is the same failure as for any allocation.
template <class Owned, class Raw>
Owned copy_into(const Raw& value, const UA_DataType& type) {
    Owned owned;
    if (UA_copy(&value, &raw(owned), &type) != UA_STATUSCODE_GOOD) {
        throw std::bad_alloc();
    }
    return owned;
}

// A library variant that views the scalar without copying it, for a library
// call that only reads it: it lives no longer than `value`, nor than `text`,
// which carries a String's library form.
[[nodiscard]] UA_Variant scalar_view(const Scalar& value, UA_String& text) noexcept;

}  // namespace opcua_binding::detail
