#include "utf8.hpp"

#include <cstdint>

namespace opcua_binding::detail {

namespace {

// Length of the UTF-8 sequence that begins with `lead` and the range of its
// second byte (which excludes overlong forms, surrogates and code points above
// U+10FFFF); 0 for a byte that cannot begin a sequence.
struct SequenceShape {
    std::size_t length;
    std::uint8_t second_min;
    std::uint8_t second_max;
};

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

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<std::uint8_t>(bytes[i]);
        const SequenceShape shape = shape_of(lead);
        if (shape.length == 0) {
            return Utf8Error{i, 1};
        }
        for (std::size_t k = 1; k < shape.length; ++k) {
            if (i + k >= bytes.size()) {
                return Utf8Error{i, std::nullopt};
            }
            const auto byte = static_cast<std::uint8_t>(bytes[i + k]);
            const std::uint8_t min = k == 1 ? shape.second_min : std::uint8_t{0x80};
            const std::uint8_t max = k == 1 ? shape.second_max : std::uint8_t{0xBF};
            if (byte < min || byte > max) {
                return Utf8Error{i, k};
            }
        }
        i += shape.length;
    }
    return std::nullopt;
}

// Outside ASCII only the Kelvin sign lower-cases to an ASCII letter (k);
// U+0130 gives an i followed by a combining dot, which no word that goes on
// after its i continues with (none of the words the binding asks about ends
// in i).
bool lower_case_starts_with(std::string_view text, std::string_view word) noexcept {
    constexpr std::string_view kelvin_sign = "\xE2\x84\xAA";
    std::size_t at = 0;
    for (const char wanted : word) {
        if (at >= text.size()) {
            return false;
        }
        const char c = text[at];
        if (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') == wanted : c == wanted) {
            ++at;
        } else if (wanted == 'k' && text.substr(at, kelvin_sign.size()) == kelvin_sign) {
            at += kelvin_sign.size();
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace opcua_binding::detail
