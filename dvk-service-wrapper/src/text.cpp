/*
 * Trims white space and prepares bytes for logs, coping with input that is not valid UTF-8.
 * Trimming decodes one code point at a time from each end and stops at the first that is malformed
 * or not white space. Log text has malformed sequences replaced and line breaks and NULs escaped,
 * so one input stays on one line.
 */
#include "dvk_service_wrapper/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "dvk_common/text.hpp"

namespace dvk_service_wrapper {

namespace {

// Takes a code point, not a byte: 0xA0 is a no-break space as a code point but a mere continuation
// byte inside other characters.
bool is_white_space(std::uint32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point that starts at `text[at]` and its length in bytes, for
// well-formed UTF-8; none for anything else.
struct CodePoint {
    std::uint32_t value;
    std::size_t length;
};

// `at` must be below the text's size, as the lead byte is read unchecked.
std::optional<CodePoint> decode_at(std::string_view text, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    if (lead < 0x80) {
        return CodePoint{lead, 1};
    }
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
    } else {
        return std::nullopt;
    }
    // The lead byte only promises a length; the bytes after it may be missing or malformed, so
    // both are checked before they are read below.
    if (at + length > text.size() || dvk_common::find_utf8_defect(text.substr(at, length))) {
        return std::nullopt;
    }
    // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // For E2 80 83 the value goes 0x2, 0x80, 0x2003, which is an em space.
    std::uint32_t value = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        value = (value << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    return CodePoint{value, length};
}

// The start of the code point that ends just before `end`.
std::size_t start_before(std::string_view text, std::size_t end) noexcept {
    // `end` must be above zero. At most three continuation bytes are stepped over, as a sequence
    // has at most four bytes; in malformed text the result may be no real start, which the caller
    // checks.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return start;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto point = decode_at(text, begin);
        if (!point || !is_white_space(point->value)) {
            break;
        }
        begin += point->length;
    }
    std::size_t end = text.size();
    // For text that is all white space, `begin` has already reached the end, so this loop is
    // skipped and the result is empty.
    while (end > begin) {
        const std::size_t start = start_before(text, end);
        const auto point = decode_at(text, start);
        // The decoded point must reach exactly to `end`. In 'a', 0x20, 0x80 the step back lands on
        // the space, but 1 + 1 is not 3, so the stray byte stays and trimming stops.
        if (!point || start + point->length != end || !is_white_space(point->value)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string to_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto defect = dvk_common::find_utf8_defect(bytes);
        if (!defect) {
            out += bytes;
            break;
        }
        out += bytes.substr(0, defect->valid_up_to);
        out += kReplacement;
        // A sequence cut off at the end is one defect of all its bytes.
        const std::size_t bad = defect->error_len.value_or(bytes.size() - defect->valid_up_to);
        // For 'a' followed by a cut-off E2 82, one valid byte and 3 - 1 = 2 bad ones are removed,
        // which ends the loop.
        bytes.remove_prefix(defect->valid_up_to + bad);
    }
    return out;
}

std::string to_log_text(std::string_view bytes) {
    std::string out;
    append_log_text(out, bytes);
    return out;
}

void append_log_text(std::string& out, std::string_view bytes) {
    // One search for each (memchr) rather than one for the three, which
    // looks at each byte three times over: a line may be 64 KiB.
    static constexpr std::string_view kLineBreaking("\r\n\0", 3);
    const bool breaks = std::any_of(kLineBreaking.begin(), kLineBreaking.end(), [bytes](char c) {
        return bytes.find(c) != std::string_view::npos;
    });
    // Ordinary text is appended as it is, without building the intermediate string.
    if (!breaks && !dvk_common::find_utf8_defect(bytes)) {
        out += bytes;
        return;
    }
    // Going byte by byte is sound here because the three escaped characters are ASCII, which never
    // occurs inside a multi-byte UTF-8 sequence.
    for (const char c : to_utf8_lossy(bytes)) {
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out += c;
        }
    }
}

}  // namespace dvk_service_wrapper
