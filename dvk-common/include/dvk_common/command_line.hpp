#pragma once

// Command-line words before a parser sees them, and what a parse of them
// ends in.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// What parsing the words after the program name gives: the arguments, or the
// text to print (help, version, usage error), where to print it and the exit
// code.
template <class Args>
struct ParseOutcome {
    std::optional<Args> args;
    std::string text;
    bool to_stderr = false;
    int exit_code = 0;
};

// The words after the program name.
[[nodiscard]] std::vector<std::string> argument_words(int argc, const char* const* argv);

// Prints `text` to standard error or standard output and ends the process
// with `exit_code`.
[[noreturn]] void print_and_exit(std::string_view text, bool to_stderr, int exit_code);

// `parse` of the process's arguments; prints the outcome's text and ends the
// process when it holds no arguments to run with. Only before any thread
// exists, as it may end the process.
template <class Args>
Args parse_or_exit(int argc, const char* const* argv,
                   ParseOutcome<Args> (*parse)(const std::vector<std::string>&)) {
    ParseOutcome<Args> outcome = parse(argument_words(argc, argv));
    if (outcome.args) {
        return std::move(*outcome.args);
    }
    print_and_exit(outcome.text, outcome.to_stderr, outcome.exit_code);
}

}  // namespace dvk_common
