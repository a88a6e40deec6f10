#pragma once

// Counts the program's heap allocations: included by exactly one source
// file of a benchmark program, it replaces the global operator new and
// aligned_alloc of that program. asio takes its handler memory and coroutine
// frames through aligned_alloc whenever its per-thread cache has no block
// that fits, so counting operator new alone would miss most of what a chain
// of coroutines costs. One relaxed increment per allocation keeps the cost
// beside malloc's own small and the same for every design measured.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench_support {

namespace detail {
inline std::atomic<std::uint64_t>& allocation_count() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}
}  // namespace detail

// Allocations through operator new and aligned_alloc since the program started.
inline std::uint64_t allocations() {
    return detail::allocation_count().load(std::memory_order_relaxed);
}

}  // namespace bench_support

// NOLINTBEGIN(cppcoreguidelines-no-malloc,misc-new-delete-overloads)
void* operator new(std::size_t size) {
    bench_support::detail::allocation_count().fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t /*size*/) noexcept {
    std::free(memory);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {  // NOLINT
    bench_support::detail::allocation_count().fetch_add(1, std::memory_order_relaxed);
    // posix_memalign, which free() takes back and the sanitizers intercept.
    void* memory = nullptr;
    return posix_memalign(&memory, alignment, size) == 0 ? memory : nullptr;
}
// NOLINTEND(cppcoreguidelines-no-malloc,misc-new-delete-overloads)
