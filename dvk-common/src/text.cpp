/*
 * Quotes text for debug output and locates the first invalid UTF-8 in a byte string. Quoting works
 * byte by byte, while the check derives each sequence's length and second-byte range from its lead
 * byte, then tests the bytes that follow.
 */
#include "dvk_common/text.hpp"

#include <array>
#include <cstdint>

namespace dvk_common {

namespace {

// Length of the UTF-8 sequence that begins with `lead` and the range of its
// second byte (which excludes overlong forms, surrogates and code points above
// U+10FFFF); 0 for a byte that cannot begin a sequence.
struct SequenceShape {
    std::size_t length;
    std::uint8_t second_min;
    std::uint8_t second_max;
};

// Bytes 0x80 to 0xC1 and 0xF5 upwards fall through to length 0: they are continuation bytes, leads
// of overlong forms, or leads beyond the Unicode range.
constexpr SequenceShape shape_of(std::uint8_t lead) noexcept {
    if (lead < 0x80) {
        return {1, 0, 0};
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return {2, 0x80, 0xBF};
    }
    if (lead == 0xE0) {
        return {3, 0xA0, 0xBF};
    }
    // Must come before the 0xE1 to 0xEF range, which includes 0xED: a second byte above 0x9F would
    // encode a surrogate.
    if (lead == 0xED) {
        return {3, 0x80, 0x9F};
    }
    if (lead >= 0xE1 && lead <= 0xEF) {
        return {3, 0x80, 0xBF};
    }
    if (lead == 0xF0) {
        return {4, 0x90, 0xBF};
    }
    if (lead >= 0xF1 && lead <= 0xF3) {
        return {4, 0x80, 0xBF};
    }
    if (lead == 0xF4) {
        return {4, 0x80, 0x8F};
    }
    return {0, 0, 0};
}

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
    static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                 '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    out += '"';
    for (char c : text) {
        // char may be signed, and then bytes from 0x80 up would be negative and pass for control
        // characters in the test below.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    out += "\\u{";
                    if (byte >= 0x10) {
                        out += hex[byte >> 4U];
                    }
                    out += hex[byte & 0xfU];
                    out += '}';
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    // Room for the text and both quotes; escapes may still make the string grow.
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

std::optional<Utf8Defect> find_utf8_defect(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        const SequenceShape shape = shape_of(lead);
        if (shape.length == 0) {
            return Utf8Defect{i, 1};
        }
        for (std::size_t k = 1; k < shape.length; ++k) {
            if (i + k >= bytes.size()) {
                // The bytes so far are a valid start, so more input could complete them: E2 82 at
                // the end gives no error length.
                return Utf8Defect{i, std::nullopt};
            }
            const auto byte = static_cast<std::uint8_t>(bytes[i + k]);
            // Only the second byte has a range that depends on the lead; later ones accept 0x80 to
            // 0xBF.
            const std::uint8_t min = k == 1 ? shape.second_min : std::uint8_t{0x80};
            const std::uint8_t max = k == 1 ? shape.second_max : std::uint8_t{0xBF};
            if (byte < min || byte > max) {
                // The length k counts the good bytes before the offending one, which is left out
                // since it may begin a new sequence. For E2 82 41 at offset 0 the defect is {0,
                // 2}.
                return Utf8Defect{i, k};
            }
        }
        i += shape.length;
    }
    return std::nullopt;
}

}  // namespace dvk_common
