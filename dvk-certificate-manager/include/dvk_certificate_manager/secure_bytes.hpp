#pragma once

// Key and certificate bytes must not linger in freed memory: every buffer that
// holds them, and every temporary copy, is a SecureBytes, whose allocator
// overwrites each block with zeros before it goes back to the heap. That covers
// release, failure paths and the moves of a growing vector alike.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace dvk_certificate_manager {

// Overwrites `size` bytes at `data` with zeros; the compiler may not drop it.
void secure_zero(void* data, std::size_t size) noexcept;

template <class T>
struct ZeroingAllocator {
    using value_type = T;

    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>& /*other*/) noexcept {}  // NOLINT: rebinding

    [[nodiscard]] T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }

    void deallocate(T* block, std::size_t count) noexcept {
        secure_zero(block, count * sizeof(T));
        std::allocator<T>{}.deallocate(block, count);
    }

    template <class U>
    bool operator==(const ZeroingAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Overwrites the used bytes with zeros, empties the buffer, then overwrites its
// whole capacity; the buffer keeps its allocation.
void zeroize_buffer(SecureBytes& buffer) noexcept;

inline SecureBytes to_secure_bytes(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace dvk_certificate_manager
