/*
 * Reads the heap in use from the sanitizer's allocator or from glibc, as the build requires.
 */
#include "dvk_common/testing/sanitizers.hpp"

#include <malloc.h>

#if DVK_COMMON_TESTING_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace dvk_common::testing {

std::size_t heap_in_use() {
#if DVK_COMMON_TESTING_SANITIZED
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    // Large blocks that malloc maps separately are counted in hblkhd, not in uordblks.
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace dvk_common::testing
