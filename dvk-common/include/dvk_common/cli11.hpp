#pragma once

// Value checks for CLI11 options with the messages of this project: the
// option's value is named with the reason it is refused ("--port: invalid
// value '70000': number too large to fit in target type"). Header-only, so
// that only the users of CLI11 include it.

#include <CLI/CLI.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "dvk_common/result.hpp"
#include "dvk_common/text.hpp"

namespace dvk_common {

// A check from a parse function of the value text that returns a Result whose
// error is the reason text.
template <class Parse>
CLI::Validator value_check(Parse parse) {
    return CLI::Validator(
        [parse = std::move(parse)](std::string& text) -> std::string {
            auto value = parse(text);
            if (value) {
                return {};
            }
            return "invalid value '" + text + "': " + std::string(std::move(value).error());
        },
        "", "value");
}

// Exactly one of `words` (case-sensitive), which must outlive the check.
// `value_optional`: the option may stand without its value, which CLI11
// hands the check as an empty text.
inline CLI::Validator one_of_words(std::span<const std::string_view> words,
                                   bool value_optional = false) {
    return CLI::Validator(
        [words, value_optional](std::string& text) -> std::string {
            if (value_optional && text.empty()) {
                return {};
            }
            for (const auto word : words) {
                if (text == word) {
                    return {};
                }
            }
            std::string message = "invalid value '" + text + "' [possible values: ";
            for (std::size_t i = 0; i < words.size(); ++i) {
                message += i > 0 ? ", " : "";
                message += words[i];
            }
            return message + "]";
        },
        "", "one of");
}

// Text values must be valid UTF-8 (paths need not be).
inline CLI::Validator utf8_text() {
    return value_check([](std::string_view text) -> Result<void, std::string> {
        if (find_utf8_defect(text)) {
            return unexpected(std::string("invalid UTF-8"));
        }
        return {};
    });
}

// "true" and "false", the only values of a Boolean option.
inline constexpr std::string_view kBooleanWords[] = {"true", "false"};

}  // namespace dvk_common
