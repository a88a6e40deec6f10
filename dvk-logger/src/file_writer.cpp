#include "file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace dvk_logger::detail {
namespace {

// What the hand-over buffer starts with: room for 50 lines of 200 bytes.
constexpr std::size_t kInitialLines = 50;
constexpr std::size_t kInitialBytes = kInitialLines * std::size_t{200};
// Lines the writer may fall behind by before new lines are dropped.
constexpr std::size_t kMaxQueuedLines = 128'000;

// The writer thread lets a burst of lines gather before it writes them, so
// that a busy program wakes it once per burst rather than once per line.
constexpr auto kLinger = std::chrono::milliseconds(1);
constexpr std::size_t kBurstBytes = std::size_t{256} * 1024;

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0640;

std::string error_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Creates the folder and its missing parents with kFolderMode.
bool create_folders(const std::filesystem::path& directory) {
    std::filesystem::path path;
    for (const auto& part : directory) {
        path /= part;
        if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// The number of a rotated file name `<base>_r<digits>.log`.
std::optional<std::uint64_t> rotated_number(std::string_view name, std::string_view base) {
    if (!name.starts_with(base) || !name.substr(base.size()).starts_with("_r") ||
        !name.ends_with(".log")) {
        return std::nullopt;
    }
    auto digits = name.substr(base.size() + 2, name.size() - base.size() - 2 - 4);
    if (digits.size() < 5 || digits.size() > 19 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoull(std::string(digits));
}

std::vector<std::pair<std::uint64_t, std::filesystem::path>> rotated_files(
    const std::filesystem::path& directory, std::string_view base) {
    std::vector<std::pair<std::uint64_t, std::filesystem::path>> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (auto number = rotated_number(entry.path().filename().string(), base)) {
            files.emplace_back(*number, entry.path());
        }
    }
    std::sort(files.begin(), files.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    return files;
}

std::filesystem::path current_file(const FileWriterOptions& options) {
    return options.directory / (options.base_name + "_rCURRENT.log");
}

// Opens the current file for appending, with its folder made again when it is
// missing; errno tells why not.
std::optional<RotatingFileWriter::OpenFile> open_current(const FileWriterOptions& options) {
    if (!create_folders(options.directory)) {
        return std::nullopt;
    }
    const int fd =
        ::open(current_file(options).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return std::nullopt;
    }
    return RotatingFileWriter::OpenFile{fd, static_cast<std::uint64_t>(status.st_size),
                                        status.st_dev, status.st_ino};
}

bool unlinked(int fd) {
    struct stat status {};
    return ::fstat(fd, &status) == 0 && status.st_nlink == 0;
}

}  // namespace

std::string to_string(FileWriterError error) {
    switch (error) {
        case FileWriterError::NotAccessible:
            return "Log cannot be written, e.g. because the configured output directory is not "
                   "accessible";
        case FileWriterError::NotADirectory:
            return "Log file cannot be written because the specified path is not a directory";
    }
    return "Log cannot be written";
}

// A tenth of the limit: a cause that went away costs at most that much
// beyond the limit; the floor keeps a tiny limit from trying at every line.
std::uint64_t rotation_retry_bytes(std::uint64_t max_size) noexcept {
    return std::max<std::uint64_t>(max_size / 10, std::uint64_t{64} * 1024);
}

dvk_common::Result<std::unique_ptr<RotatingFileWriter>, FileWriterError> RotatingFileWriter::open(
    FileWriterOptions options) {
    std::error_code error;
    if (std::filesystem::exists(options.directory, error) &&
        !std::filesystem::is_directory(options.directory, error)) {
        return dvk_common::unexpected(FileWriterError::NotADirectory);
    }
    auto file = open_current(options);
    if (!file) {
        return dvk_common::unexpected(errno == ENOTDIR ? FileWriterError::NotADirectory
                                                       : FileWriterError::NotAccessible);
    }
    return std::unique_ptr<RotatingFileWriter>(new RotatingFileWriter(std::move(options), *file));
}

RotatingFileWriter::RotatingFileWriter(FileWriterOptions options, OpenFile file)
    : options_(std::move(options)),
      current_(current_file(options_)),
      file_(file),
      renew_at_(options_.max_size),
      write_failure_(options_.notify),
      rotation_failure_(options_.notify),
      reopen_failure_(options_.notify),
      overflow_(options_.notify) {
    pending_.reserve(kInitialBytes);
    line_lengths_.reserve(kInitialLines);
    thread_ = std::thread([this] { run(); });
}

RotatingFileWriter::~RotatingFileWriter() {
    shutdown();
    if (file_.fd >= 0) {
        ::close(file_.fd);
    }
}

std::filesystem::path RotatingFileWriter::current_path() const {
    return current_;
}

void RotatingFileWriter::write(std::string_view line) {
    std::unique_lock lock(mutex_);
    if (stop_) {
        return;
    }
    if (line_lengths_.size() >= kMaxQueuedLines ||
        (!line_lengths_.empty() && pending_.size() + line.size() > max_queued_bytes)) {
        lock.unlock();
        overflow_.failed("Log lines are dropped: the log file writer is behind");
        return;
    }
    const bool was_empty = line_lengths_.empty();
    const bool was_below_burst = pending_.size() < kBurstBytes;
    pending_.append(line);
    line_lengths_.push_back(static_cast<std::uint32_t>(line.size()));
    ++handed_;
    const bool burst = was_below_burst && pending_.size() >= kBurstBytes;
    lock.unlock();
    if (was_empty || burst) {
        wake_.notify_one();
    }
}

void RotatingFileWriter::flush() {
    std::unique_lock lock(mutex_);
    const auto target = handed_;
    ++flush_waiters_;
    wake_.notify_one();
    written_.wait(lock, [&] { return done_ >= target || finished_; });
    --flush_waiters_;
}

void RotatingFileWriter::shutdown() {
    {
        std::lock_guard lock(mutex_);
        if (stop_) {
            return;
        }
        stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
    }
    written_.notify_all();
}

void RotatingFileWriter::run() {
    std::string bytes;
    std::vector<std::uint32_t> lengths;
    bytes.reserve(kInitialBytes);
    lengths.reserve(kInitialLines);
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stop_ || !line_lengths_.empty(); });
        if (line_lengths_.empty() && stop_) {
            finished_ = true;
            written_.notify_all();
            return;
        }
        wake_.wait_for(lock, kLinger, [&] {
            return stop_ || flush_waiters_ > 0 || pending_.size() >= kBurstBytes;
        });
        bytes.swap(pending_);
        lengths.swap(line_lengths_);
        lock.unlock();
        write_batch(bytes, lengths);
        lock.lock();
        done_ += lengths.size();
        overflow_.recovered();
        bytes.clear();
        lengths.clear();
        written_.notify_all();
    }
}

void RotatingFileWriter::write_batch(const std::string& bytes,
                                     const std::vector<std::uint32_t>& lengths) {
    // A file taken away from outside is seen before the next lines; while a
    // failed renewal waits for its retry, that retry looks at the name too.
    if (!retrying_ && !holds_current()) {
        reopen();
    }
    // The lines go out in as few writes as the rotation allows.
    const std::string_view all = bytes;
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t first_line = 0;
    for (std::size_t line = 0; line < lengths.size(); ++line) {
        if (file_.size + (end - start) > renew_at_) {
            if (write_out(all.substr(start, end - start), line - first_line)) {
                renew();
            }
            start = end;
            first_line = line;
        }
        end += lengths[line];
    }
    write_out(all.substr(start, end - start), lengths.size() - first_line);
}

bool RotatingFileWriter::write_out(std::string_view bytes, std::size_t lines) {
    if (file_.fd < 0) {
        file_.size += bytes.size();
        lost_lines_ += lines;
        return true;
    }
    while (!bytes.empty()) {
        const ssize_t n = ::write(file_.fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            // The lines are dropped; the program goes on and the next batch tries again.
            write_failure_.failed("Failed to write to log file " + current_.string() + ": " +
                                  error_text(error));
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        file_.size += static_cast<std::uint64_t>(n);
        write_failure_.recovered();
    }
    return true;
}

bool RotatingFileWriter::holds_current() const {
    struct stat status {};
    return file_.fd >= 0 && ::stat(current_.c_str(), &status) == 0 &&
           status.st_dev == file_.device && status.st_ino == file_.inode;
}

void RotatingFileWriter::renew() {
    if (!holds_current()) {
        reopen();  // someone else took the file away: there is nothing to rotate
    } else if (file_.size > options_.max_size) {
        rotate();
    } else {  // the file that could not be replaced is back under its name
        renew_at_ = options_.max_size;
        retrying_ = false;
        rotation_failure_.recovered();
        end_reopen_outage();
    }
}

void RotatingFileWriter::rotate() {
    const auto files = rotated_files(options_.directory, options_.base_name);
    const std::uint64_t number = files.empty() ? 0 : files.front().first + 1;
    std::array<char, 32> suffix{};
    std::snprintf(suffix.data(), suffix.size(), "_r%05llu.log",
                  static_cast<unsigned long long>(number));
    const auto rotated = options_.directory / (options_.base_name + suffix.data());
    if (::rename(current_.c_str(), rotated.c_str()) != 0) {
        const int error = errno;  // before the text is put together
        rotation_failure_.failed("Failed to rotate log file " + current_.string() + ": " +
                                 error_text(error));
        retry_later();
        return;
    }
    // When no new current file opens, the lines go on into the rotated one.
    if (reopen()) {
        clean_up();
    }
}

bool RotatingFileWriter::reopen() {
    auto file = open_current(options_);
    if (!file) {
        const int error = errno;
        reopen_failure_.failed("Failed to open log file " + current_.string() + ": " +
                               error_text(error));
        retry_later();
        // A file nobody can reach would only fill the disk unseen.
        if (file_.fd >= 0 && unlinked(file_.fd)) {
            ::close(file_.fd);
            file_.fd = -1;
        }
        return false;
    }
    if (file_.fd >= 0) {
        ::close(file_.fd);
    }
    file_ = *file;
    renew_at_ = options_.max_size;
    retrying_ = false;
    rotation_failure_.recovered();
    end_reopen_outage();
    return true;
}

void RotatingFileWriter::end_reopen_outage() {
    const std::uint64_t lost = std::exchange(lost_lines_, 0);
    reopen_failure_.recovered([&] {
        return "Opened log file " + current_.string() +
               " again; lost log lines: " + std::to_string(lost);
    });
}

void RotatingFileWriter::retry_later() {
    renew_at_ = file_.size + rotation_retry_bytes(options_.max_size);
    retrying_ = true;
}

void RotatingFileWriter::clean_up() const {
    const auto files = rotated_files(options_.directory, options_.base_name);
    for (std::size_t i = options_.max_files_kept; i < files.size(); ++i) {
        std::error_code error;
        std::filesystem::remove(files[i].second, error);
    }
}

}  // namespace dvk_logger::detail
