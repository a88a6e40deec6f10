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
#include <system_error>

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

int open_current(const std::filesystem::path& path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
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

dvk_common::Result<std::unique_ptr<RotatingFileWriter>, FileWriterError> RotatingFileWriter::open(
    FileWriterOptions options) {
    std::error_code error;
    if (std::filesystem::exists(options.directory, error) &&
        !std::filesystem::is_directory(options.directory, error)) {
        return dvk_common::unexpected(FileWriterError::NotADirectory);
    }
    if (!create_folders(options.directory)) {
        return dvk_common::unexpected(errno == ENOTDIR ? FileWriterError::NotADirectory
                                                       : FileWriterError::NotAccessible);
    }
    const int fd = open_current(current_file(options));
    if (fd < 0) {
        return dvk_common::unexpected(FileWriterError::NotAccessible);
    }
    struct stat status {};
    const std::uint64_t size =
        ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    return std::unique_ptr<RotatingFileWriter>(
        new RotatingFileWriter(std::move(options), fd, size));
}

RotatingFileWriter::RotatingFileWriter(FileWriterOptions options, int fd, std::uint64_t size)
    : options_(std::move(options)),
      fd_(fd),
      size_(size),
      write_failure_(options_.notify),
      overflow_(options_.notify) {
    pending_.reserve(kInitialBytes);
    line_lengths_.reserve(kInitialLines);
    thread_ = std::thread([this] { run(); });
}

RotatingFileWriter::~RotatingFileWriter() {
    shutdown();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

std::filesystem::path RotatingFileWriter::current_path() const {
    return current_file(options_);
}

void RotatingFileWriter::write(std::string_view line) {
    std::unique_lock lock(mutex_);
    if (stop_) {
        return;
    }
    if (line_lengths_.size() >= kMaxQueuedLines) {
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
    // The lines go out in as few writes as the rotation allows.
    const std::string_view all = bytes;
    std::size_t start = 0;
    std::size_t end = 0;
    for (const auto length : lengths) {
        if (size_ + (end - start) > options_.max_size) {
            if (write_out(all.substr(start, end - start))) {
                rotate();
            }
            start = end;
        }
        end += length;
    }
    write_out(all.substr(start, end - start));
}

bool RotatingFileWriter::write_out(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The lines are dropped; the program goes on and the next batch tries again.
            write_failure_.failed("Failed to write to log file " + current_path().string() + ": " +
                                  error_text(n < 0 ? errno : ENOSPC));
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
        write_failure_.recovered();
    }
    return true;
}

void RotatingFileWriter::rotate() {
    const auto files = rotated_files(options_.directory, options_.base_name);
    const std::uint64_t number = files.empty() ? 0 : files.front().first + 1;
    std::array<char, 32> suffix{};
    std::snprintf(suffix.data(), suffix.size(), "_r%05llu.log",
                  static_cast<unsigned long long>(number));
    const auto rotated = options_.directory / (options_.base_name + suffix.data());
    const auto current = current_path();
    if (::rename(current.c_str(), rotated.c_str()) != 0) {
        write_failure_.failed("Failed to rotate log file " + current.string() + ": " +
                              error_text(errno));
        return;
    }
    const int fd = open_current(current);
    if (fd < 0) {
        write_failure_.failed("Failed to open log file " + current.string() + ": " +
                              error_text(errno));
        return;  // the old descriptor keeps writing into the rotated file
    }
    ::close(fd_);
    fd_ = fd;
    size_ = 0;
    clean_up();
}

void RotatingFileWriter::clean_up() const {
    const auto files = rotated_files(options_.directory, options_.base_name);
    for (std::size_t i = options_.max_files_kept; i < files.size(); ++i) {
        std::error_code error;
        std::filesystem::remove(files[i].second, error);
    }
}

}  // namespace dvk_logger::detail
