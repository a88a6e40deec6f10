#pragma once

// The processes that hold sockets open, found through the descriptors that
// /proc shows of every process and of each of its threads: as far as we may
// look (only our own processes, unless we are root), and as long as a
// deadline lets us.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dvk_service_wrapper/platform/process.hpp"

namespace dvk_service_wrapper::platform {

struct SocketHolder {
    ProcessId pid = 0;
    // As the system gives it: bytes that need not be UTF-8.
    std::string name;
    // The inode of the socket it holds.
    std::uint64_t socket = 0;
    // Its process group.
    ProcessId group = 0;
};

struct HolderSearch {
    // In the order the processes started, each with each socket once.
    std::vector<SocketHolder> holders;
    // The deadline came before every process was looked at.
    bool cut_off = false;
};

// The processes that hold any of `sockets`, looked for until `deadline`. A
// process that got a socket from its creator started after it and mostly
// holds it as its standard output or error: the newest processes are looked
// at first, those of the ids the system gave last before /proc is even
// listed, and the standard output and error of all before the other
// descriptors of any. Nothing else of a process is read before its
// descriptors, only of the holders found: a search on a machine of many
// processes costs a few reads of /proc for each process looked at, and one
// cut off there has looked where such holders are.
[[nodiscard]] HolderSearch find_socket_holders(std::span<const std::uint64_t> sockets,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace dvk_service_wrapper::platform
