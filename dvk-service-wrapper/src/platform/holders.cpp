#include "dvk_service_wrapper/platform/holders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <optional>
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
enum class Part : std::uint8_t { OutputStreams, All };
constexpr std::array<Part, 2> passes{Part::OutputStreams, Part::All};
constexpr std::array<const char*, 2> output_streams{"1", "2"};

// How many of the ids given last are looked at one by one: a few
// milliseconds' worth where most of them are free again.
constexpr ProcessId recent_ids = 4096;

class Search {
  public:
    Search(std::span<const std::uint64_t> sockets, Clock::time_point deadline)
        : sockets_(sockets), deadline_(deadline) {}

    // Looks through the descriptors in `part` of the process `pid`, and of
    // those of its threads that have tables of their own: a process whose
    // main thread has ended shows its descriptors only there, and none in its
    // own table. Other threads of their own tables are rare, and are looked
    // at only with all descriptors. False once the deadline has come.
    bool look_at(ProcessId pid, Part part) {
        const std::string process = "/proc/" + std::to_string(pid);
        if (part == Part::OutputStreams) {
            if (look_at_streams(process + "/fd/", pid)) {
                return !due();
            }
        } else if (!read_table(process + "/fd", pid)) {
            return false;
        }
        return look_at_threads(pid, process, part);
    }

    [[nodiscard]] bool due() const { return Clock::now() >= deadline_; }

    // What was found of the holders that are still there, in the order they
    // started. An id looked at without the listing may be a thread's: the
    // holder is its process.
    [[nodiscard]] std::vector<SocketHolder> holders() && {
        struct Started {
            std::uint64_t start_time = 0;
            SocketHolder holder;
        };
        std::vector<Started> started;
        for (const auto& found : found_) {
            const std::uint64_t socket = found.second;
            const auto pid = process_of_thread(found.first);
            if (!pid || std::any_of(started.begin(), started.end(), [&](const Started& other) {
                    return other.holder.pid == *pid && other.holder.socket == socket;
                })) {
                continue;
            }
            if (auto process = read_process(*pid)) {
                started.push_back({process->start_time,
                                   {*pid, std::move(process->name), socket, process->group}});
            }
        }
        std::stable_sort(started.begin(), started.end(), [](const auto& first, const auto& second) {
            return std::tie(first.start_time, first.holder.pid) <
                   std::tie(second.start_time, second.holder.pid);
        });
        std::vector<SocketHolder> holders;
        holders.reserve(started.size());
        for (auto& entry : started) {
            holders.push_back(std::move(entry.holder));
        }
        return holders;
    }

  private:
    // Looks at the standard output and error in the table `table`
    // ("/proc/<pid>/fd/"); false when the table shows neither (none to show).
    bool look_at_streams(const std::string& table, ProcessId pid) {
        bool shown = false;
        for (const char* name : output_streams) {
            std::array<char, 64> link{};
            const ssize_t length = ::readlink((table + name).c_str(), link.data(), link.size());
            // Not ours to look at (EACCES) is shown, only not to us.
            shown = shown || length >= 0 || errno != ENOENT;
            note(pid, link, length);
        }
        return shown;
    }

    bool look_at_threads(ProcessId pid, const std::string& process, Part part) {
        const auto threads = thread_ids(pid);
        std::vector<ProcessId> read{pid};
        for (const ProcessId tid : threads) {
            if (due()) {
                return false;
            }
            if (std::any_of(read.begin(), read.end(),
                            [tid](ProcessId other) { return share_descriptors(other, tid); })) {
                continue;
            }
            read.push_back(tid);
            const std::string table = process + "/task/" + std::to_string(tid) + "/fd";
            if (part == Part::OutputStreams) {
                look_at_streams(table + "/", pid);
            } else if (!read_table(table, pid)) {
                return false;
            }
        }
        return !due();
    }

    bool read_table(const std::string& path, ProcessId pid) {
        const UniqueDir table(::opendir(path.c_str()));
        // Not ours to look at, or gone: nothing to look at.
        if (!table) {
            return !due();
        }
        // NOLINTNEXTLINE(concurrency-mt-unsafe): a stream of our own, read by one thread
        while (const dirent* entry = ::readdir(table.get())) {
            if (due()) {
                return false;
            }
            std::array<char, 64> link{};
            const ssize_t length =
                ::readlinkat(::dirfd(table.get()), static_cast<const char*>(entry->d_name),
                             link.data(), link.size());
            note(pid, link, length);
        }
        return true;
    }

    // Notes `pid` as a holder where the descriptor's link of `length` bytes
    // names one of the sockets.
    void note(ProcessId pid, const std::array<char, 64>& link, ssize_t length) {
        if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) {
            return;
        }
        const auto socket =
            linked_socket(std::string_view(link.data(), static_cast<std::size_t>(length)));
        if (!socket || std::find(sockets_.begin(), sockets_.end(), *socket) == sockets_.end()) {
            return;
        }
        const std::pair<ProcessId, std::uint64_t> holder{pid, *socket};
        if (std::find(found_.begin(), found_.end(), holder) == found_.end()) {
            found_.push_back(holder);
        }
    }

    std::span<const std::uint64_t> sockets_;
    Clock::time_point deadline_;
    std::vector<std::pair<ProcessId, std::uint64_t>> found_;
};

}  // namespace

HolderSearch find_socket_holders(std::span<const std::uint64_t> sockets,
                                 Clock::time_point deadline) {
    Search search(sockets, deadline);
    HolderSearch result;
    const std::optional<ProcessId> last = last_process_id();
    const auto recent = [&last](ProcessId pid) {
        return last && pid <= *last && *last - pid < recent_ids;
    };
    // The ids given last are looked at before /proc is listed, whether a
    // process has them or not: the listing costs what the machine holds.
    for (ProcessId pid = last.value_or(0); pid > 0 && recent(pid) && !result.cut_off; --pid) {
        result.cut_off = search.due() || !search.look_at(pid, Part::OutputStreams);
    }
    const std::vector<ProcessId> newest_first =
        result.cut_off ? std::vector<ProcessId>() : process_ids_newest_first(last);
    for (const Part part : passes) {
        for (const ProcessId pid : newest_first) {
            if (part == Part::OutputStreams && recent(pid)) {
                continue;
            }
            if (result.cut_off || search.due() || !search.look_at(pid, part)) {
                result.cut_off = true;
                break;
            }
        }
    }
    result.holders = std::move(search).holders();
    return result;
}

}  // namespace dvk_service_wrapper::platform
