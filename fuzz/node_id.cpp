// Node-id texts: a text that parses prints as a text that parses again to the
// same id, and prints the same way again.

#include "opcua_binding/node_id.hpp"

#include <string>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto id = opcua_binding::parse_node_id(fuzz::as_text(data, size));
    if (!id) {
        return 0;
    }
    const std::string printed = opcua_binding::to_string(*id);
    const auto again = opcua_binding::parse_node_id(printed);
    fuzz::check(again.has_value(), "a printed id parses", printed);
    fuzz::check(*again == *id, "a printed id parses to the same id", printed);
    fuzz::check(opcua_binding::to_string(*again) == printed, "an id prints the same twice",
                printed);
    return 0;
}
