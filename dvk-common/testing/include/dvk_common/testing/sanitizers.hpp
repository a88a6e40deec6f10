#pragma once

// What a test that measures memory or time needs to know of the sanitizers:
// whether one runs, and the heap in use whichever allocator serves it.

#include <cstddef>

// 1 when AddressSanitizer or ThreadSanitizer runs, as gcc and clang tell it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DVK_COMMON_TESTING_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DVK_COMMON_TESTING_SANITIZED 1
#endif
#endif
#ifndef DVK_COMMON_TESTING_SANITIZED
#define DVK_COMMON_TESTING_SANITIZED 0
#endif

namespace dvk_common::testing {

inline constexpr bool kSanitized = DVK_COMMON_TESTING_SANITIZED == 1;

// The bytes the allocator has handed out and not had back: the sanitizers'
// allocator counts them itself (malloc's own figures are zero under it), and
// unlike the resident size they are not blurred by freed memory kept for
// reuse or in quarantine.
std::size_t heap_in_use();

}  // namespace dvk_common::testing
