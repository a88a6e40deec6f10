#pragma once

// Command-line words before a parser sees them.

#include <string>
#include <vector>

namespace dvk_common {

// "-x=value" becomes "-x" and "value", so that a short option takes its value
// after "=" as a long option does ("--name=value"), and "--name=" becomes
// "--name" and an empty value; parsers such as CLI11 would keep the "=" in the
// value of a short option and take "--name=" for an option without its value.
// Words after "--" stay as they are.
inline std::vector<std::string> split_option_values(std::vector<std::string> words) {
    std::vector<std::string> out;
    out.reserve(words.size() + 2);
    bool options_ended = false;
    for (auto& word : words) {
        options_ended = options_ended || word == "--";
        if (!options_ended && word.size() >= 3 && word[0] == '-' && word[1] != '-' &&
            word[2] == '=') {
            out.push_back(word.substr(0, 2));
            out.push_back(word.substr(3));
        } else if (!options_ended && word.size() > 3 && word.starts_with("--") &&
                   word.find('=') == word.size() - 1) {
            out.push_back(word.substr(0, word.size() - 1));
            out.emplace_back();
        } else {
            out.push_back(std::move(word));
        }
    }
    return out;
}

}  // namespace dvk_common
