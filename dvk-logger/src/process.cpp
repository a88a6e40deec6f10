/*
 * Splits /proc/self/cmdline at its NUL bytes into arguments and takes a short program name from
 * the first one, with "log" as the fallback when there is none.
 */
#include "process.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace dvk_logger::detail {

std::vector<std::string> process_arguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        // Text after the last NUL still counts: "a\0b" gives "a" and "b", and start then lies past
        // the end, which stops the loop.
        if (end == std::string::npos) {
            end = all.size();
        }
        arguments.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::string program_name() {
    const auto arguments = process_arguments();
    if (arguments.empty()) {
        return "log";
    }
    auto stem = std::filesystem::path(arguments.front()).stem().string();
    return stem.empty() ? std::string("log") : stem;
}

}  // namespace dvk_logger::detail
