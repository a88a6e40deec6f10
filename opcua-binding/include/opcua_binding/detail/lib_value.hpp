#pragma once

#include <array>
#include <cstddef>

namespace opcua_binding::detail {

// The library's value types are anonymous C structs, which cannot be declared
// without the library's headers. An owned value therefore keeps its library
// value in storage of the struct's size; the sources, which see the library,
// check the sizes and alignments given here and reach the value through
// `lib_access.hpp`.
struct StringTag {
    static constexpr std::size_t size = 16;
};
struct LocalizedTextTag {
    static constexpr std::size_t size = 32;
};
struct QualifiedNameTag {
    static constexpr std::size_t size = 24;
};
struct NodeIdTag {
    static constexpr std::size_t size = 24;
};
struct VariantTag {
    static constexpr std::size_t size = 48;
};

// One library value, owned: all-zero storage is the library's empty value,
// and the destructor releases the value with the library's clear once. A move
// hands the value over and leaves the source empty.
template <class Tag>
class LibValue {
  public:
    LibValue() noexcept = default;
    ~LibValue() { clear(); }

    LibValue(LibValue&& other) noexcept : storage_(other.storage_) { other.storage_ = {}; }
    LibValue& operator=(LibValue&& other) noexcept {
        if (this != &other) {
            clear();
            storage_ = other.storage_;
            other.storage_ = {};
        }
        return *this;
    }
    LibValue(const LibValue&) = delete;
    LibValue& operator=(const LibValue&) = delete;

    [[nodiscard]] void* get() noexcept { return storage_.data(); }
    [[nodiscard]] const void* get() const noexcept { return storage_.data(); }

    // Releases the value with the library's clear and leaves it empty.
    void clear() noexcept;

  private:
    alignas(8) std::array<std::byte, Tag::size> storage_{};
};

}  // namespace opcua_binding::detail
