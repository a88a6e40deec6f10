#pragma once

// The size-rotating log file writer. Lines are handed to one writer thread,
// so a logging thread never waits for the disk: a line is appended to a
// buffer that the writer thread swaps for its own empty one, so the lock is
// held for a copy on one side and a swap on the other. The current file is
// `<base>_rCURRENT.log` in the folder, appended to across restarts; before a
// line is written, a current file already larger than `max_size` becomes
// `<base>_r<NNNNN>.log` with the next number, and only the `max_files_kept`
// newest rotated files are kept.
//
// The writer keeps the current file under its name: when the name no longer
// leads to the open file (deleted or moved from outside, with or without its
// folder), the next lines go into a new current file. A rotation or a new
// current file that fails is told once and tried again only after
// `rotation_retry_bytes` more bytes, so a lasting cause costs neither a
// folder scan per line nor a notice per line. Each of the two is an outage of
// its own: a current file that cannot be made again while a rotation fails is
// told all the same, and once it is made again, the number of lines dropped
// meanwhile.

#include <sys/types.h>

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

// After a rotation or a new current file failed, how many more bytes the
// writer takes before it tries again.
[[nodiscard]] std::uint64_t rotation_retry_bytes(std::uint64_t max_size) noexcept;

// The bytes of lines the writer may fall behind by before new lines are
// dropped, whatever their number; a single longer line is still taken.
inline constexpr std::size_t max_queued_bytes = std::size_t{16} * 1024 * 1024;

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

    // An open current file; `device` and `inode` tell whether its name still
    // leads to it.
    struct OpenFile {
        int fd = -1;
        std::uint64_t size = 0;
        dev_t device = 0;
        ino_t inode = 0;
    };

  private:
    RotatingFileWriter(FileWriterOptions options, OpenFile file);
    void run();
    void write_batch(const std::string& bytes, const std::vector<std::uint32_t>& lengths);
    // `bytes` holds `lines` whole lines.
    bool write_out(std::string_view bytes, std::size_t lines);
    [[nodiscard]] bool holds_current() const;
    void renew();
    void rotate();
    bool reopen();
    // Ends a failed re-open's outage, telling the lines lost in it.
    void end_reopen_outage();
    void retry_later();
    void clean_up() const;

    FileWriterOptions options_;
    std::filesystem::path current_;
    // Only the writer thread touches the file. Without one (`fd` -1: the
    // current file was deleted and cannot be made again) lines are dropped,
    // as the notice told, and `size` counts them all the same, so that the
    // next try comes as it would with a file; `lost_lines_` counts them for
    // the notice that the file is back.
    OpenFile file_;
    std::uint64_t lost_lines_ = 0;
    // The size beyond which the next line renews the current file: the
    // limit, or after a failed rotation or new current file the size at
    // which it is tried again.
    std::uint64_t renew_at_ = 0;
    bool retrying_ = false;
    OutageNotice write_failure_;
    OutageNotice rotation_failure_;
    OutageNotice reopen_failure_;  // opening a new current file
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
