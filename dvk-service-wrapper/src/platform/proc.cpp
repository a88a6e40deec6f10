#include "dvk_service_wrapper/platform/proc.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <functional>
#include <limits>
#include <string_view>
#include <thread>

#include "dvk_service_wrapper/platform/fd.hpp"

namespace dvk_service_wrapper::platform {

namespace {

// The longest pause between two looks at a group whose members are ending.
constexpr auto group_poll = std::chrono::milliseconds(4);

// A small file of /proc whole. Read with plain reads: a process that ends
// between the open and the read makes the read fail with ESRCH, which a file
// stream turns into an exception thrown through its buffer iterators.
std::optional<std::string> read_small_file(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 1024> chunk{};
    for (;;) {
        const auto got = read_some(file.get(), chunk);
        if (!got) {
            return std::nullopt;
        }
        if (*got == 0) {
            return text;
        }
        text.append(chunk.data(), *got);
    }
}

// The fields of a stat line after the name, split at spaces.
class StatFields {
  public:
    explicit StatFields(std::string_view rest) : rest_(rest) {}

    // The next field as a number; none when it is missing or no number.
    template <class T>
    std::optional<T> number() {
        const std::string_view field = next();
        T value{};
        const auto [end, failed] =
            std::from_chars(field.data(), field.data() + field.size(), value);
        if (failed != std::errc() || end != field.data() + field.size() || field.empty()) {
            return std::nullopt;
        }
        return value;
    }
    std::string_view next() {
        const auto space = rest_.find(' ');
        const std::string_view field = rest_.substr(0, space);
        rest_ = space == std::string_view::npos ? std::string_view() : rest_.substr(space + 1);
        return field;
    }
    void skip(int count) {
        for (int i = 0; i < count; ++i) {
            next();
        }
    }

  private:
    std::string_view rest_;
};

// The entries of a folder of /proc that are ids.
std::vector<ProcessId> numbered_entries(const std::string& folder) {
    std::vector<ProcessId> ids;
    const UniqueDir entries(::opendir(folder.c_str()));
    if (!entries) {
        return ids;
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of our own, read by one thread
    while (const dirent* entry = ::readdir(entries.get())) {
        const std::string_view name(static_cast<const char*>(entry->d_name));
        ProcessId id = 0;
        const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), id);
        if (failed == std::errc() && end == name.data() + name.size() && id != 0) {
            ids.push_back(id);
        }
    }
    return ids;
}

}  // namespace

std::optional<ProcessInfo> read_process(ProcessId pid) {
    const auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) {
        return std::nullopt;
    }
    // "pid (name) state ppid pgrp ...": the name may hold anything, also ") ".
    const auto name_begin = text->find('(');
    const auto name_end = text->rfind(')');
    if (name_begin == std::string::npos || name_end == std::string::npos || name_end < name_begin ||
        name_end + 2 >= text->size()) {
        return std::nullopt;
    }
    ProcessInfo process;
    process.pid = pid;
    process.name = text->substr(name_begin + 1, name_end - name_begin - 1);
    StatFields fields(std::string_view(*text).substr(name_end + 2));
    const std::string_view state = fields.next();
    const auto parent = fields.number<ProcessId>();
    const auto group = fields.number<ProcessId>();
    // session, terminal and its group, flags, faults, times, priority, nice
    fields.skip(14);
    const auto threads = fields.number<std::uint64_t>();
    fields.skip(1);
    const auto start_time = fields.number<std::uint64_t>();
    if (state.size() != 1 || !parent || !group || !threads || !start_time) {
        return std::nullopt;
    }
    process.state = state.front();
    process.parent = *parent;
    process.group = *group;
    process.threads = *threads;
    process.start_time = *start_time;
    return process;
}

std::optional<ProcessId> last_process_id() {
    const auto text = read_small_file("/proc/sys/kernel/ns_last_pid");
    ProcessId last = 0;
    if (!text ||
        std::from_chars(text->data(), text->data() + text->size(), last).ec != std::errc()) {
        return std::nullopt;
    }
    return last;
}

std::vector<ProcessId> process_ids_newest_first(std::optional<ProcessId> last) {
    std::vector<ProcessId> ids = numbered_entries("/proc");
    if (!last) {
        std::sort(ids.begin(), ids.end(), std::greater<>());
        return ids;
    }
    // Those above the last one were given before the ids started again from
    // the lowest: the unsigned distance counts them as the oldest.
    std::sort(ids.begin(), ids.end(), [newest = *last](ProcessId first, ProcessId second) {
        return static_cast<ProcessId>(newest - first) < static_cast<ProcessId>(newest - second);
    });
    return ids;
}

std::vector<ProcessId> thread_ids(ProcessId pid) {
    return numbered_entries("/proc/" + std::to_string(pid) + "/task");
}

std::optional<ProcessId> process_of_thread(ProcessId tid) {
    const auto text = read_small_file("/proc/" + std::to_string(tid) + "/status");
    constexpr std::string_view field = "\nTgid:\t";
    const auto at = text ? text->find(field) : std::string::npos;
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const char* digits = text->data() + at + field.size();
    ProcessId pid = 0;
    if (std::from_chars(digits, text->data() + text->size(), pid).ec != std::errc()) {
        return std::nullopt;
    }
    return pid;
}

void name_this_thread(const char* name) noexcept {
    ::prctl(PR_SET_NAME, name);
}

bool runs_thread_named(std::string_view name) {
    const auto self = static_cast<ProcessId>(::getpid());
    const std::string task = "/proc/" + std::to_string(self) + "/task/";
    const auto threads = thread_ids(self);
    return std::any_of(threads.begin(), threads.end(), [&task, name](ProcessId tid) {
        // The name and a line feed.
        const auto comm = read_small_file(task + std::to_string(tid) + "/comm");
        return comm && comm->size() == name.size() + 1 && comm->starts_with(name);
    });
}

bool group_has_members(ProcessId group) noexcept {
    if (group <= 1 || group > static_cast<ProcessId>(std::numeric_limits<pid_t>::max())) {
        return false;
    }
    // EPERM: a member that is not ours to signal, as one that changed its user.
    return ::kill(-static_cast<pid_t>(group), 0) == 0 || errno != ESRCH;
}

bool wait_for_group_end(ProcessId group, ProcessId keep,
                        std::chrono::steady_clock::time_point deadline) {
    // Members that are killed end within moments; one that gives back much
    // memory takes longer: the pause grows, up to a few milliseconds.
    auto pause = std::chrono::microseconds(250);
    for (;;) {
        reap_adopted(group, keep);
        if (!group_has_members(group)) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min<std::chrono::microseconds>(pause * 2, group_poll);
    }
}

}  // namespace dvk_service_wrapper::platform
