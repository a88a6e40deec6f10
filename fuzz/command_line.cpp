// The main program's command line: the words after the program name (the
// input split at NUL bytes) give the record, or a text and an exit status,
// and never an exception; a record writes as the command-line layer.

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mevra_opcua_server/settings/args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string> words = fuzz::words(fuzz::as_text(data, size));
    const mevra_opcua_server::ParseOutcome outcome = mevra_opcua_server::parse_command_line(words);
    if (!outcome.args) {
        fuzz::check(!outcome.text.empty(), "an outcome without a record has a text");
        return 0;
    }
    (void)mevra_opcua_server::to_debug_string(*outcome.args);
    (void)mevra_opcua_server::serialize_args(*outcome.args);
    return 0;
}
