#pragma once

// A platform whose processes are scripted by the test and whose calls are
// recorded, for the logic of the roles without real processes. Its pipes are
// real socket pairs: the test holds the other end of each one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dvk_service_wrapper/platform/platform.hpp"

namespace dvk_service_wrapper::testing {

class FakePlatform final : public platform::Platform {
  public:
    // What the next calls fail with; none: they succeed.
    struct Failures {
        std::optional<platform::OsError> spawn;
        std::optional<platform::OsError> attach_console;
        std::optional<platform::OsError> generate_ctrl_c;
        std::optional<platform::OsError> terminate_process;
        std::optional<platform::OsError> create_pipe_server;
        // Pipe names whose client open fails, with the error.
        std::map<std::string, platform::OsError> connect_pipe_client;
    };

    FakePlatform() = default;
    FakePlatform(const FakePlatform&) = delete;
    FakePlatform& operator=(const FakePlatform&) = delete;
    FakePlatform(FakePlatform&&) = delete;
    FakePlatform& operator=(FakePlatform&&) = delete;
    ~FakePlatform() override = default;

    void fail(Failures failures);
    // The pid the next spawn gives.
    void set_next_pid(platform::ProcessId pid);
    // Ends the fake process `pid`: its waiters get `status`.
    void finish(platform::ProcessId pid, platform::ExitStatus status);
    // The fake process `pid` has exited, but its waiters go on waiting until
    // `finish`: a child that is not yet reaped.
    void exit_unreaped(platform::ProcessId pid);

    // Every call, in order, as "<function> <argument>".
    [[nodiscard]] std::vector<std::string> calls() const;
    // Waits until a call equal to `call` was made; false after `timeout`.
    bool wait_for_call(const std::string& call,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The options of every spawn.
    [[nodiscard]] std::vector<platform::SpawnOptions> spawned() const;
    // The child's end of a standard stream (0, 1, 2) that a spawn asked to
    // be a pipe: the test plays the child on it.
    [[nodiscard]] platform::UniqueFd take_child_stream(platform::ProcessId pid, int stream);
    // Client descriptors handed out and not yet closed by their user, by
    // their pipe name: the test's ends of the socket pairs.
    [[nodiscard]] platform::UniqueFd take_client_peer(const std::string& name);
    // The writing end of a server created by create_pipe_server.
    [[nodiscard]] platform::UniqueFd take_server_peer(const std::string& name);

    dvk_common::Result<platform::SpawnedProcess, platform::OsError> spawn(
        const platform::SpawnOptions& options) override;
    dvk_common::Result<platform::ExitStatus, platform::OsError> wait_process(
        platform::ProcessId pid) override;
    dvk_common::Result<std::optional<platform::ExitStatus>, platform::OsError> try_wait_process(
        platform::ProcessId pid) override;
    dvk_common::Result<bool, platform::OsError> has_exited(platform::ProcessId pid) override;
    // A process that has exited unreaped ended with 0, until `finish` tells.
    dvk_common::Result<std::optional<platform::ExitStatus>, platform::OsError> peek_exit_status(
        platform::ProcessId pid) override;
    dvk_common::Result<std::filesystem::path, platform::OsError> current_executable() override;
    dvk_common::Result<void, platform::OsError> terminate_process(platform::ProcessId pid) override;
    dvk_common::Result<void, platform::OsError> attach_console(platform::ProcessId pid) override;
    dvk_common::Result<void, platform::OsError> generate_ctrl_c(platform::ProcessId pid) override;
    dvk_common::Result<void, platform::OsError> free_console() override;
    dvk_common::Result<platform::PipeServer, platform::OsError> create_pipe_server(
        std::string_view name) override;
    dvk_common::Result<platform::UniqueFd, platform::OsError> connect_pipe_client(
        std::string_view name, std::chrono::milliseconds busy_wait) override;

  private:
    void record(std::string call);  // under mutex_

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Failures failures_;
    platform::ProcessId next_pid_ = 4242;
    std::map<platform::ProcessId, platform::ExitStatus> finished_;
    std::set<platform::ProcessId> exited_;
    std::vector<std::string> calls_;
    std::vector<platform::SpawnOptions> spawned_;
    std::map<std::string, platform::UniqueFd> client_peers_;
    std::map<std::string, platform::UniqueFd> server_peers_;
    std::map<std::pair<platform::ProcessId, int>, platform::UniqueFd> child_streams_;
};

}  // namespace dvk_service_wrapper::testing
