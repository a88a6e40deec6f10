/*
 * Converts between written sizes and byte counts with integers only, so no floating-point error
 * can enter. parse_byte_size trims the text, reads the digits and passes what follows them to
 * read_unit, which gives a multiplier and a bits flag, with read_bit_suffix handling what comes
 * after a B. The parts are then combined in 128 bits, divided by eight for bits and rounded up.
 * format_byte_size goes the other way and accepts a unit only when three decimals express the
 * count exactly.
 */
#include "dvk_logger/byte_size.hpp"

#include <array>
#include <cctype>
#include <limits>

namespace dvk_logger {
namespace {

using u128 = unsigned __int128;

// Digits count as written, trailing zeros included, so a fraction of 29 zeros is refused.
constexpr std::size_t kMaxFractionDigits = 28;

std::string quoted(char c) {
    return std::string("'") + c + "'";
}

dvk_common::unexpected<std::string> not_a_number(char c) {
    return dvk_common::unexpected("the character " + quoted(c) + " is not a number");
}

dvk_common::unexpected<std::string> incorrect(char c, std::string_view expected) {
    return dvk_common::unexpected("the character " + quoted(c) + " is incorrect (" +
                                  std::string(expected) + ")");
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char upper(char c) {
    // std::toupper is undefined for negative values, which a signed char holds for bytes above
    // 0x7F.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// The unit that follows the number: its multiplier and whether it counts bits.
struct Unit {
    // The defaults stand for a missing unit: plain bytes.
    std::uint64_t factor = 1;
    bool bits = false;
};

// The "it"/"its" after a B or b; `pos` points behind that letter.
dvk_common::Result<void, std::string> read_bit_suffix(std::string_view text, std::size_t pos,
                                                      Unit& unit) {
    if (pos == text.size()) {
        return {};
    }
    if (upper(text[pos]) != 'I') {
        return incorrect(text[pos], "'i' or no character is expected");
    }
    ++pos;
    if (pos == text.size()) {
        // After a lone "Bi" there is no next character to name, so the message names the i, in
        // lower case even if it was typed as I.
        return incorrect('i', "no character is expected");
    }
    if (upper(text[pos]) != 'T') {
        return incorrect(text[pos], "'t' is expected");
    }
    ++pos;
    // Set whatever the case of the B, so "MBit" means bits in both modes.
    unit.bits = true;
    if (pos == text.size()) {
        return {};
    }
    if (upper(text[pos]) != 'S') {
        return incorrect(text[pos], "'s' or no character is expected");
    }
    ++pos;
    if (pos != text.size()) {
        return incorrect(text[pos], "no character is expected");
    }
    return {};
}

dvk_common::Result<Unit, std::string> read_unit(std::string_view text, BitLetter letter) {
    Unit unit;
    if (text.empty()) {
        return unit;
    }
    std::size_t pos = 0;
    // Takes `pos` by reference, so `pos` must stand on the B when this is called: at 0 without a
    // prefix, behind the prefix otherwise.
    const auto b_letter = [&](char c) {
        if (c == 'b' && letter == BitLetter::CaseSensitive) {
            unit.bits = true;
        }
        return read_bit_suffix(text, pos + 1, unit);
    };
    const char first = upper(text[0]);
    if (first == 'B') {
        if (auto ok = b_letter(text[0]); !ok) {
            return dvk_common::unexpected(std::move(ok).error());
        }
        return unit;
    }
    // The order carries the meaning: the index of a letter is one less than its power, so M at
    // index 1 multiplies twice. The largest factor, 1024 six times for E, is 2^60 and fits 64
    // bits.
    constexpr std::string_view kPrefixes = "KMGTPE";
    const std::size_t power = kPrefixes.find(first);
    if (power == std::string_view::npos) {
        return incorrect(text[0],
                         "'B', 'K', 'M', 'G', 'T', 'P' or 'E' or no character is expected");
    }
    ++pos;
    bool binary = false;
    if (pos < text.size() && upper(text[pos]) == 'I') {
        binary = true;
        ++pos;
    }
    for (std::size_t i = 0; i <= power; ++i) {
        unit.factor *= binary ? 1024 : 1000;
    }
    // The B may be left out: "5 Ki" is 5120 bytes.
    if (pos == text.size()) {
        return unit;
    }
    if (upper(text[pos]) != 'B') {
        return incorrect(text[pos], "'B' or no character is expected");
    }
    if (auto ok = b_letter(text[pos]); !ok) {
        return dvk_common::unexpected(std::move(ok).error());
    }
    return unit;
}

}  // namespace

dvk_common::Result<std::uint64_t, std::string> parse_byte_size(std::string_view text,
                                                               BitLetter bits) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const std::size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) {
        return dvk_common::unexpected(std::string("no value can be found"));
    }
    text = text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
    // Signs and a leading point fail here, so "-1" and ".5" are refused with their first character
    // named.
    if (!is_digit(text[0])) {
        return not_a_number(text[0]);
    }
    std::size_t pos = 0;
    u128 whole = 0;
    constexpr u128 kWholeLimit = u128{1} << 96U;
    bool too_long = false;
    while (pos < text.size() && is_digit(text[pos])) {
        whole = whole * 10 + static_cast<unsigned>(text[pos] - '0');
        // The flag stays set because a long run of digits can wrap `whole` back to a small number.
        // A value below 2^96 cannot wrap in one step, so the limit is noticed first.
        too_long = too_long || whole >= kWholeLimit;
        ++pos;
    }
    std::string_view fraction;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (pos == text.size()) {
            return not_a_number('.');
        }
        if (!is_digit(text[pos])) {
            return not_a_number(text[pos]);
        }
        const std::size_t start = pos;
        while (pos < text.size() && is_digit(text[pos])) {
            ++pos;
        }
        fraction = text.substr(start, pos - start);
    }
    // Checked only after the fraction is scanned, so a wrong character right after the point is
    // reported before the length.
    if (too_long || fraction.size() > kMaxFractionDigits) {
        return dvk_common::unexpected(std::string("value number is too long"));
    }
    const std::string_view number = text.substr(0, pos);
    // Only plain spaces are skipped; a tab before the unit reaches read_unit and is refused.
    while (pos < text.size() && text[pos] == ' ') {
        ++pos;
    }
    auto unit = read_unit(text.substr(pos), bits);
    if (!unit) {
        return dvk_common::unexpected(std::move(unit).error());
    }
    const std::uint64_t divisor = unit->bits ? 8 : 1;
    const auto exceeds = [&] {
        return dvk_common::unexpected("the value " + std::string(number) +
                                      " exceeds the valid range");
    };
    // Beyond this the whole part alone, even counted in bits, exceeds 64 bits;
    // below it the product with any factor (at most 2^60) fits 128 bits.
    if (whole >= (u128{1} << 67U)) {
        return exceeds();
    }
    const u128 factor = unit->factor;
    // factor * 0.<fraction>, from the last digit up: floor((d * f + floor(y)) / 10)
    // is floor((d * f + y) / 10), so the integer part stays exact and any
    // remainder marks a fraction of a byte.
    u128 fraction_part = 0;
    bool inexact = false;
    // For "1.25 KB" the digit 5 gives 5000 / 10 = 500, then 2 gives (2000 + 500) / 10 = 250, for a
    // total of 1250. For "0.3" the sum 3 leaves a remainder, so the result becomes 1 byte.
    for (auto digit = fraction.rbegin(); digit != fraction.rend(); ++digit) {
        const u128 sum = static_cast<unsigned>(*digit - '0') * factor + fraction_part;
        inexact = inexact || sum % 10 != 0;
        fraction_part = sum / 10;
    }
    const u128 total = whole * factor + fraction_part;
    u128 count = total / divisor;
    // One step up is enough even when both conditions hold: at most 7 leftover bits plus part of a
    // bit stay below a whole byte.
    if (total % divisor != 0 || inexact) {
        ++count;
    }
    // Still needed after the earlier limit: "16 EiB" has a small whole part but makes 2^64, one
    // more than fits.
    if (count > std::numeric_limits<std::uint64_t>::max()) {
        return exceeds();
    }
    return static_cast<std::uint64_t>(count);
}

std::string format_byte_size(std::uint64_t bytes) {
    struct Named {
        std::string_view name;
        std::uint64_t size;
    };
    constexpr std::uint64_t kKi = 1024;
    constexpr std::uint64_t kK = 1000;
    // The first unit that fits wins, so the order decides between exact forms: 512000 becomes "500
    // KiB", not "512 KB".
    constexpr std::array<Named, 12> kUnits = {{
        {"EiB", kKi * kKi * kKi * kKi * kKi * kKi},
        {"EB", kK * kK * kK * kK * kK * kK},
        {"PiB", kKi * kKi * kKi * kKi * kKi},
        {"PB", kK * kK * kK * kK * kK},
        {"TiB", kKi * kKi * kKi * kKi},
        {"TB", kK * kK * kK * kK},
        {"GiB", kKi * kKi * kKi},
        {"GB", kK * kK * kK},
        {"MiB", kKi * kKi},
        {"MB", kK * kK},
        {"KiB", kKi},
        {"KB", kK},
    }};
    for (const auto& unit : kUnits) {
        if (unit.size > bytes) {
            continue;
        }
        // Widened first, since a large count times 1000 overflows 64 bits.
        const u128 thousandths = u128{bytes} * 1000;
        if (thousandths % unit.size != 0) {
            continue;
        }
        const u128 quotient = thousandths / unit.size;
        std::string text = std::to_string(static_cast<std::uint64_t>(quotient / 1000));
        auto fraction = static_cast<unsigned>(quotient % 1000);
        if (fraction != 0) {
            // Adding 1000 and dropping the first digit keeps leading zeros: 1025 bytes leave 25,
            // which becomes "025" and gives "1.025 KB". A fraction of 500 is cut to "5"; being
            // nonzero, it keeps at least one digit.
            std::string digits = std::to_string(1000 + fraction).substr(1);
            digits.erase(digits.find_last_not_of('0') + 1);
            text += '.';
            text += digits;
        }
        text += ' ';
        text += unit.name;
        return text;
    }
    // Only counts below 1000 get here, zero included, because KB expresses any larger count
    // exactly in three decimals.
    return std::to_string(bytes) + " B";
}

}  // namespace dvk_logger
