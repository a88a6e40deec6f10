/*
 * Turns the raw arguments of main into strings and ends the process after printing a text.
 */
#include "dvk_common/command_line.hpp"

#include <cstdio>
#include <cstdlib>
#include <span>

namespace dvk_common {

std::vector<std::string> argument_words(int argc, const char* const* argv) {
    const std::span<const char* const> all(argv, static_cast<std::size_t>(argc));
    // Skips the program name. With argc 0 there is no first element to skip, so the offset stays 0
    // and the result is empty.
    return {all.begin() + (all.empty() ? 0 : 1), all.end()};
}

void print_and_exit(std::string_view text, bool to_stderr, int exit_code) {
    std::FILE* stream = to_stderr ? stderr : stdout;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    std::exit(exit_code);  // NOLINT(concurrency-mt-unsafe): before any thread exists
}

}  // namespace dvk_common
