#pragma once

// The binding's ways of turning what the library says into its errors.

#include <open62541/types.h>

#include <string>
#include <string_view>

#include "opcua_binding/errors.hpp"
#include "opcua_binding/status_code.hpp"

namespace opcua_binding::detail {

// `check_status`, a refused status as `BadOrUncertainSC`.
[[nodiscard]] inline dvk_common::Result<void, Error> checked(UA_StatusCode status) {
    return check_status(status).transform_error(
        [](StatusCode code) { return Error::bad_or_uncertain_sc(code); });
}

// `check_status`, a refused status as `BadOrUncertainScWithContext` naming the
// step, of `Error` or of the builder's `ServerBuilderError`.
template <class E = Error>
[[nodiscard]] dvk_common::Result<void, E> checked_with_context(UA_StatusCode status,
                                                               std::string_view context) {
    return check_status(status).transform_error([context](StatusCode code) {
        return E::bad_or_uncertain_sc_with_context(std::string(context), code);
    });
}

// A text with a NUL character, refused before it reaches the library, as
// `ParsingString` of `Error` or of `ServerBuilderError`.
template <class E = Error>
[[nodiscard]] E parsing_string(NulError error) {
    return E::parsing_string(StringError::null_in_string(std::move(error)));
}

}  // namespace opcua_binding::detail
