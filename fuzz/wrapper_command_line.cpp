// The service wrapper's command line: the words after the program name (the
// input split at NUL bytes) give the record, or a text and an exit status,
// and never an exception or an end of the process; a record has its debug
// text and a refusal its text.

#include <string>
#include <string_view>
#include <vector>

#include "dvk_service_wrapper/main.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> words = fuzz::words(fuzz::as_text(data, size));
    const dvk_service_wrapper::ParseOutcome outcome =
        dvk_service_wrapper::parse_command_line(words);
    if (!outcome.args) {
        fuzz::check(!outcome.text.empty(), "an outcome without a record has a text");
        fuzz::check(outcome.exit_code == (outcome.to_stderr ? 2 : 0),
                    "a refusal exits with 2 on the error stream, help and version with 0",
                    outcome.text);
        return 0;
    }
    (void)dvk_service_wrapper::to_debug_string(*outcome.args);
    return 0;
}
