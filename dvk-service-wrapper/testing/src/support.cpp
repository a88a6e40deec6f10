/*
 * Helpers for tests that change environment variables or move text through pipes and files. The
 * descriptor loops retry interrupted calls and handle partial transfers.
 */
#include "dvk_service_wrapper/testing/support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace dvk_service_wrapper::testing {

// Without a value the variable is removed for the scope. The old value is copied first, since
// setenv may invalidate the pointer from getenv.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): tests set variables before starting threads
    if (const char* previous = std::getenv(name_.c_str())) {
        previous_ = previous;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
        ::unsetenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe)
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    } else {
        ::unsetenv(name_.c_str());  // NOLINT(concurrency-mt-unsafe)
    }
}

Pipe make_pipe() {
    std::array<int, 2> ends{};
    // Close-on-exec keeps the ends out of executed programs; an inherited write end would hold
    // back end of file from the reader.
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    return {platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        // A write may be partial: if 4 of 10 bytes go out, the next round sends the other 6.
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Blocks until every write end is closed. A read error also ends the loop, and the text gathered
// so far is returned.
std::string read_to_end(int fd) {
    std::string out;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::read(fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return out;
        }
        out.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return std::move(out).str();
}

}  // namespace dvk_service_wrapper::testing
