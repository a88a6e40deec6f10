/*
 * Checks that find_socket_holders, given socket inodes and a deadline, names the processes that
 * hold them. The test process holds two sockets and a forked helper one of them, so the expected
 * pairs of process and inode are known exactly.
 */
#include "dvk_service_wrapper/platform/holders.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dvk_service_wrapper/platform/fd.hpp"
#include "dvk_service_wrapper/platform/proc.hpp"

namespace dvk_service_wrapper::platform {
namespace {

struct SocketPair {
    UniqueFd ours;
    UniqueFd other;
    std::uint64_t inode = 0;
};

// The inode is that of the first end only. The other end is a socket with its own inode, and it is
// kept open but not searched for.
SocketPair make_socket_pair() {
    std::array<int, 2> ends{};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
    struct stat info {};
    EXPECT_EQ(::fstat(ends[0], &info), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1]), info.st_ino};
}

// Reduces each holder to its process id and inode, in the order of the search, so that a whole
// result can be compared at once.
std::vector<std::pair<ProcessId, std::uint64_t>> found(const HolderSearch& search) {
    std::vector<std::pair<ProcessId, std::uint64_t>> holders;
    for (const auto& holder : search.holders) {
        holders.emplace_back(holder.pid, holder.socket);
    }
    return holders;
}

TEST(SocketHolders, EachHolderOfEachSocketOnceInTheOrderTheyStartedUntilTheDeadline) {
    const SocketPair first = make_socket_pair();
    const SocketPair second = make_socket_pair();
    // A process of a group of its own that holds only the first socket; it
    // tells when it does.
    std::array<int, 2> ready{};
    ASSERT_EQ(::pipe(ready.data()), 0);
    const pid_t child = ::fork();
    // The fork copies every descriptor, and SOCK_CLOEXEC acts only at an exec, so the child has to
    // close second.ours itself. It closes its ready end last, when its group and its sockets are
    // as the test needs them.
    if (child == 0) {
        ::setpgid(0, 0);
        ::close(second.ours.get());
        ::close(ready[0]);
        ::close(ready[1]);
        for (;;) {
            ::pause();
        }
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    char end = 0;
    // Nothing is ever written: the read returns 0 once no write end is left. That is why the
    // parent has closed its own copy before.
    EXPECT_EQ(::read(ready[0], &end, 1), 0);
    ::close(ready[0]);
    // Both make the group, so that it is there whichever comes first.
    ::setpgid(child, child);
    const auto self = static_cast<ProcessId>(::getpid());
    const auto helper = static_cast<ProcessId>(child);
    const std::array<std::uint64_t, 2> sockets{first.inode, second.inode};
    const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The test process comes before its later started helper, with its sockets in the order asked
    // for. A deadline that has already come gives no holders and sets cut_off.
    const struct {
        const char* name;
        std::chrono::steady_clock::time_point deadline;
        std::vector<std::pair<ProcessId, std::uint64_t>> holders;
        bool cut_off;
    } rows[] = {
        {"every holder",
         far,
         {{self, first.inode}, {self, second.inode}, {helper, first.inode}},
         false},
        {"no time", std::chrono::steady_clock::now(), {}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const HolderSearch search = find_socket_holders(sockets, row.deadline);
        EXPECT_EQ(found(search), row.holders);
        EXPECT_EQ(search.cut_off, row.cut_off);
        for (const auto& holder : search.holders) {
            // A process that can't be read gives an empty ProcessInfo, so the comparison fails
            // instead of the access.
            const auto process = read_process(holder.pid).value_or(ProcessInfo{});
            EXPECT_EQ(holder.name, process.name);
            EXPECT_EQ(holder.group, process.group);
        }
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace dvk_service_wrapper::platform
