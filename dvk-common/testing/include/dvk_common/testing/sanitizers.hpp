#pragma once

// What a test that measures memory or time needs to know of the sanitizers:
// whether one runs, and the heap in use whichever allocator serves it.

#include <cstddef>

namespace dvk_common::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// The bytes the allocator has handed out and not had back: the sanitizers'
// allocator counts them itself (malloc's own figures are zero under it), and
// unlike the resident size they are not blurred by freed memory kept for
// reuse or in quarantine.
std::size_t heap_in_use();

}  // namespace dvk_common::testing
