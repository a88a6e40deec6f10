#pragma once

// One owner of a file descriptor, and of a directory stream; the read of a
// descriptor.

#include <dirent.h>

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/platform/os_error.hpp"

namespace dvk_service_wrapper::platform {

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

// Reads what `fd` gives, at most `buffer.size()` bytes; 0 at its end.
// Interrupted reads are repeated.
[[nodiscard]] dvk_common::Result<std::size_t, OsError> read_some(int fd, std::span<char> buffer);

struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace dvk_service_wrapper::platform
