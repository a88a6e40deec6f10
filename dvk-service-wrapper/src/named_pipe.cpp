#include "dvk_service_wrapper/named_pipe.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "dvk_common/text.hpp"
#include "dvk_service_wrapper/line_reader.hpp"
#include "dvk_service_wrapper/platform/holders.hpp"
#include "dvk_service_wrapper/platform/proc.hpp"
#include "dvk_service_wrapper/text.hpp"
#include "dvk_tracing.hpp"

namespace dvk_service_wrapper {

namespace {

using dvk_common::Result;
using dvk_common::unexpected;
using dvk_tracing::Level;
using platform::OsError;

constexpr std::string_view kPipeNamePrefix = R"(\\.\pipe\dvk-service-wrapper)";

// What the system calls a reader thread, until it has ended.
constexpr const char* kReaderThreadName = "pipe reader";

bool aborted(const Result<void, OsError>& result) {
    return !result && result.error().code == platform::win32::kOperationAborted;
}

// "<stream>: <line>", the line trimmed and as log text. Trimming the bytes
// first gives what trimming their lossy form would: no defect is white space.
std::string line_message(PipeStream stream, std::string_view line) {
    std::string message(to_string(stream));
    message += ": ";
    append_log_text(message, trim_white_space(line));
    return message;
}

}  // namespace

struct PipeReaderHandle::State {
    State(PipeStream read_stream, platform::StopEvent stop_event, platform::StopEvent held_event,
          platform::StopEvent ended_event)
        : stream(read_stream),
          stop(std::move(stop_event)),
          held(std::move(held_event)),
          ended(std::move(ended_event)) {}

    const PipeStream stream;
    const platform::StopEvent stop;
    // Raised by the read that sees the stop while a writer still holds the pipe.
    const platform::StopEvent held;
    // Raised with `finished`.
    const platform::StopEvent ended;
    std::atomic<bool> finished{false};
    // Set before `finished`; none when the thread ended abnormally.
    std::optional<Result<void, OsError>> result;
    // Set before `finished`: the reads were cut off while writers held the pipe.
    bool cut_off = false;
    // The client's socket (0: not known), set before the reading starts.
    std::atomic<std::uint64_t> client_socket{0};
    // The bytes taken from the pipe and the lines logged: the end sees from
    // it that a reader goes on, also while it logs what one read took.
    std::atomic<std::uint64_t> progress{0};
};

namespace {

using State = PipeReaderHandle::State;
using Clock = std::chrono::steady_clock;

// The reading of a connected pipe until the client closes its end (success)
// or a read fails, also when cut off after the stop (its error).
Result<void, OsError> read_pipe_lines(platform::PipeServer& pipe, State& state) {
    LineReader reader([&pipe, &state](std::span<char> buffer) {
        auto got = pipe.read(buffer, &state.stop, &state.held);
        if (got) {
            state.progress.fetch_add(*got, std::memory_order_relaxed);
        }
        return got;
    });
    std::string line;
    for (;;) {
        line.clear();
        auto end = reader.read_line(line);
        // A line that is not UTF-8 is shown with its bad bytes replaced; the
        // reading goes on, so that the command never writes into a closed
        // pipe. The end of the stream, or of its reading, ends the last line.
        if (!line.empty()) {
            DVK_INFO(kNamedPipeTarget, line_message(state.stream, line));
            state.progress.fetch_add(1, std::memory_order_relaxed);
        }
        if (!end) {
            return unexpected(std::move(end).error());
        }
        if (*end == LineReader::End::EndOfInput) {
            return {};
        }
    }
}

Result<void, OsError> pipe_reader_thread(platform::PipeServer& pipe, State& state) {
    const std::string stop_reading = "stop reading " + std::string(to_string(state.stream));
    DVK_DEBUG(kNamedPipeTarget, "connect to named pipe");
    // A client that connected before this wait is taken as connected
    // (ERROR_PIPE_CONNECTED on Windows counts as success too).
    if (auto connected = pipe.wait_for_client(&state.stop); !connected) {
        // Stopped before a client came: there was nothing to read.
        if (aborted(connected)) {
            DVK_DEBUG(kNamedPipeTarget, stop_reading);
            return {};
        }
        return unexpected(std::move(connected).error());
    }
    state.client_socket.store(pipe.client_socket().value_or(0), std::memory_order_release);
    DVK_DEBUG(kNamedPipeTarget, "start reading from pipe");
    state.cut_off = aborted(read_pipe_lines(pipe, state));
    DVK_DEBUG(kNamedPipeTarget, stop_reading);
    return {};
}

// A reader that the end waits for, and since when it has got nowhere.
struct Watched {
    State* state;
    std::uint64_t progress = 0;
    Clock::time_point stall_end;
    bool given_up = false;
};

// Waits until each reader has ended, or with `or_held` has found its pipe
// held by writers at its stop. A reader that takes and logs nothing for
// kReaderStall is waited for no longer.
void await_readers(std::vector<Watched>& watched, bool or_held) {
    const auto settled = [or_held](const Watched& reader) {
        return reader.given_up || reader.state->finished.load(std::memory_order_acquire) ||
               (or_held && reader.state->held.raised());
    };
    for (;;) {
        std::vector<pollfd> events;
        auto wake = Clock::time_point::max();
        for (const Watched& reader : watched) {
            if (settled(reader)) {
                continue;
            }
            events.push_back({reader.state->ended.fd(), POLLIN, 0});
            if (or_held) {
                events.push_back({reader.state->held.fd(), POLLIN, 0});
            }
            wake = std::min(wake, reader.stall_end);
        }
        if (events.empty()) {
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
        if (::poll(events.data(), events.size(),
                   static_cast<int>(std::max<std::int64_t>(left.count(), 0))) < 0 &&
            errno != EINTR) {
            return;
        }
        const auto now = Clock::now();
        for (Watched& reader : watched) {
            const auto progress = reader.state->progress.load(std::memory_order_relaxed);
            if (progress != reader.progress) {
                reader.progress = progress;
                reader.stall_end = now + kReaderStall;
            } else if (now >= reader.stall_end && !settled(reader)) {
                reader.given_up = true;
            }
        }
    }
}

// "<pid> (<name>), ..." of the holders of `socket` in `group` or outside it,
// the names as the output.
std::string holders_of(const platform::HolderSearch& search, std::uint64_t socket,
                       std::optional<platform::ProcessId> group, bool members) {
    std::string holders;
    for (const auto& holder : search.holders) {
        if (holder.socket == socket && (group && holder.group == *group) == members) {
            holders += (holders.empty() ? "" : ", ") + std::to_string(holder.pid) + " (" +
                       to_utf8_lossy(holder.name) + ")";
        }
    }
    return holders;
}

// The warning with `fields`, and with the note that the search was cut off.
template <class... Fields>
void warn_with(const std::string& message, bool cut_off, Fields&&... fields) {
    if (cut_off) {
        DVK_WARN(kNamedPipeTarget, message, std::forward<Fields>(fields)...,
                 dvk_tracing::Field(
                     "search",
                     "cut off after " + std::to_string(platform::kStopLinger.count()) + " ms"));
    } else {
        DVK_WARN(kNamedPipeTarget, message, std::forward<Fields>(fields)...);
    }
}

// Members of the command's group hold its output only while they are still
// ending, past the wait for them: they are named apart from the processes
// outside the group.
void warn_no_longer_read(const State& state, const platform::HolderSearch& search,
                         std::optional<platform::ProcessId> group) {
    using dvk_tracing::Field;
    const std::uint64_t socket = state.client_socket.load(std::memory_order_acquire);
    const std::string outsiders = holders_of(search, socket, group, false);
    const std::string members = holders_of(search, socket, group, true);
    const std::string stream(to_string(state.stream));
    const std::string outside = stream +
                                " is no longer read: processes outside the wrapped command's "
                                "process group still hold it open";
    if (!outsiders.empty() && !members.empty()) {
        warn_with(outside, search.cut_off, Field("holders", outsiders), Field("members", members));
    } else if (!outsiders.empty()) {
        warn_with(outside, search.cut_off, Field("holders", outsiders));
    } else if (!members.empty()) {
        warn_with(stream +
                      " is no longer read: processes of the wrapped command's process group "
                      "that are still ending hold it open",
                  search.cut_off, Field("members", members));
    } else {
        warn_with(outside, search.cut_off);
    }
}

}  // namespace

bool pipe_readers_running() {
    return platform::runs_thread_named(kReaderThreadName);
}

std::string_view to_string(PipeStream stream) noexcept {
    return stream == PipeStream::Stdout ? "stdout" : "stderr";
}

std::string pipe_name(PipeStream stream, std::string_view pipe_id) {
    std::string name(kPipeNamePrefix);
    name += '_';
    name += to_string(stream);
    name += '_';
    name += pipe_id;
    return name;
}

Result<void, OsError> check_pipe_id(std::string_view pipe_id) {
    const bool digits =
        !pipe_id.empty() && pipe_id.size() <= 20 &&
        std::all_of(pipe_id.begin(), pipe_id.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
        return unexpected(platform::win32_error(platform::win32::kInvalidName));
    }
    return {};
}

PipeReaderHandle::PipeReaderHandle(std::thread thread, std::shared_ptr<State> state) noexcept
    : thread_(std::move(thread)), state_(std::move(state)) {}

PipeReaderHandle& PipeReaderHandle::operator=(PipeReaderHandle&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) {
            thread_.detach();
        }
        thread_ = std::move(other.thread_);
        state_ = std::move(other.state_);
    }
    return *this;
}

PipeReaderHandle::~PipeReaderHandle() {
    if (thread_.joinable()) {
        thread_.detach();
    }
}

void PipeReaderHandle::stop() const noexcept {
    if (state_ != nullptr) {
        state_->stop.raise();
    }
}

bool PipeReaderHandle::is_finished() const noexcept {
    return state_ == nullptr || state_->finished.load(std::memory_order_acquire);
}

std::optional<Result<void, OsError>> PipeReaderHandle::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
    if (state_ == nullptr) {
        return std::nullopt;
    }
    return state_->result;
}

Result<PipeReaderHandle, OsError> create_named_pipe_reader(platform::Platform& platform,
                                                           PipeStream stream,
                                                           std::string_view pipe_id) {
    dvk_tracing::SpanGuard span(Level::Debug, kNamedPipeTarget, "create_named_pipe_reader");
    if (auto checked = check_pipe_id(pipe_id); !checked) {
        return unexpected(std::move(checked).error());
    }
    const std::string name = pipe_name(stream, pipe_id);
    DVK_DEBUG(kNamedPipeTarget, "create named pipe '" + name + "'");
    auto server = platform.create_pipe_server(name);
    if (!server) {
        return unexpected(std::move(server).error());
    }
    std::array<std::optional<platform::StopEvent>, 3> events;
    for (auto& event : events) {
        auto created = platform::StopEvent::create();
        if (!created) {
            return unexpected(std::move(created).error());
        }
        event.emplace(std::move(*created));
    }
    DVK_DEBUG(kNamedPipeTarget, "spawn pipe reader thread");
    auto state = std::make_shared<PipeReaderHandle::State>(
        stream, std::move(*events[0]), std::move(*events[1]), std::move(*events[2]));
    // The thread's spans continue those of its creator, as a child span.
    dvk_tracing::TaskContext context{dvk_tracing::current_task_context().spans};
    try {
        std::thread thread(
            [state, stream, pipe = std::move(*server), context = std::move(context)]() mutable {
                platform::name_this_thread(kReaderThreadName);
                dvk_tracing::ScopedTaskContext scoped(&context);
                try {
                    dvk_tracing::SpanGuard stream_span(Level::Debug, kNamedPipeTarget,
                                                       to_string(stream));
                    state->result = pipe_reader_thread(pipe, *state);
                } catch (...) {
                    state->result.reset();
                }
                // The pipe is closed before the thread counts as ended.
                pipe = platform::PipeServer::connected(platform::UniqueFd());
                state->finished.store(true, std::memory_order_release);
                state->ended.raise();
            });
        return PipeReaderHandle(std::move(thread), std::move(state));
    } catch (const std::system_error& error) {
        return unexpected(platform::errno_error(error.code().value()));
    }
}

bool end_pipe_readers(std::span<PipeReaderHandle* const> readers,
                      std::optional<platform::ProcessId> group) {
    std::vector<Watched> watched;
    for (const PipeReaderHandle* reader : readers) {
        if (reader->state_ != nullptr) {
            reader->stop();
            State* state = reader->state_.get();
            watched.push_back({state, state->progress.load(std::memory_order_relaxed),
                               Clock::now() + kReaderStall});
        }
    }
    // What still holds a pipe once the command's group has ended, or was
    // waited for long enough, is looked for while the readers linger, and no
    // longer.
    await_readers(watched, true);
    std::vector<std::uint64_t> held;
    for (const Watched& reader : watched) {
        const State& state = *reader.state;
        const auto socket = state.client_socket.load(std::memory_order_acquire);
        if (!state.finished.load(std::memory_order_acquire) && state.held.raised() && socket != 0) {
            held.push_back(socket);
        }
    }
    platform::HolderSearch search;
    if (!held.empty()) {
        search = platform::find_socket_holders(held, Clock::now() + platform::kStopLinger);
    }
    await_readers(watched, false);
    bool ended = true;
    for (const Watched& reader : watched) {
        const State* state = reader.state;
        if (!state->finished.load(std::memory_order_acquire)) {
            ended = false;
            DVK_WARN(kNamedPipeTarget,
                     std::string(to_string(state->stream)) +
                         " is no longer read: its reader took and logged nothing for " +
                         std::to_string(kReaderStall.count()) + " ms and is left to end by itself");
        } else if (state->cut_off) {
            warn_no_longer_read(*state, search, group);
        }
    }
    return ended;
}

Result<platform::UniqueFd, OsError> connect_named_pipe(platform::Platform& platform,
                                                       PipeStream stream,
                                                       std::string_view pipe_id) {
    dvk_tracing::SpanGuard span(Level::Debug, kNamedPipeTarget, "connect_named_pipe");
    if (auto checked = check_pipe_id(pipe_id); !checked) {
        return unexpected(std::move(checked).error());
    }
    return platform.connect_pipe_client(pipe_name(stream, pipe_id), platform::kPipeBusyWait);
}

}  // namespace dvk_service_wrapper
