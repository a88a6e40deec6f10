/*
 * Releases what a library value holds, instantiated explicitly for the tags listed at the end.
 */
#include "lib_access.hpp"

namespace opcua_binding::detail {

template <class Tag>
void LibValue<Tag>::clear() noexcept {
    static_assert(sizeof(lib_type_t<Tag>) == Tag::size, "the storage must fit the library type");
    static_assert(alignof(lib_type_t<Tag>) <= 8,
                  "the storage must be aligned for the library type");
    UA_clear(get(), &lib_data_type<Tag>());
}

// The definition of clear() is not in a header, so a further tag needs its own line.
template class LibValue<StringTag>;
template class LibValue<LocalizedTextTag>;
template class LibValue<QualifiedNameTag>;
template class LibValue<NodeIdTag>;
template class LibValue<VariantTag>;

}  // namespace opcua_binding::detail
