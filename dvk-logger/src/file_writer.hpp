#pragma once

// The size-rotating log file writer. Lines are handed to one writer thread,
// so a logging thread never waits for the disk: a line is appended to a
// buffer that the writer thread swaps for its own empty one, so the lock is
// held for a copy on one side and a swap on the other. The current file is
// `<base>_rCURRENT.log` in the folder, appended to across restarts; before a
// line is written, a current file already larger than `max_size` becomes
// `<base>_r<NNNNN>.log` with the next number, and only the `max_files_kept`
// newest rotated files are kept.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dvk_common/result.hpp"
#include "notice.hpp"

namespace dvk_logger::detail {

enum class FileWriterError : std::uint8_t { NotAccessible, NotADirectory };
std::string to_string(FileWriterError error);

struct FileWriterOptions {
    std::filesystem::path directory;
    std::string base_name;
    std::uint64_t max_size = 10'000'000;
    std::uint64_t max_files_kept = 5;
    Notify notify = write_to_stderr;
};

class RotatingFileWriter {
  public:
    // Creates the folder (mode 0750) and opens the current file (mode 0640).
    static dvk_common::Result<std::unique_ptr<RotatingFileWriter>, FileWriterError> open(
        FileWriterOptions options);

    RotatingFileWriter(const RotatingFileWriter&) = delete;
    RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;
    RotatingFileWriter(RotatingFileWriter&&) = delete;
    RotatingFileWriter& operator=(RotatingFileWriter&&) = delete;
    ~RotatingFileWriter();

    // Hands one line (with its line end) to the writer thread. After
    // shutdown, and while the writer is too far behind, the line is dropped.
    void write(std::string_view line);
    // Waits until every line handed over before the call is written.
    void flush();
    // Writes what is pending and ends the writer thread; later lines are dropped.
    void shutdown();

    [[nodiscard]] std::filesystem::path current_path() const;

  private:
    explicit RotatingFileWriter(FileWriterOptions options, int fd, std::uint64_t size);
    void run();
    void write_batch(const std::string& bytes, const std::vector<std::uint32_t>& lengths);
    bool write_out(std::string_view bytes);
    void rotate();
    void clean_up() const;

    FileWriterOptions options_;
    // Only the writer thread touches the file.
    int fd_ = -1;
    std::uint64_t size_ = 0;
    OutageNotice write_failure_;
    OutageNotice overflow_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::string pending_;                      // the lines handed over, one after the other
    std::vector<std::uint32_t> line_lengths_;  // of each line in `pending_`
    std::uint64_t handed_ = 0;
    std::uint64_t done_ = 0;
    int flush_waiters_ = 0;
    bool stop_ = false;
    bool finished_ = false;  // the writer thread has written everything and ended
    std::thread thread_;
};

}  // namespace dvk_logger::detail
