/*
 * Wraps POSIX calls on files and folders so that failures come back as OsError values and
 * descriptors are closed by their owner. Entries are reached by name relative to an open folder
 * descriptor, and the open calls hand back a UniqueFd that the caller then reads, writes or lists
 * through. Functions taking a plain int only borrow the descriptor, while write_all takes the
 * UniqueFd itself and closes it.
 */
#include "posix_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "dvk_common/try.hpp"

namespace dvk_certificate_manager::posix {

namespace {
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_CLOEXEC keeps
// the descriptor out of programs started by exec.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
constexpr int kDirectoryFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY;
}  // namespace

// Has to run straight after the failing call, since any later library call may overwrite errno.
OsError last_error() {
    return OsError(std::error_code(errno, std::system_category()));
}

// Closes the descriptor held so far and drops any error of that close; call close() first where
// the error matters.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    (void)close();
}

Result<void> UniqueFd::close() {
    if (fd_ < 0) {
        return {};
    }
    // fd_ becomes -1 before the result is known, so even a failed close is not tried again on a
    // number the system may have reused. EINTR counts as closed for the same reason.
    const int result = ::close(std::exchange(fd_, -1));
    if (result != 0 && errno != EINTR) {
        return dvk_common::unexpected(last_error());
    }
    return {};
}

Result<UniqueFd> open_directory(const std::filesystem::path& path, Links links) {
    const int flags = kDirectoryFlags | (links == Links::DoNotFollow ? O_NOFOLLOW : 0);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) {
        return dvk_common::unexpected(last_error());
    }
    return UniqueFd(fd);
}

Result<UniqueFd> open_directory_at(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), kDirectoryFlags | O_NOFOLLOW);
    if (fd < 0) {
        return dvk_common::unexpected(last_error());
    }
    return UniqueFd(fd);
}

Result<UniqueFd> open_regular_file_at(int folder, const std::string& name) {
    // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
    UniqueFd file(::openat(folder, name.c_str(), kReadFlags));
    if (file.get() < 0) {
        return dvk_common::unexpected(last_error());
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return dvk_common::unexpected(last_error());
    }
    // The test runs on the open descriptor, not on the name, so the file that was checked is the
    // one that gets read.
    if (!S_ISREG(status.st_mode)) {
        return dvk_common::unexpected(OsError(std::make_error_code(std::errc::invalid_argument)));
    }
    // Clears O_NONBLOCK, which was wanted only for the open.
    if (::fcntl(file.get(), F_SETFL, O_RDONLY) != 0) {
        return dvk_common::unexpected(last_error());
    }
    return file;
}

Result<UniqueFd> create_file_at(int folder, const std::string& name, mode_t mode, bool force_mode) {
    UniqueFd file(::openat(folder, name.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.get() < 0) {
        return dvk_common::unexpected(last_error());
    }
    // The mode given to openat affects only a newly created file and is cut by the umask; fchmod
    // also covers a file that was there before.
    if (force_mode && ::fchmod(file.get(), mode) != 0) {
        return dvk_common::unexpected(last_error());
    }
    return file;
}

Result<UniqueFd> make_directory_at(int folder, const std::string& name, mode_t mode) {
    // An existing entry is accepted and keeps its mode. If it is not a folder, or is a link, the
    // open below fails.
    if (::mkdirat(folder, name.c_str(), mode) != 0 && errno != EEXIST) {
        return dvk_common::unexpected(last_error());
    }
    return open_directory_at(folder, name);
}

// Grows the buffer by one chunk per read and cuts it back to what arrived, until a read returns 0.
// A file of 20000 bytes may come as 16384, 3616 and 0.
Result<SecureBytes> read_all(int file) {
    SecureBytes bytes;
    constexpr std::size_t kChunk = std::size_t{16} * 1024;
    for (;;) {
        const std::size_t used = bytes.size();
        bytes.resize(used + kChunk);
        const ssize_t count = ::read(file, bytes.data() + used, kChunk);
        if (count < 0 && errno == EINTR) {
            bytes.resize(used);
            continue;
        }
        if (count < 0) {
            return dvk_common::unexpected(last_error());
        }
        bytes.resize(used + static_cast<std::size_t>(count));
        if (count == 0) {
            return bytes;
        }
    }
}

Result<void> write_all(UniqueFd file, std::span<const std::uint8_t> bytes) {
    FileOutput output(file.get());
    DVK_TRY(output.write(as_text(bytes)));
    return file.close();
}

Result<std::vector<std::string>> list_names(int folder) {
    // fdopendir takes over its descriptor; give it its own.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return dvk_common::unexpected(last_error());
    }
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
    if (!dir) {
        // Taken before the close, which could change errno.
        const OsError error = last_error();
        ::close(copy);
        return dvk_common::unexpected(error);
    }
    ::rewinddir(dir.get());
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only an errno that was cleared
        // beforehand tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());  // NOLINT(concurrency-mt-unsafe): own stream
        if (entry == nullptr) {
            if (errno != 0) {
                return dvk_common::unexpected(last_error());
            }
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
}

Result<Listing> list_directory(const std::filesystem::path& path, Links links) {
    DVK_TRY_ASSIGN(auto folder, open_directory(path, links));
    DVK_TRY_ASSIGN(auto names, list_names(folder.get()));
    return Listing{std::move(folder), std::move(names)};
}

Result<struct stat> stat_at(int folder, const std::string& name, Links links) {
    struct stat status {};
    const int flags = links == Links::DoNotFollow ? AT_SYMLINK_NOFOLLOW : 0;
    if (::fstatat(folder, name.c_str(), &status, flags) != 0) {
        return dvk_common::unexpected(last_error());
    }
    return status;
}

Result<void> remove_file_at(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) != 0) {
        return dvk_common::unexpected(last_error());
    }
    return {};
}

// A write may take fewer bytes than offered: if 4 of 10 go out, the loop offers the remaining 6.
// After an error, earlier bytes stay written.
dvk_common::Result<void, OsError> FileOutput::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t count = ::write(file_, text.data(), text.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return dvk_common::unexpected(last_error());
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
    return {};
}

}  // namespace dvk_certificate_manager::posix
