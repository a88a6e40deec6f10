#pragma once

// The two named pipes that carry the wrapped command's standard output and
// standard error from the proxy to the service: their names, the service's
// reader threads, which log every line, their end, and the proxy's client
// side.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/platform/platform.hpp"

namespace dvk_service_wrapper {

inline constexpr std::string_view kNamedPipeTarget = "dvk_service_wrapper::named_pipe";

enum class PipeStream : std::uint8_t { Stdout, Stderr };

// "stdout", "stderr"
[[nodiscard]] std::string_view to_string(PipeStream stream) noexcept;

// "\\.\pipe\dvk-service-wrapper_<stream>_<pipe id>"
[[nodiscard]] std::string pipe_name(PipeStream stream, std::string_view pipe_id);

// A pipe id names files: only decimal digits (ERROR_INVALID_NAME otherwise).
[[nodiscard]] dvk_common::Result<void, platform::OsError> check_pipe_id(std::string_view pipe_id);

// The join handle of a reader thread.
class PipeReaderHandle {
  public:
    struct State;
    PipeReaderHandle(std::thread thread, std::shared_ptr<State> state) noexcept;
    PipeReaderHandle(const PipeReaderHandle&) = delete;
    PipeReaderHandle& operator=(const PipeReaderHandle&) = delete;
    PipeReaderHandle(PipeReaderHandle&&) noexcept = default;
    PipeReaderHandle& operator=(PipeReaderHandle&&) noexcept;
    // Detaches a thread that was not joined: it runs on to its own end.
    ~PipeReaderHandle();

    // Ends the thread's waits: a reader without client ends at once; a
    // reader with one takes what its client still sends (PipeServer::read
    // after a stop) and ends, its output no longer read. Never blocks.
    // `end_pipe_readers` stops readers and tells what they left.
    void stop() const noexcept;

    // Whether the thread has ended; never blocks.
    [[nodiscard]] bool is_finished() const noexcept;

    // Waits for the thread: its result, or none when it ended abnormally.
    [[nodiscard]] std::optional<dvk_common::Result<void, platform::OsError>> join();

  private:
    friend bool end_pipe_readers(std::span<PipeReaderHandle* const> readers,
                                 std::optional<platform::ProcessId> group);

    std::thread thread_;
    std::shared_ptr<State> state_;
};

// Creates the server of the stream's pipe and starts its reader thread,
// which waits for the client and then logs each line at INFO as
// "<stream>: <line>" until the client closes the pipe or the reader is
// stopped; the end of the stream or of its reading ends its last line. A
// line longer than kMaxLineLength is logged in pieces.
[[nodiscard]] dvk_common::Result<PipeReaderHandle, platform::OsError> create_named_pipe_reader(
    platform::Platform& platform, PipeStream stream, std::string_view pipe_id);

// How long a stopped reader may take and log nothing before it is waited
// for no longer: one that takes and logs what its pipe held, however slowly,
// is waited for.
inline constexpr std::chrono::milliseconds kReaderStall{1000};

// Ends the readers of one command's output, once the command's processes
// have ended or were waited for long enough: stops them and waits for each
// to take what its pipe holds, and what writers that still hold it send for
// kStopLinger (kStopDrain at most). The processes that still hold a pipe
// then are looked for once for all the pipes, while the readers linger and
// no longer than they do, and each stream that is no longer read because of
// them gets one WARN that names them, the members of the command's process
// `group` that are still ending apart from the processes outside it, and
// says whether the search was cut off. A reader that takes and logs nothing
// for kReaderStall is left to end by itself, with a WARN. Whether every
// reader has ended.
bool end_pipe_readers(std::span<PipeReaderHandle* const> readers,
                      std::optional<platform::ProcessId> group);

// Whether a reader thread still runs, as one left to end by itself does:
// the process must then end without destroying its static objects, which
// that thread logs through.
[[nodiscard]] bool pipe_readers_running();

// Opens the client end of the stream's pipe.
[[nodiscard]] dvk_common::Result<platform::UniqueFd, platform::OsError> connect_named_pipe(
    platform::Platform& platform, PipeStream stream, std::string_view pipe_id);

}  // namespace dvk_service_wrapper
