#pragma once

// What /proc tells of the system's processes: one process's state, parent,
// group and start, and the ids of all, the newest first; the names of our own threads there;
// and whether a process group has ended, which the system tells without it.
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

// None when the process is gone or cannot be read.
[[nodiscard]] std::optional<ProcessInfo> read_process(ProcessId pid);

// The id the system gave last (/proc/sys/kernel/ns_last_pid): it gives them
// rising from there and, past the highest, from the lowest again. None where
// the system does not tell it.
[[nodiscard]] std::optional<ProcessId> last_process_id();

// The ids of every process that /proc lists, the newest first: by how long
// ago each was given, counted in ids back from `last`. Without it, the
// highest first.
[[nodiscard]] std::vector<ProcessId> process_ids_newest_first(std::optional<ProcessId> last);

// The ids of the threads of a process, its own among them.
[[nodiscard]] std::vector<ProcessId> thread_ids(ProcessId pid);

// The process of the thread `tid`: /proc shows a thread under its own id as
// well, though it lists only processes. None when it is gone.
[[nodiscard]] std::optional<ProcessId> process_of_thread(ProcessId tid);

// Names the calling thread as /proc shows it; 15 bytes of it at most.
void name_this_thread(const char* name) noexcept;

// Whether a thread of this process bears `name`.
[[nodiscard]] bool runs_thread_named(std::string_view name);

// Whether a process of `group` is left: one that runs, or one that has ended
// and is not reaped yet. Asked of the system for the group alone (kill with
// no signal), so that the answer costs the same whatever the machine holds.
// A process we may not signal counts; groups 0 and 1, which kill() takes for
// our own group and for every process, have none.
[[nodiscard]] bool group_has_members(ProcessId group) noexcept;

// Waits until no process of `group` is left: true, or false when `deadline`
// comes first. Its members that we adopted are reaped as they end, up to
// `keep` (reap_adopted).
[[nodiscard]] bool wait_for_group_end(ProcessId group, ProcessId keep,
                                      std::chrono::steady_clock::time_point deadline);

}  // namespace dvk_service_wrapper::platform
