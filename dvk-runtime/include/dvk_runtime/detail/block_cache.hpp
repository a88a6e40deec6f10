#pragma once

// Per-thread free lists of small blocks, one list per block size. What a
// chain of asks and spawns makes and frees on every trigger (reply channels,
// task records) goes back to the list of the thread that frees it and is
// taken from there again without a trip to the heap. A thread keeps a bounded
// number of blocks of each size, so a block made on one thread and freed on
// another costs that other thread a place in its list, never unbounded
// memory; the blocks a thread holds when it ends go back to the heap.
//
// Under the sanitizers every block comes from the heap, so that a block used
// after it was freed is still found, and a reused block's old state cannot
// hide a race from the thread sanitizer.

#include <cstddef>
#include <memory>
#include <new>

namespace dvk_runtime::detail {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool block_cache_enabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool block_cache_enabled = false;
#else
inline constexpr bool block_cache_enabled = true;
#endif
#else
inline constexpr bool block_cache_enabled = true;
#endif

template <std::size_t Size>
class BlockCache {
  public:
    // Blocks of this size a thread keeps at most.
    static constexpr std::size_t kept = 64;

    static_assert(Size >= sizeof(void*) && Size % alignof(std::max_align_t) == 0);

    static void* take() {
        if constexpr (block_cache_enabled) {
            auto& list = local();
            if (auto* block = list.head) {
                list.head = block->next;
                --list.count;
                return block;
            }
        }
        return ::operator new(Size);
    }

    static void give(void* memory) noexcept {
        if constexpr (block_cache_enabled) {
            auto& list = local();
            if (!list.closed && list.count < kept) {
                // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the list owns it now
                auto* block = new (memory) Block{list.head};
                list.head = block;
                ++list.count;
                return;
            }
        }
        ::operator delete(memory);
    }

    // Blocks the calling thread keeps now; for tests.
    static std::size_t kept_here() noexcept { return local().count; }

  private:
    struct Block {
        Block* next;
    };

    // Trivially destructible, so that it stays usable while the thread's
    // other thread-local objects end and free their blocks.
    struct List {
        Block* head = nullptr;
        std::size_t count = 0;
        bool closed = false;
    };

    // Gives the thread's blocks back to the heap when the thread ends; later
    // frees on that thread go straight to the heap.
    struct Reaper {
        explicit Reaper(List* l) noexcept : list(l) {}
        Reaper(const Reaper&) = delete;
        Reaper& operator=(const Reaper&) = delete;
        Reaper(Reaper&&) = delete;
        Reaper& operator=(Reaper&&) = delete;
        ~Reaper() {
            list->closed = true;
            while (auto* block = list->head) {
                list->head = block->next;
                ::operator delete(block);
            }
            list->count = 0;
        }

        List* list;
    };

    static List& local() noexcept {
        thread_local List list;
        thread_local const Reaper reaper{&list};
        (void)reaper;
        return list;
    }
};

// The size class of T: its size rounded up to the default alignment.
template <class T>
inline constexpr std::size_t block_size_of = (sizeof(T) + alignof(std::max_align_t) - 1) /
                                             alignof(std::max_align_t) * alignof(std::max_align_t);

// A standard allocator over BlockCache for single objects (what
// std::allocate_shared asks for); arrays and over-aligned types go to the
// heap.
template <class T>
class CachedAllocator {
  public:
    using value_type = T;

    CachedAllocator() = default;
    template <class U>
    // NOLINTNEXTLINE(google-explicit-constructor): allocators convert implicitly
    CachedAllocator(const CachedAllocator<U>& /*other*/) noexcept {}

    T* allocate(std::size_t n) {
        if (n == 1 && cached) {
            return static_cast<T*>(BlockCache<block_size_of<T>>::take());
        }
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T* pointer, std::size_t n) noexcept {
        if (n == 1 && cached) {
            BlockCache<block_size_of<T>>::give(pointer);
            return;
        }
        std::allocator<T>().deallocate(pointer, n);
    }

    template <class U>
    friend bool operator==(const CachedAllocator& /*a*/, const CachedAllocator<U>& /*b*/) noexcept {
        return true;
    }

  private:
    static constexpr bool cached = alignof(T) <= alignof(std::max_align_t);
};

}  // namespace dvk_runtime::detail
