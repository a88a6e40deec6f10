#include "dvk_service_wrapper/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dvk_service_wrapper {

using dvk_common::Result;
using dvk_common::unexpected;

Result<LineReader::End, platform::OsError> LineReader::read_line(std::string& line) {
    for (;;) {
        if (begin_ < end_) {
            const auto* first = buffer_.begin() + begin_;
            const auto* last = buffer_.begin() + end_;
            const auto* lf = std::find(first, last, '\n');
            if (lf != last) {
                line.append(first, lf + 1);
                begin_ += static_cast<std::size_t>(lf + 1 - first);
                return End::Lf;
            }
            line.append(first, last);
        }
        begin_ = 0;
        end_ = 0;
        auto count = read_(std::span<char>(buffer_));
        if (!count) {
            return unexpected(std::move(count).error());
        }
        if (*count == 0) {
            return End::EndOfInput;
        }
        end_ = *count;
    }
}

LineReader::Read fd_read(int fd) {
    return [fd](std::span<char> buffer) -> Result<std::size_t, platform::OsError> {
        for (;;) {
            const ssize_t count = ::read(fd, buffer.data(), buffer.size());
            if (count >= 0) {
                return static_cast<std::size_t>(count);
            }
            if (errno != EINTR) {
                return unexpected(platform::last_os_error());
            }
        }
    };
}

}  // namespace dvk_service_wrapper
