#pragma once

// What the tests of the built program share: its configuration file against
// the API test double, the requests the double has seen, and the wait for a
// state that changes without a line of the program to wait for.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/testing/eventually.hpp"
#include "mevra_api_double/mevra_api_double.hpp"

namespace mevra_opcua_server::testing {

inline std::string program() {
    return MEVRA_OPCUA_SERVER_BINARY;
}

inline std::filesystem::path write_text(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path) << text;
    return path;
}

// `extra` goes at the end, in the mevra section or after it; `logging_extra`
// in the logging section, after the console.
inline std::string config_yaml(std::uint16_t port, const mevra_api_double::MevraApiDouble& api,
                               std::string_view extra = "", std::string_view logging_extra = "") {
    std::ostringstream text;
    text << "opcua:\n  port: " << port << "\n  enable_unencrypted_endpoint: true\n"
         << "logging:\n  console:\n    level: debug\n    without_time: true\n"
         << logging_extra << "mevra:\n  address: " << api.http_url()
         << "\n  api_key: " << mevra_api_double::MevraApiDouble::default_api_key() << "\n"
         << extra;
    return text.str();
}

// The requests of the double for exactly this path (any query).
inline std::size_t requests_to(const mevra_api_double::MevraApiDouble& api, std::string_view path) {
    auto requests = api.requests();
    std::size_t count = 0;
    if (requests) {
        for (const auto& request : *requests) {
            count += request.path == path ? 1 : 0;
        }
    }
    return count;
}

// For states that change without a line of the program to wait for (a
// request the double has seen, a file the exporter has written, a value the
// server shows).
using dvk_common::testing::eventually;

// Whether a server could listen on the port now. Servers bind with address
// reuse, as this probe does: only a socket that listens on the port takes
// it, not one that is merely bound there (free_port's) or a closed
// connection's.
inline bool port_is_free(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace mevra_opcua_server::testing
