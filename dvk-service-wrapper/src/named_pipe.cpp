#include "dvk_service_wrapper/named_pipe.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "dvk_common/text.hpp"
#include "dvk_service_wrapper/line_reader.hpp"
#include "dvk_service_wrapper/text.hpp"
#include "dvk_tracing.hpp"

namespace dvk_service_wrapper {

namespace {

using dvk_common::Result;
using dvk_common::unexpected;
using dvk_tracing::Level;
using platform::OsError;

constexpr std::string_view kPipeNamePrefix = R"(\\.\pipe\dvk-service-wrapper)";

bool aborted(const Result<void, OsError>& result) {
    return !result && result.error().code == platform::win32::kOperationAborted;
}

Result<void, OsError> pipe_reader_thread(platform::PipeServer& pipe, PipeStream stream,
                                         const platform::StopEvent& stop) {
    const std::string stop_reading = "stop reading " + std::string(to_string(stream));
    DVK_DEBUG(kNamedPipeTarget, "connect to named pipe");
    // A client that connected before this wait is taken as connected
    // (ERROR_PIPE_CONNECTED on Windows counts as success too).
    if (auto connected = pipe.wait_for_client(&stop); !connected) {
        // Stopped before a client came: there was nothing to read.
        if (aborted(connected)) {
            DVK_DEBUG(kNamedPipeTarget, stop_reading);
            return {};
        }
        return unexpected(std::move(connected).error());
    }
    DVK_DEBUG(kNamedPipeTarget, "start reading from pipe");
    if (aborted(read_pipe_lines(pipe, stream, &stop))) {
        std::string holders;
        for (const auto& holder : pipe.client_holders()) {
            holders += (holders.empty() ? "" : ", ") + holder;
        }
        const std::string message =
            std::string(to_string(stream)) +
            " is no longer read: processes outside the wrapped command's process group still "
            "hold it open";
        if (holders.empty()) {
            DVK_WARN(kNamedPipeTarget, message);
        } else {
            DVK_WARN(kNamedPipeTarget, message, {"holders", holders});
        }
    }
    DVK_DEBUG(kNamedPipeTarget, stop_reading);
    return {};
}

// "<stream>: <line>", the line trimmed; copied only when it is not UTF-8.
std::string line_message(PipeStream stream, std::string_view line) {
    std::string message(to_string(stream));
    message += ": ";
    if (dvk_common::find_utf8_defect(line)) {
        message += trim_white_space(to_utf8_lossy(line));
    } else {
        message += trim_white_space(line);
    }
    return message;
}

}  // namespace

struct PipeReaderHandle::State {
    explicit State(platform::StopEvent stop_event) : stop(std::move(stop_event)) {}

    std::atomic<bool> finished{false};
    // Set before `finished`; none when the thread ended abnormally.
    std::optional<Result<void, OsError>> result;
    const platform::StopEvent stop;
};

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

Result<void, OsError> read_pipe_lines(platform::PipeServer& pipe, PipeStream stream,
                                      const platform::StopEvent* stop) {
    LineReader reader([&pipe, stop](std::span<char> buffer) { return pipe.read(buffer, stop); });
    std::string line;
    for (;;) {
        line.clear();
        auto end = reader.read_line(line);
        if (!end) {
            return unexpected(std::move(end).error());
        }
        // Text after the last LF is dropped with the end of the stream.
        if (*end == LineReader::End::EndOfInput) {
            return {};
        }
        // A line that is not UTF-8 is shown with its bad bytes replaced; the
        // reading goes on, so that the command never writes into a closed pipe.
        DVK_INFO(kNamedPipeTarget, line_message(stream, line));
    }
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
    auto stop = platform::StopEvent::create();
    if (!stop) {
        return unexpected(std::move(stop).error());
    }
    DVK_DEBUG(kNamedPipeTarget, "spawn pipe reader thread");
    auto state = std::make_shared<PipeReaderHandle::State>(std::move(*stop));
    // The thread's spans continue those of its creator, as a child span.
    dvk_tracing::TaskContext context{dvk_tracing::current_task_context().spans};
    try {
        std::thread thread(
            [state, stream, pipe = std::move(*server), context = std::move(context)]() mutable {
                dvk_tracing::ScopedTaskContext scoped(&context);
                try {
                    dvk_tracing::SpanGuard stream_span(Level::Debug, kNamedPipeTarget,
                                                       to_string(stream));
                    state->result = pipe_reader_thread(pipe, stream, state->stop);
                } catch (...) {
                    state->result.reset();
                }
                // The pipe is closed before the thread counts as ended.
                pipe = platform::PipeServer::connected(platform::UniqueFd());
                state->finished.store(true, std::memory_order_release);
            });
        return PipeReaderHandle(std::move(thread), std::move(state));
    } catch (const std::system_error& error) {
        return unexpected(platform::errno_error(error.code().value()));
    }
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
