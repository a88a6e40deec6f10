#include "notice.hpp"

#include <unistd.h>

#include <string>

namespace dvk_logger::detail {

void write_to_stderr(std::string_view line) noexcept {
    try {
        std::string text(line);
        text += '\n';
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::write(2, rest.data(), rest.size());
            if (n <= 0) {
                return;  // nowhere left to tell it
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    } catch (...) {  // NOLINT(bugprone-empty-catch): out of memory while reporting
    }
}

}  // namespace dvk_logger::detail
