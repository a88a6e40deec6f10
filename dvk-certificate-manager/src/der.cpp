/*
 * Walks DER one element at a time over bytes it doesn't own: each read checks tag and length
 * against what remains, then returns views into the same buffer. The position moves only once a
 * whole element fits, so a failed read leaves the reader where it was. Errors carry offsets from
 * the outermost input, because the reader's base is added to each local index.
 */
#include "der.hpp"

#include "dvk_common/try.hpp"

namespace dvk_certificate_manager::der {

namespace {
constexpr std::uint8_t kHighTagNumber = 0x1f;
constexpr std::uint8_t kLongLength = 0x80;
constexpr std::size_t kMaxLengthBytes = sizeof(std::size_t);
}  // namespace

std::optional<std::uint8_t> Reader::peek_tag() const {
    if (at_end()) {
        return std::nullopt;
    }
    return data_[position_];
}

dvk_common::Result<Element, DerError> Reader::read() {
    const std::size_t start = position_;
    const auto fail = [&](DerError::Kind kind, std::size_t at) {
        return dvk_common::unexpected(DerError(kind, base_ + at));
    };
    // A tag and one length byte are the least an element can have. The position never passes the
    // end, so this subtraction can't wrap.
    if (data_.size() - start < 2) {
        return fail(DerError::Kind::UnexpectedEnd, data_.size());
    }
    const std::uint8_t tag = data_[start];
    if ((tag & kHighTagNumber) == kHighTagNumber) {
        return fail(DerError::Kind::HighTagNumber, start);
    }
    std::size_t cursor = start + 1;
    const std::uint8_t first = data_[cursor++];
    std::size_t length = first;
    if (first == kLongLength) {
        return fail(DerError::Kind::IndefiniteLength, start + 1);
    }
    if ((first & kLongLength) != 0) {
        const std::size_t count = first & 0x7fU;
        if (count > kMaxLengthBytes) {
            return fail(DerError::Kind::InvalidLength, start + 1);
        }
        if (data_.size() - cursor < count) {
            return fail(DerError::Kind::UnexpectedEnd, data_.size());
        }
        // The low seven bits gave the number of length bytes, which follow with the highest first:
        // 82 01 00 means two bytes and a length of 256.
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8U) | data_[cursor++];
        }
    }
    if (data_.size() - cursor < length) {
        return fail(DerError::Kind::UnexpectedEnd, data_.size());
    }
    position_ = cursor + length;
    return Element{tag, data_.subspan(cursor, length), data_.subspan(start, position_ - start),
                   base_ + start, base_ + cursor};
}

dvk_common::Result<Element, DerError> Reader::read(std::uint8_t tag) {
    const auto found = peek_tag();
    // With no input left there is no tag to compare, so read() reports UnexpectedEnd instead.
    if (found && *found != tag) {
        return dvk_common::unexpected(DerError(DerError::Kind::UnexpectedTag, offset(), *found));
    }
    return read();
}

dvk_common::Result<std::optional<Element>, DerError> Reader::read_optional(std::uint8_t tag) {
    // At the end the peeked tag is empty and differs from `tag`, so a missing trailing field
    // counts as absent.
    if (peek_tag() != tag) {
        return std::optional<Element>();
    }
    return read().transform([](Element element) { return std::optional<Element>(element); });
}

dvk_common::Result<void, DerError> Reader::expect_end() const {
    if (!at_end()) {
        return dvk_common::unexpected(DerError(DerError::Kind::TrailingData, offset()));
    }
    return {};
}

dvk_common::Result<Element, DerError> read_single(std::span<const std::uint8_t> data) {
    Reader reader(data);
    DVK_TRY_ASSIGN(auto element, reader.read());
    DVK_TRY(reader.expect_end());
    return element;
}

}  // namespace dvk_certificate_manager::der
