#pragma once

// The help texts of the command line, laid out from the options of the App.

#include <string>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace mevra_opcua_server {

inline constexpr std::string_view kUsageLine = "Usage: mevra-opcua-server [OPTIONS] [COMMAND]";

// The short form (`-h`) or the long form (`--help`, `help`) of the help.
std::string render_help(const CLI::App& app, bool long_form);

// The help of print-config-file-example (`help print-config-file-example`).
std::string subcommand_help();

}  // namespace mevra_opcua_server
