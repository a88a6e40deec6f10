/*
 * Answers process, console and pipe calls from tables that a test fills in. Each platform call
 * takes mutex_, records its text, and then gives a configured failure or a scripted result. Spawns
 * and pipe calls keep the far end of each descriptor pair in a map, from which the test takes it.
 * One condition variable serves both the waits for a process's end and the test's waits for a
 * call.
 */
#include "dvk_service_wrapper/testing/fake_platform.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace dvk_service_wrapper::testing {

using dvk_common::Result;
using dvk_common::unexpected;
using platform::OsError;
using platform::ProcessId;
using platform::UniqueFd;

namespace {

Result<std::array<UniqueFd, 2>, OsError> socket_pair() {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        return unexpected(platform::last_os_error());
    }
    return std::array<UniqueFd, 2>{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace

// Replaces the whole set, so a failure not named again is cleared. Failures are not used up by a
// call: they last until the next `fail`.
void FakePlatform::fail(Failures failures) {
    const std::scoped_lock lock(mutex_);
    failures_ = std::move(failures);
}

// Later spawns count up from here: after 100 come 101 and 102.
void FakePlatform::set_next_pid(ProcessId pid) {
    const std::scoped_lock lock(mutex_);
    next_pid_ = pid;
}

// May come before the wait, which then returns at once. A second call for the same pid overwrites
// the status.
void FakePlatform::finish(ProcessId pid, platform::ExitStatus status) {
    {
        const std::scoped_lock lock(mutex_);
        finished_[pid] = status;
    }
    // Wakes all, because waiters for other pids and for recorded calls share this variable, and
    // waking a single one might pick the wrong waiter.
    changed_.notify_all();
}

// Needs no notification: wait_process looks only at finished_, which this leaves alone.
void FakePlatform::exit_unreaped(ProcessId pid) {
    const std::scoped_lock lock(mutex_);
    exited_.insert(pid);
}

std::vector<std::string> FakePlatform::calls() const {
    const std::scoped_lock lock(mutex_);
    return calls_;
}

bool FakePlatform::wait_for_call(const std::string& call, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Searches the whole history, so a call made before the wait counts too, and a repeated call
    // cannot be told from its first occurrence.
    return changed_.wait_for(lock, timeout, [&] {
        return std::find(calls_.begin(), calls_.end(), call) != calls_.end();
    });
}

std::vector<platform::SpawnOptions> FakePlatform::spawned() const {
    const std::scoped_lock lock(mutex_);
    return spawned_;
}

UniqueFd FakePlatform::take_client_peer(const std::string& name) {
    const std::scoped_lock lock(mutex_);
    auto found = client_peers_.find(name);
    if (found == client_peers_.end()) {
        return {};
    }
    UniqueFd fd = std::move(found->second);
    // Ownership passes to the caller, so a second take of the same name gives an empty descriptor.
    client_peers_.erase(found);
    return fd;
}

UniqueFd FakePlatform::take_child_stream(ProcessId pid, int stream) {
    const std::scoped_lock lock(mutex_);
    // Only streams spawned as pipes have an entry; for others, or once taken, the result is an
    // empty descriptor.
    auto found = child_streams_.find({pid, stream});
    if (found == child_streams_.end()) {
        return {};
    }
    UniqueFd fd = std::move(found->second);
    child_streams_.erase(found);
    return fd;
}

UniqueFd FakePlatform::take_server_peer(const std::string& name) {
    const std::scoped_lock lock(mutex_);
    auto found = server_peers_.find(name);
    if (found == server_peers_.end()) {
        return {};
    }
    UniqueFd fd = std::move(found->second);
    server_peers_.erase(found);
    return fd;
}

// The caller already holds mutex_, which is not recursive, so locking here would deadlock. A
// waiter woken by this can go on only once the caller lets go of the lock; after "spawn x" is
// seen, the options and child streams of that spawn are therefore in place.
void FakePlatform::record(std::string call) {
    calls_.push_back(std::move(call));
    changed_.notify_all();
}

Result<platform::SpawnedProcess, OsError> FakePlatform::spawn(
    const platform::SpawnOptions& options) {
    const std::scoped_lock lock(mutex_);
    record("spawn " + options.program);
    // Stored before the failure check, so `spawned` also lists attempts that were made to fail.
    spawned_.push_back(options);
    if (failures_.spawn) {
        return unexpected(*failures_.spawn);
    }
    platform::SpawnedProcess process;
    // A configured failure returns before this and uses up no pid.
    process.pid = next_pid_++;
    const std::array<const platform::Stdio*, 3> streams{
        &options.stdin_stream, &options.stdout_stream, &options.stderr_stream};
    const std::array<UniqueFd*, 3> ours{&process.stdin_pipe, &process.stdout_pipe,
                                        &process.stderr_pipe};
    for (std::size_t stream = 0; stream < streams.size(); ++stream) {
        if (streams.at(stream)->kind != platform::Stdio::Kind::Pipe) {
            continue;
        }
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
            return unexpected(platform::last_os_error());
        }
        // Both ends get an owner at once, so neither leaks on a later exit from this function.
        UniqueFd read_end(ends[0]);
        UniqueFd write_end(ends[1]);
        // Stream 0 flows towards the child, so the caller gets its writing end and the test the
        // reading end; for streams 1 and 2 it is the other way round.
        const bool input = stream == 0;
        *ours.at(stream) = std::move(input ? write_end : read_end);
        child_streams_[{process.pid, static_cast<int>(stream)}] =
            std::move(input ? read_end : write_end);
    }
    return process;
}

Result<platform::ExitStatus, OsError> FakePlatform::wait_process(ProcessId pid) {
    std::unique_lock lock(mutex_);
    record("wait_process " + std::to_string(pid));
    // Has no time limit: it blocks until `finish` or a successful terminate_process stores a
    // status. The lock is released meanwhile, so other calls go on. The status stays stored, and
    // waiting again gives it again.
    changed_.wait(lock, [&] { return finished_.contains(pid); });
    return finished_.at(pid);
}

Result<std::optional<platform::ExitStatus>, OsError> FakePlatform::try_wait_process(ProcessId pid) {
    const std::scoped_lock lock(mutex_);
    record("try_wait_process " + std::to_string(pid));
    // Looks only at finished_, so a process marked by exit_unreaped still counts as running here,
    // while has_exited says true.
    auto found = finished_.find(pid);
    if (found == finished_.end()) {
        return std::optional<platform::ExitStatus>();
    }
    return std::optional<platform::ExitStatus>(found->second);
}

Result<bool, OsError> FakePlatform::has_exited(ProcessId pid) {
    const std::scoped_lock lock(mutex_);
    record("has_exited " + std::to_string(pid));
    return exited_.contains(pid) || finished_.contains(pid);
}

Result<std::optional<platform::ExitStatus>, OsError> FakePlatform::peek_exit_status(ProcessId pid) {
    const std::scoped_lock lock(mutex_);
    record("peek_exit_status " + std::to_string(pid));
    // Checked first, so that the status from `finish` wins over the default one of an unreaped
    // process.
    if (const auto found = finished_.find(pid); found != finished_.end()) {
        return std::optional<platform::ExitStatus>(found->second);
    }
    if (exited_.contains(pid)) {
        return std::optional<platform::ExitStatus>(platform::ExitStatus{});
    }
    return std::optional<platform::ExitStatus>();
}

Result<std::filesystem::path, OsError> FakePlatform::current_executable() {
    const std::scoped_lock lock(mutex_);
    record("current_executable");
    return std::filesystem::path("/fake/dvk-service-wrapper");
}

Result<void, OsError> FakePlatform::terminate_process(ProcessId pid) {
    const std::scoped_lock lock(mutex_);
    record("terminate_process " + std::to_string(pid));
    if (failures_.terminate_process) {
        return unexpected(*failures_.terminate_process);
    }
    // A configured failure leaves the process running. No further notification is needed: record
    // has already woken the waiters, and they can test finished_ only after this lock is released.
    finished_[pid] = platform::ExitStatus{platform::win32::kWaitTimeout};
    return {};
}

Result<void, OsError> FakePlatform::attach_console(ProcessId pid) {
    const std::scoped_lock lock(mutex_);
    record("attach_console " + std::to_string(pid));
    if (failures_.attach_console) {
        return unexpected(*failures_.attach_console);
    }
    return {};
}

// Success does not end the process; a test that wants it to react to Ctrl-C calls `finish` itself.
Result<void, OsError> FakePlatform::generate_ctrl_c(ProcessId pid) {
    const std::scoped_lock lock(mutex_);
    record("generate_ctrl_c " + std::to_string(pid));
    if (failures_.generate_ctrl_c) {
        return unexpected(*failures_.generate_ctrl_c);
    }
    return {};
}

Result<void, OsError> FakePlatform::free_console() {
    const std::scoped_lock lock(mutex_);
    record("free_console");
    return {};
}

Result<platform::PipeServer, OsError> FakePlatform::create_pipe_server(std::string_view name) {
    const std::scoped_lock lock(mutex_);
    record("create_pipe_server " + std::string(name));
    if (failures_.create_pipe_server) {
        return unexpected(*failures_.create_pipe_server);
    }
    auto pair = socket_pair();
    if (!pair) {
        return unexpected(std::move(pair).error());
    }
    // The server gets end 0 and the test end 1. Creating a server of the same name again replaces
    // a peer not yet taken.
    server_peers_[std::string(name)] = std::move((*pair)[1]);
    return platform::PipeServer::connected(std::move((*pair)[0]));
}

Result<UniqueFd, OsError> FakePlatform::connect_pipe_client(
    std::string_view name, std::chrono::milliseconds /*busy_wait*/) {
    const std::scoped_lock lock(mutex_);
    record("connect_pipe_client " + std::string(name));
    // Failures are looked up by pipe name, so one pipe can fail while others connect. The busy
    // wait is ignored, and the answer comes at once.
    if (auto failure = failures_.connect_pipe_client.find(std::string(name));
        failure != failures_.connect_pipe_client.end()) {
        return unexpected(failure->second);
    }
    auto pair = socket_pair();
    if (!pair) {
        return unexpected(std::move(pair).error());
    }
    client_peers_[std::string(name)] = std::move((*pair)[1]);
    return std::move((*pair)[0]);
}

}  // namespace dvk_service_wrapper::testing
