#pragma once

// Lines of a byte stream, read through a fixed buffer: a line is every byte
// up to and including the next LF, however long.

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

class LineReader {
  public:
    // Reads at most the span's size; 0 at the end of the stream.
    using Read = std::function<dvk_common::Result<std::size_t, platform::OsError>(std::span<char>)>;

    explicit LineReader(Read read) : read_(std::move(read)) {}

    enum class End : std::uint8_t {
        Lf,          // `line` ends with LF
        EndOfInput,  // the stream ended; `line` holds what came after the last LF, maybe nothing
    };

    // Appends the next line to `line`.
    [[nodiscard]] dvk_common::Result<End, platform::OsError> read_line(std::string& line);

  private:
    Read read_;
    std::array<char, kLineReadBuffer> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// A reader of the descriptor `fd` (not owned); interrupted reads are repeated.
[[nodiscard]] LineReader::Read fd_read(int fd);

}  // namespace dvk_service_wrapper
