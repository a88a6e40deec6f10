#include "utf8.hpp"

#include "dvk_common/text.hpp"

namespace opcua_binding::detail {

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
    if (const auto defect = dvk_common::find_utf8_defect(bytes)) {
        return Utf8Error{defect->valid_up_to, defect->error_len};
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
