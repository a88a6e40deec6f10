#pragma once

// Early return on an error Result, so that code reading many fields in a row
// stays one line per field.

#include <utility>

#include "dvk/result.hpp"

#define DVK_CM_CONCAT_INNER(a, b) a##b
#define DVK_CM_CONCAT(a, b) DVK_CM_CONCAT_INNER(a, b)

// `target = value of expression`, or return its error from the enclosing function.
// `target` may be a declaration (`auto name`), so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define DVK_CM_TRY_ASSIGN(target, expression) \
    DVK_CM_TRY_ASSIGN_IMPL(DVK_CM_CONCAT(dvk_cm_result_, __LINE__), target, expression)
#define DVK_CM_TRY_ASSIGN_IMPL(result, target, expression) \
    auto result = (expression);                            \
    if (!result) {                                         \
        return dvk::unexpected(std::move(result).error()); \
    }                                                      \
    target = std::move(*result)
// NOLINTEND(bugprone-macro-parentheses)

// Return the error of a Result<void, E> expression from the enclosing function.
#define DVK_CM_TRY(expression)                                        \
    do {                                                              \
        if (auto dvk_cm_result = (expression); !dvk_cm_result) {      \
            return dvk::unexpected(std::move(dvk_cm_result).error()); \
        }                                                             \
    } while (false)
