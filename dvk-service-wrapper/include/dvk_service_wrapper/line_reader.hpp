#pragma once

// Lines of a byte stream, read through a fixed buffer: a line is every byte
// up to and including the next LF. A line longer than a bound comes in
// pieces, so that what a reader holds stays bounded whatever the stream is.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/platform/os_error.hpp"

namespace dvk_service_wrapper {

inline constexpr std::size_t kLineReadBuffer = 8192;
// The longest line a reader takes at once; the LF does not count.
inline constexpr std::size_t kMaxLineLength = std::size_t{64} * 1024;

class LineReader {
  public:
    // Reads at most the span's size; 0 at the end of the stream.
    using Read = std::function<dvk_common::Result<std::size_t, platform::OsError>(std::span<char>)>;

    // `max_line` is at least 4, room for any UTF-8 character.
    explicit LineReader(Read read, std::size_t max_line = kMaxLineLength);

    enum class End : std::uint8_t {
        Lf,          // `line` ends with LF
        Piece,       // `line` is a piece of a longer line, which goes on in the next one
        EndOfInput,  // the stream ended; `line` holds what came after the last LF, maybe nothing
    };

    // Appends the next line to `line`, or the next piece of a line longer
    // than the bound: as much of it as the bound holds, less a UTF-8
    // character the bound would cut, which begins the next piece.
    [[nodiscard]] dvk_common::Result<End, platform::OsError> read_line(std::string& line);

  private:
    Read read_;
    std::size_t max_line_;
    std::array<char, kLineReadBuffer> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // The start of a character that ended the last piece, at most 3 bytes.
    std::string carry_;
};

// A reader of the descriptor `fd` (not owned); interrupted reads are repeated.
[[nodiscard]] LineReader::Read fd_read(int fd);

}  // namespace dvk_service_wrapper
