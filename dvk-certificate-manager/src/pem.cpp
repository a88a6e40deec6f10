/*
 * Turns PEM text into decoded blocks and bytes back into PEM text. Reading goes line by line, with
 * position_ as the only moving state: the lines between a BEGIN and its END are gathered, both
 * labels compared and the base64 decoded. A malformed piece gives an Item without a block, while
 * the end of the text gives nothing, so a caller can pass over bad pieces and go on. Writing
 * encodes first, then wraps the text between the two label lines.
 */
#include "pem.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace dvk_certificate_manager::pem {

namespace {
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr std::size_t kLineLength = 64;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_base64(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The label of a BEGIN line, or nothing when the line is not a valid one.
std::optional<std::string_view> begin_label(std::string_view line) {
    // The size test keeps the subtraction below from wrapping. An empty label passes: "-----BEGIN
    // -----" has 16 characters, 11 + 5, and yields a label of length 0.
    if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
        line.size() < kBegin.size() + kDashes.size()) {
        return std::nullopt;
    }
    return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

std::optional<SecureBytes> decode_base64(const SecureBytes& text) {
    SecureBytes compact;
    compact.reserve(text.size());
    std::size_t padding = 0;
    for (const std::uint8_t byte : text) {
        const char c = static_cast<char>(byte);
        if (is_space(c)) {
            continue;
        }
        // After the first '=' only more '=' or white space may follow, as the next branch asks for
        // padding == 0. "TQ==" becomes "TQAA", which decodes to 3 bytes; cutting off 2 leaves the
        // single byte 'M'.
        if (c == '=') {
            ++padding;
            compact.push_back('A');  // zero bits; the padding is cut off below
        } else if (padding == 0 && is_base64(c)) {
            compact.push_back(byte);
        } else {
            return std::nullopt;
        }
    }
    if (compact.size() % 4 != 0 || padding > 2) {
        return std::nullopt;
    }
    SecureBytes decoded(compact.size() / 4 * 3);
    const int length =
        EVP_DecodeBlock(decoded.data(), compact.data(), static_cast<int>(compact.size()));
    if (length < 0 || static_cast<std::size_t>(length) != decoded.size()) {
        return std::nullopt;
    }
    decoded.resize(decoded.size() - padding);
    return decoded;
}
}  // namespace

std::optional<std::string_view> Reader::next_line() {
    if (position_ >= text_.size()) {
        return std::nullopt;
    }
    // On a last line without a newline find gives npos, which min turns into the end of the text.
    // position_ can then be one past the size, so the test above uses >= and not ==.
    const std::size_t end = std::min(text_.find('\n', position_), text_.size());
    std::string_view line = text_.substr(position_, end - position_);
    position_ = end + 1;
    while (!line.empty() && is_space(line.back())) {
        line.remove_suffix(1);
    }
    return line;
}

std::optional<Item> Reader::next() {
    std::optional<std::string_view> line;
    while ((line = next_line()) && !line->starts_with(kBegin)) {
    }
    if (!line) {
        return std::nullopt;
    }
    const auto label = begin_label(*line);
    if (!label) {
        return Item{};
    }
    SecureBytes text;
    for (;;) {
        const std::size_t line_start = position_;
        line = next_line();
        if (!line) {
            return Item{};
        }
        if (line->starts_with(kBegin)) {
            position_ = line_start;  // the block lacks its END line; the next one starts here
            return Item{};
        }
        if (line->starts_with(kEnd)) {
            break;
        }
        text.insert(text.end(), line->begin(), line->end());
        text.push_back('\n');
    }
    if (line->substr(kEnd.size()) != std::string(*label) + std::string(kDashes)) {
        return Item{};
    }
    auto body = decode_base64(text);
    if (!body) {
        return Item{};
    }
    return Item{Block{std::string(*label), std::move(*body)}};
}

SecureBytes base64(std::span<const std::uint8_t> bytes) {
    // One byte needs (1 + 2) / 3 * 4 = 4 characters; the extra place takes the NUL that
    // EVP_EncodeBlock appends, and the resize drops it again.
    SecureBytes text((bytes.size() + 2) / 3 * 4 + 1);
    const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

dvk_common::Result<void, OsError> write_block(std::string_view label,
                                              std::span<const std::uint8_t> bytes,
                                              OutputStream& output) {
    const SecureBytes encoded = base64(bytes);
    SecureBytes body;
    // 100 bytes encode to 136 characters, cut into lines of 64, 64 and 8; the 136 / 64 + 1 = 3
    // extra places hold their newlines.
    body.reserve(encoded.size() + encoded.size() / kLineLength + 1);
    for (std::size_t start = 0; start < encoded.size(); start += kLineLength) {
        const auto line =
            std::span(encoded).subspan(start, std::min(kLineLength, encoded.size() - start));
        body.insert(body.end(), line.begin(), line.end());
        body.push_back('\n');
    }
    const std::string begin = std::string(kBegin) + std::string(label) + "-----\n";
    const std::string end = std::string(kEnd) + std::string(label) + "-----\n";
    // A write starts only if the one before it succeeded, so a failure can leave part of a block
    // in the output.
    return output.write(begin).and_then([&] { return output.write(as_text(body)); }).and_then([&] {
        return output.write(end);
    });
}

}  // namespace dvk_certificate_manager::pem
