#pragma once

// What /proc tells of the system's processes: one process's state, parent,
// group and start, the ids of all, and whether a process group has ended;
// and the names of our own threads there.
// Every answer is a look at a moment: a process may end or start right after.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_service_wrapper/platform/process.hpp"

namespace dvk_service_wrapper::platform {

// A process as /proc/<pid>/stat shows it.
struct ProcessInfo {
    ProcessId pid = 0;
    // 'Z' for a zombie: its main thread has ended, its parent has not reaped it.
    char state = 0;
    ProcessId parent = 0;
    ProcessId group = 0;
    // In clock ticks since the system started.
    std::uint64_t start_time = 0;
    std::uint64_t threads = 0;
    // The name the system gives it, as the bytes it holds (any but NUL).
    std::string name;
};

// Whether a process still runs, and may hold descriptors: not ended, or
// ended in its main thread while others of its threads run on.
[[nodiscard]] bool still_runs(const ProcessInfo& process) noexcept;

// None when the process is gone or cannot be read.
[[nodiscard]] std::optional<ProcessInfo> read_process(ProcessId pid);

// The ids of every process that /proc lists.
[[nodiscard]] std::vector<ProcessId> process_ids();

// The ids of the threads of a process, its own among them.
[[nodiscard]] std::vector<ProcessId> thread_ids(ProcessId pid);

// Names the calling thread as /proc shows it; 15 bytes of it at most.
void name_this_thread(const char* name) noexcept;

// Whether a thread of this process bears `name`.
[[nodiscard]] bool runs_thread_named(std::string_view name);

enum class GroupState : std::uint8_t {
    // No process of the group runs: its members have ended, or there are none.
    Ended,
    Running,
    // Not every process could be looked at before the deadline.
    Unknown,
};

// Whether a process of `group` still runs; looks at every process of the
// system, until `deadline` at most.
[[nodiscard]] GroupState process_group_state(ProcessId group,
                                             std::chrono::steady_clock::time_point deadline);

// Waits until no process of `group` runs any more: true, or false when
// `deadline` comes first.
[[nodiscard]] bool wait_for_group_end(ProcessId group,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace dvk_service_wrapper::platform
