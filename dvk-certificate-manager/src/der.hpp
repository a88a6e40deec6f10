#pragma once

// A reader of DER elements: tag, definite length, content. Offsets are kept
// relative to the outermost input, so that errors name the byte they concern.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dvk_certificate_manager/certificate_error.hpp"
#include "dvk_common/result.hpp"

namespace dvk_certificate_manager::der {

inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kObjectIdentifier = 0x06;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kSequence = 0x30;
inline constexpr std::uint8_t kSet = 0x31;

// Tag of a context-specific field [number]: constructed (explicit) or primitive.
constexpr std::uint8_t context_tag(std::uint8_t number, bool constructed) {
    return static_cast<std::uint8_t>(0x80U | (constructed ? 0x20U : 0U) | number);
}

struct Element {
    std::uint8_t tag = 0;
    std::span<const std::uint8_t> content;
    std::span<const std::uint8_t> encoded;  // tag, length and content
    std::size_t offset = 0;                 // of the tag
    std::size_t content_offset = 0;
};

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> data, std::size_t offset = 0)
        : data_(data), base_(offset) {}

    // The reader of an element's content.
    static Reader of(const Element& element) {
        return Reader(element.content, element.content_offset);
    }

    [[nodiscard]] bool at_end() const { return position_ == data_.size(); }
    [[nodiscard]] std::optional<std::uint8_t> peek_tag() const;
    [[nodiscard]] std::size_t offset() const { return base_ + position_; }

    dvk_common::Result<Element, DerError> read();
    // Reads one element that must carry `tag`.
    dvk_common::Result<Element, DerError> read(std::uint8_t tag);
    // Reads the next element when it carries `tag`.
    dvk_common::Result<std::optional<Element>, DerError> read_optional(std::uint8_t tag);
    [[nodiscard]] dvk_common::Result<void, DerError> expect_end() const;

  private:
    std::span<const std::uint8_t> data_;
    std::size_t base_;
    std::size_t position_ = 0;
};

// Exactly one element with nothing after it.
dvk_common::Result<Element, DerError> read_single(std::span<const std::uint8_t> data);

}  // namespace dvk_certificate_manager::der
