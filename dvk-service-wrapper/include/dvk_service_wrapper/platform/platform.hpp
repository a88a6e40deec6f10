/*
 * Declares the process, console and named pipe calls as pure virtual methods, each reporting
 * failure as an OsError in its Result. The id that `spawn` returns is what the wait, exit and
 * terminate calls take. The two pipe calls meet only through the pipe's name, so the server has to
 * exist before a client asks for it.
 */
#pragma once

// The operating-system calls of the wrapper's roles behind one interface, so
// that their logic runs unchanged over the real system and over a fake in
// unit tests (dvk_service_wrapper/testing/fake_platform.hpp).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/platform/os_error.hpp"
#include "dvk_service_wrapper/platform/pipe.hpp"
#include "dvk_service_wrapper/platform/process.hpp"

namespace dvk_service_wrapper::platform {

class Platform {
  public:
    Platform() = default;
    // Users such as `create_named_pipe_reader` take a Platform by reference, so an implementation
    // keeps one identity and is neither copied nor moved.
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;
    Platform(Platform&&) = delete;
    Platform& operator=(Platform&&) = delete;
    virtual ~Platform() = default;

    [[nodiscard]] virtual dvk_common::Result<SpawnedProcess, OsError> spawn(
        const SpawnOptions& options) = 0;
    [[nodiscard]] virtual dvk_common::Result<ExitStatus, OsError> wait_process(ProcessId pid) = 0;
    // Reaps an ended child, after which its id may name another process; while the id or its group
    // is still needed, ask `has_exited` or `peek_exit_status`.
    [[nodiscard]] virtual dvk_common::Result<std::optional<ExitStatus>, OsError> try_wait_process(
        ProcessId pid) = 0;
    [[nodiscard]] virtual dvk_common::Result<bool, OsError> has_exited(ProcessId pid) = 0;
    [[nodiscard]] virtual dvk_common::Result<std::optional<ExitStatus>, OsError> peek_exit_status(
        ProcessId pid) = 0;
    [[nodiscard]] virtual dvk_common::Result<std::filesystem::path, OsError>
    current_executable() = 0;
    [[nodiscard]] virtual dvk_common::Result<void, OsError> terminate_process(ProcessId pid) = 0;
    [[nodiscard]] virtual dvk_common::Result<void, OsError> attach_console(ProcessId pid) = 0;
    // A sender in the same group gets the SIGINT too; a CtrlCHold lets it finish first.
    [[nodiscard]] virtual dvk_common::Result<void, OsError> generate_ctrl_c(ProcessId pid) = 0;
    [[nodiscard]] virtual dvk_common::Result<void, OsError> free_console() = 0;
    [[nodiscard]] virtual dvk_common::Result<PipeServer, OsError> create_pipe_server(
        std::string_view name) = 0;
    // Has no default wait, unlike the free function: pass kPipeBusyWait for the usual 20 seconds.
    [[nodiscard]] virtual dvk_common::Result<UniqueFd, OsError> connect_pipe_client(
        std::string_view name, std::chrono::milliseconds busy_wait) = 0;
};

// The real system: the free functions of process.hpp and pipe.hpp.
[[nodiscard]] Platform& system_platform() noexcept;

}  // namespace dvk_service_wrapper::platform
