#pragma once

// Early return on an error Result, as Boost.Outcome's OUTCOME_TRY: code that
// reads many fields in a row stays one line per field.
//
//   DVK_TRY(check(x));                         // Result<void, E>
//   DVK_TRY_ASSIGN(auto value, parse(text));   // Result<T, E>
//
// The enclosing function returns a Result whose error type can be built from
// E. The DVK_CO_ forms do the same with `co_return` inside a coroutine.

#include <utility>

#include "dvk_common/result.hpp"

#define DVK_TRY_CONCAT_INNER(a, b) a##b
#define DVK_TRY_CONCAT(a, b) DVK_TRY_CONCAT_INNER(a, b)

// `target` may be a declaration (`auto name`), so it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define DVK_TRY_ASSIGN_IMPL(keyword, result, target, expression)   \
    auto result = (expression);                                    \
    if (!result) {                                                 \
        keyword dvk_common::unexpected(std::move(result).error()); \
    }                                                              \
    target = std::move(*result)

#define DVK_TRY_IMPL(keyword, expression)                                      \
    do {                                                                       \
        if (auto dvk_try_result = (expression); !dvk_try_result) {             \
            keyword dvk_common::unexpected(std::move(dvk_try_result).error()); \
        }                                                                      \
    } while (false)
// NOLINTEND(bugprone-macro-parentheses)

#define DVK_TRY(expression) DVK_TRY_IMPL(return, expression)
#define DVK_TRY_ASSIGN(target, expression) \
    DVK_TRY_ASSIGN_IMPL(return, DVK_TRY_CONCAT(dvk_try_result_, __LINE__), target, expression)

#define DVK_CO_TRY(expression) DVK_TRY_IMPL(co_return, expression)
#define DVK_CO_TRY_ASSIGN(target, expression) \
    DVK_TRY_ASSIGN_IMPL(co_return, DVK_TRY_CONCAT(dvk_try_result_, __LINE__), target, expression)
