#include "dvk_common/testing/sanitizers.hpp"

#include <malloc.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#include <sanitizer/allocator_interface.h>
#define DVK_COMMON_TESTING_SANITIZER_HEAP 1
#endif
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/allocator_interface.h>
#define DVK_COMMON_TESTING_SANITIZER_HEAP 1
#endif

namespace dvk_common::testing {

std::size_t heap_in_use() {
#ifdef DVK_COMMON_TESTING_SANITIZER_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace dvk_common::testing
