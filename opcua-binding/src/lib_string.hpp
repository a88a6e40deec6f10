#pragma once

#include <open62541/types.h>

#include <string_view>
#include <vector>

#include "dvk_common/result.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/strings.hpp"

namespace opcua_binding::detail {

// Refuses a text with a NUL character: such a text has no C-string form.
[[nodiscard]] dvk_common::Result<void, NulError> check_no_nul(std::string_view text);

// A library-allocated copy of the bytes; the empty text gives the library's
// empty (not null) string. Should the library run out of memory, the null string.
[[nodiscard]] UA_String lib_string_copy(std::string_view text) noexcept;

// The text of a library string: "" without data, "INVALID UTF-8 IN UA_STRING"
// for bytes that are not UTF-8.
[[nodiscard]] std::string_view view_of(const UA_String& text) noexcept;

// Shallow copies of the strings, as one array for a library call that reads
// an array; the owners keep the strings.
[[nodiscard]] std::vector<UA_String> shallow_strings(const std::vector<UaString>& strings);

}  // namespace opcua_binding::detail
