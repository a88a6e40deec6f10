#pragma once

// Files and folders through descriptors, so that a folder once opened is the
// one whose entries are read and written, and links are followed only where
// the caller asks for it.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/os_error.hpp"
#include "dvk_certificate_manager/secure_bytes.hpp"
#include "dvk_common/result.hpp"

namespace dvk_certificate_manager::posix {

template <class T>
using Result = dvk_common::Result<T, OsError>;

OsError last_error();

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    ~UniqueFd();

    [[nodiscard]] int get() const { return fd_; }
    // Gives up ownership.
    int release() { return std::exchange(fd_, -1); }
    // Closes now and reports the error of the close, which for a written file
    // can be the error of the write.
    Result<void> close();

  private:
    int fd_ = -1;
};

enum class Links { Follow, DoNotFollow };

// Below, `folder` and `file` are descriptors that the caller keeps owning.

// A folder, by path; with DoNotFollow the last component must not be a link.
Result<UniqueFd> open_directory(const std::filesystem::path& path, Links links);
// A sub-folder that is not a link.
Result<UniqueFd> open_directory_at(int folder, const std::string& name);
// A regular file that is not a link, for reading.
Result<UniqueFd> open_regular_file_at(int folder, const std::string& name);
// Creates or truncates a file that is not a link; gives it `mode` (before any
// byte is written) when `force_mode`, else `mode` less the umask on creation.
Result<UniqueFd> create_file_at(int folder, const std::string& name, mode_t mode, bool force_mode);
// Makes the folder if it is missing, with `mode`, and opens it (not following a link).
Result<UniqueFd> make_directory_at(int folder, const std::string& name, mode_t mode);

Result<SecureBytes> read_all(int file);
// Writes all bytes, then closes.
Result<void> write_all(UniqueFd file, std::span<const std::uint8_t> bytes);

// The names in a folder, without "." and "..", in the system's order.
Result<std::vector<std::string>> list_names(int folder);

struct Listing {
    UniqueFd folder;
    std::vector<std::string> names;
};

// Opens the folder and lists it.
Result<Listing> list_directory(const std::filesystem::path& path, Links links);

Result<struct stat> stat_at(int folder, const std::string& name, Links links);

Result<void> remove_file_at(int folder, const std::string& name);

// An OutputStream into a file.
class FileOutput final : public OutputStream {
  public:
    explicit FileOutput(int file) : file_(file) {}
    dvk_common::Result<void, OsError> write(std::string_view text) override;

  private:
    int file_;
};

}  // namespace dvk_certificate_manager::posix
