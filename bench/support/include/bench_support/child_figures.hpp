#pragma once

// A benchmark that measures each design in a child process of its own (so
// that one design's heap and threads do not weigh on the other's figures)
// runs the child and reads back the figures it prints.

#include <stdio.h>

#include <array>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>

namespace bench_support {

// Runs `command` and reads every "name=value" of its standard output (a
// name runs from the blank before the "="); throws when the command cannot
// start or does not end with status 0.
inline std::map<std::string, double> child_figures(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("could not start " + command);
    }
    std::array<char, 512> line{};
    std::string output;
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
        output += line.data();
    }
    if (::pclose(pipe) != 0) {
        throw std::runtime_error("measurement failed: " + command);
    }
    std::map<std::string, double> figures;
    std::size_t at = 0;
    while ((at = output.find('=', at)) != std::string::npos) {
        const std::size_t space = output.rfind(' ', at);
        const std::size_t key_start = space == std::string::npos ? 0 : space + 1;
        figures[output.substr(key_start, at - key_start)] =
            std::strtod(output.c_str() + at + 1, nullptr);
        ++at;
    }
    return figures;
}

}  // namespace bench_support
