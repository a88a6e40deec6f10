#include "dvk_service_wrapper/platform/holders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <tuple>

#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/platform/proc.hpp"

namespace dvk_service_wrapper::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The socket that a descriptor's link names: "socket:[<inode>]".
std::optional<std::uint64_t> linked_socket(std::string_view link) {
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with(']')) {
        return std::nullopt;
    }
    const std::string_view digits = link.substr(prefix.size(), link.size() - prefix.size() - 1);
    std::uint64_t inode = 0;
    const auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (failed != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return inode;
}

// Whether two threads share one table of descriptors; false where the
// system cannot tell (no kcmp, or not allowed), so that both are read.
bool share_descriptors(ProcessId first, ProcessId second) {
    return ::syscall(SYS_kcmp, static_cast<pid_t>(first), static_cast<pid_t>(second), KCMP_FILES, 0,
                     0) == 0;
}

// A process that got the output from its creator mostly holds it as its
// standard output or error: those of every process are looked at before the
// other descriptors of any, which on a machine of busy servers take longer
// to look through than the search may take.
enum class Part : std::uint8_t { StandardStreams, All };
constexpr std::array<Part, 2> passes{Part::StandardStreams, Part::All};
constexpr std::array<const char*, 3> standard_streams{"0", "1", "2"};

class Search {
  public:
    Search(std::span<const std::uint64_t> sockets, Clock::time_point deadline)
        : sockets_(sockets), deadline_(deadline) {}

    // Looks through the descriptors in `part` of `process` and of those of
    // its threads that have tables of their own: a process whose main thread
    // has ended shows its descriptors only there. Other threads of their own
    // tables are rare, and are looked at only with all descriptors. False
    // once the deadline has come.
    bool look_at(const ProcessInfo& process, Part part) {
        if (!read_table("/proc/" + std::to_string(process.pid) + "/fd", process, part)) {
            return false;
        }
        const bool main_thread_ended = process.state == 'Z';
        if (process.threads <= 1 || (part == Part::StandardStreams && !main_thread_ended)) {
            return true;
        }
        std::vector<ProcessId> read{process.pid};
        for (const ProcessId tid : thread_ids(process.pid)) {
            if (std::any_of(read.begin(), read.end(),
                            [tid](ProcessId other) { return share_descriptors(other, tid); })) {
                continue;
            }
            read.push_back(tid);
            if (!read_table(
                    "/proc/" + std::to_string(process.pid) + "/task/" + std::to_string(tid) + "/fd",
                    process, part)) {
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] bool due() const { return Clock::now() >= deadline_; }

    // What was found, in the order the processes started.
    [[nodiscard]] std::vector<SocketHolder> holders() && {
        std::stable_sort(found_.begin(), found_.end(), [](const Found& first, const Found& second) {
            return std::tie(first.start_time, first.holder.pid) <
                   std::tie(second.start_time, second.holder.pid);
        });
        std::vector<SocketHolder> holders;
        for (auto& found : found_) {
            holders.push_back(std::move(found.holder));
        }
        return holders;
    }

  private:
    struct Found {
        std::uint64_t start_time = 0;
        SocketHolder holder;
    };

    bool read_table(const std::string& path, const ProcessInfo& process, Part part) {
        // Not ours to look at, or gone: nothing to look at.
        if (part == Part::StandardStreams) {
            const UniqueFd table(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!table) {
                return !due();
            }
            for (const char* name : standard_streams) {
                if (due()) {
                    return false;
                }
                look_at_descriptor(table.get(), name, process);
            }
            return true;
        }
        const UniqueDir table(::opendir(path.c_str()));
        if (!table) {
            return !due();
        }
        // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of our own, read by one thread
        while (const dirent* entry = ::readdir(table.get())) {
            if (due()) {
                return false;
            }
            look_at_descriptor(::dirfd(table.get()), static_cast<const char*>(entry->d_name),
                               process);
        }
        return true;
    }

    // Notes `process` as a holder where the descriptor `name` of its table
    // `table` is one of the sockets.
    void look_at_descriptor(int table, const char* name, const ProcessInfo& process) {
        std::array<char, 64> link{};
        const ssize_t length = ::readlinkat(table, name, link.data(), link.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
            return;
        }
        const auto socket =
            linked_socket(std::string_view(link.data(), static_cast<std::size_t>(length)));
        if (socket && std::find(sockets_.begin(), sockets_.end(), *socket) != sockets_.end()) {
            add(process, *socket);
        }
    }

    void add(const ProcessInfo& process, std::uint64_t socket) {
        const bool known = std::any_of(found_.begin(), found_.end(), [&](const Found& found) {
            return found.holder.pid == process.pid && found.holder.socket == socket;
        });
        if (!known) {
            found_.push_back({process.start_time, {process.pid, process.name, socket}});
        }
    }

    std::span<const std::uint64_t> sockets_;
    Clock::time_point deadline_;
    std::vector<Found> found_;
};

}  // namespace

HolderSearch find_socket_holders(std::span<const std::uint64_t> sockets,
                                 std::optional<ProcessId> skip_group, Clock::time_point deadline) {
    Search search(sockets, deadline);
    HolderSearch result;
    std::vector<ProcessInfo> processes;
    for (const ProcessId pid : process_ids()) {
        if (search.due()) {
            result.cut_off = true;
            break;
        }
        auto process = read_process(pid);
        if (process && still_runs(*process) && (!skip_group || process->group != *skip_group)) {
            processes.push_back(std::move(*process));
        }
    }
    std::sort(processes.begin(), processes.end(), [](const auto& first, const auto& second) {
        return first.start_time > second.start_time;
    });
    for (const Part part : passes) {
        for (const auto& process : processes) {
            if (result.cut_off || !search.look_at(process, part)) {
                result.cut_off = true;
                break;
            }
        }
    }
    result.holders = std::move(search).holders();
    return result;
}

}  // namespace dvk_service_wrapper::platform
