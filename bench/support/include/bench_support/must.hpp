#pragma once

// A benchmark has no use for a failed step: it ends with the error's text.

#include <stdexcept>
#include <utility>

#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"

namespace bench_support {

// The value, or an exception with the error and its causes.
template <class T, class E>
T must(dvk_common::Result<T, E> result) {
    if (!result) {
        throw std::runtime_error(dvk_common::error_chain_text(result.error()));
    }
    return std::move(*result);
}

template <class E>
void must(const dvk_common::Result<void, E>& result) {
    if (!result) {
        throw std::runtime_error(dvk_common::error_chain_text(result.error()));
    }
}

}  // namespace bench_support
