/*
 * Cuts a stream of bytes into lines of bounded length. Each read_line call appends to the caller's
 * string from a buffer that lasts between calls, so bytes read beyond one line serve the next. A
 * line longer than the bound comes out in pieces, and a UTF-8 character cut at the end of a piece
 * waits in carry_ for the following call.
 */
#include "dvk_service_wrapper/line_reader.hpp"

#include <algorithm>
#include <string_view>

#include "dvk_service_wrapper/platform/fd.hpp"

namespace dvk_service_wrapper {

using dvk_common::Result;
using dvk_common::unexpected;

namespace {

// The bytes at the end of `text` that begin a UTF-8 character the next bytes
// would complete: a lead byte with fewer continuation bytes than it needs.
std::size_t incomplete_character(std::string_view text) noexcept {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0U) == 0x80U) {
            continue;
        }
        // A byte that leads no longer character keeps length 1 and is never held back. For text
        // ending in E2 82, the lead byte is found at back 2 and needs 3 bytes, so 2 is returned.
        std::size_t length = 1;
        if (byte >= 0xC2U && byte <= 0xDFU) {
            length = 2;
        } else if (byte >= 0xE0U && byte <= 0xEFU) {
            length = 3;
        } else if (byte >= 0xF0U && byte <= 0xF4U) {
            length = 4;
        }
        return length > back ? back : 0;
    }
    return 0;
}

}  // namespace

// At most 3 bytes are carried over, so a bound of 4 or more leaves room for a new byte in every
// call.
LineReader::LineReader(Read read, std::size_t max_line)
    : read_(std::move(read)), max_line_(std::max<std::size_t>(max_line, 4)) {}

Result<LineReader::End, platform::OsError> LineReader::read_line(std::string& line) {
    const std::size_t start = line.size();
    line += carry_;
    carry_.clear();
    for (;;) {
        if (begin_ < end_) {
            // Counted from start, because the caller's string may already hold text that is not
            // part of this line.
            const std::size_t room = max_line_ - (line.size() - start);
            const std::size_t available = end_ - begin_;
            const auto* first = buffer_.data() + begin_;
            // The LF may follow a line that fills the bound.
            const auto* scanned = first + std::min(available, room + 1);
            if (const auto* lf = std::find(first, scanned, '\n'); lf != scanned) {
                line.append(first, lf + 1);
                begin_ += static_cast<std::size_t>(lf + 1 - first);
                return End::Lf;
            }
            if (available > room) {
                line.append(first, room);
                begin_ += room;
                const std::size_t cut = incomplete_character(std::string_view(line).substr(start));
                carry_.assign(line, line.size() - cut, cut);
                line.resize(line.size() - cut);
                return End::Piece;
            }
            line.append(first, available);
        }
        // The buffer is used up and marked empty before reading, so a failed read leaves no stale
        // bytes. What was appended so far stays in line, also at the end of input.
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
    return [fd](std::span<char> buffer) { return platform::read_some(fd, buffer); };
}

}  // namespace dvk_service_wrapper
