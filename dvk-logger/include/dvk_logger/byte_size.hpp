#pragma once

// Byte sizes as people write them ("10 MB", "1.5 KiB", "80 Mb", "1000") and
// the shortest exact form they are written back in.

#include <cstdint>
#include <string>
#include <string_view>

#include "dvk_common/result.hpp"

namespace dvk_logger {

// How the letter after the number and the prefix is read.
enum class BitLetter : std::uint8_t {
    // "B" is bytes, "b" is bits (as a configuration value).
    CaseSensitive,
    // "B" and "b" are bytes; only "bit"/"bits" make bits (as a command-line value).
    AnyCase,
};

// A number (digits, optionally "." and more digits; exact decimal arithmetic),
// optional blanks, then an optional unit: a prefix K, M, G, T, P, E (any case),
// an optional "i" for 1024-based multiples, then an optional B (bytes), b (bits)
// or "B"/"b" followed by "it" or "its" (bits). A fraction of a byte is rounded
// up. White space around the text is ignored. Errors are fixed texts:
// "no value can be found", "the character '<c>' is not a number",
// "value number is too long", "the character '<c>' is incorrect (<expected>)",
// "the value <number> exceeds the valid range".
dvk_common::Result<std::uint64_t, std::string> parse_byte_size(std::string_view text,
                                                               BitLetter bits);

// The count in the largest of EiB, EB, PiB, PB ... KiB, KB (binary before
// decimal at each magnitude) that is not larger than the count and divides it
// to at most three decimal places, without trailing zeros: "10 MB", "1.5 KiB",
// "1234.567 KB"; otherwise the count and " B". Reads back to the same count.
std::string format_byte_size(std::uint64_t bytes);

}  // namespace dvk_logger
