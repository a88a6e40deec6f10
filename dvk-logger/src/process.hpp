#pragma once

#include <string>
#include <vector>

namespace dvk_logger::detail {

// The process's command line as the system keeps it, the program path first.
[[nodiscard]] std::vector<std::string> process_arguments();

// The file stem of the program path: "mevra-opcua-server" for
// "/opt/mevra/mevra-opcua-server".
[[nodiscard]] std::string program_name();

}  // namespace dvk_logger::detail
