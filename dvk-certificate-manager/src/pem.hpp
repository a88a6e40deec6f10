#pragma once

// PEM blocks (RFC 7468) and the base64 they carry.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/secure_bytes.hpp"
#include "dvk_common/result.hpp"

namespace dvk_certificate_manager::pem {

struct Block {
    std::string label;
    SecureBytes body;  // the decoded base64
};

// One piece of a PEM text: a block, or (without a block) a piece that looked
// like one but was not: a bad BEGIN line, a missing or wrong END line, bad base64.
struct Item {
    std::optional<Block> block;
};

// Yields the pieces of a text from its start; text outside blocks is passed over.
class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {}
    std::optional<Item> next();

  private:
    std::optional<std::string_view> next_line();
    std::string_view text_;
    std::size_t position_ = 0;
};

// Standard base64 with "=" padding, on one line.
SecureBytes base64(std::span<const std::uint8_t> bytes);

dvk_common::Result<void, OsError> write_block(std::string_view label,
                                              std::span<const std::uint8_t> bytes,
                                              OutputStream& output);

}  // namespace dvk_certificate_manager::pem
