/*
 * Formats a double for debug texts so that it always reads as a floating-point number, not as an
 * integer.
 */
#include "dvk_common/debug.hpp"

#include <fmt/format.h>

#include <cmath>

namespace dvk_common {

std::string debug_float(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    auto text = fmt::format("{}", value);
    // Drops the plus sign of a large exponent: "1e+20" becomes "1e20".
    if (auto plus = text.find("e+"); plus != std::string::npos) {
        text.erase(plus + 1, 1);
    }
    // 3.0 is formatted as "3" and gets its ".0" here; "0.5" and "1e20" stay.
    if (text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

}  // namespace dvk_common
