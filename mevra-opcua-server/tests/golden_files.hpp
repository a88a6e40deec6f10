/*
 * Reads a golden file whole, in binary mode so that line ends stay unchanged; an unreadable file
 * gives an empty text.
 */
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace mevra_opcua_server::testing {

// The text of tests/golden/<name>.
inline std::string golden(const std::string& name) {
    std::ifstream in(std::string(MEVRA_OPCUA_SERVER_GOLDEN_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace mevra_opcua_server::testing
