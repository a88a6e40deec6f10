/*
 * Puts the free functions of the platform namespace behind the virtual Platform interface, so that
 * callers can work through a reference to it. Each override passes its arguments on unchanged and
 * returns the result as it came, errors included. system_platform hands out the one shared object.
 */
#include "dvk_service_wrapper/platform/platform.hpp"

namespace dvk_service_wrapper::platform {

namespace {

using dvk_common::Result;

class SystemPlatform final : public Platform {
  public:
    Result<SpawnedProcess, OsError> spawn(const SpawnOptions& options) override {
        // The namespace has to be named here and in the other overrides: a plain spawn would find
        // this member first and call itself without end.
        return platform::spawn(options);
    }
    Result<ExitStatus, OsError> wait_process(ProcessId pid) override {
        return platform::wait_process(pid);
    }
    Result<std::optional<ExitStatus>, OsError> try_wait_process(ProcessId pid) override {
        return platform::try_wait_process(pid);
    }
    Result<bool, OsError> has_exited(ProcessId pid) override { return platform::has_exited(pid); }
    Result<std::optional<ExitStatus>, OsError> peek_exit_status(ProcessId pid) override {
        return platform::peek_exit_status(pid);
    }
    Result<std::filesystem::path, OsError> current_executable() override {
        return platform::current_executable();
    }
    Result<void, OsError> terminate_process(ProcessId pid) override {
        return platform::terminate_process(pid);
    }
    Result<void, OsError> attach_console(ProcessId pid) override {
        return platform::attach_console(pid);
    }
    Result<void, OsError> generate_ctrl_c(ProcessId pid) override {
        return platform::generate_ctrl_c(pid);
    }
    Result<void, OsError> free_console() override { return platform::free_console(); }
    Result<PipeServer, OsError> create_pipe_server(std::string_view name) override {
        return platform::create_pipe_server(name);
    }
    // busy_wait bounds the wait for a busy pipe only; once it has passed, the error is
    // kSemTimeout.
    Result<UniqueFd, OsError> connect_pipe_client(std::string_view name,
                                                  std::chrono::milliseconds busy_wait) override {
        return platform::connect_pipe_client(name, busy_wait);
    }
};

}  // namespace

// The object is built on the first call, which the language makes safe between threads, and the
// reference stays good until the program's static objects are destroyed.
Platform& system_platform() noexcept {
    // Holds no state: every call goes straight to the system.
    static SystemPlatform platform;
    return platform;
}

}  // namespace dvk_service_wrapper::platform
