#pragma once

// The processes that hold sockets open, found through the descriptors that
// /proc shows of every process and of each of its threads: as far as we may
// look (only our own processes, unless we are root), and as long as a
// deadline lets us.

#include <chrono>
#include <cstdint>
#include <optional>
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
};

struct HolderSearch {
    // In the order the processes started, each with each socket once.
    std::vector<SocketHolder> holders;
    // The deadline came before every process was looked at.
    bool cut_off = false;
};

// The processes that hold any of `sockets`, except those of `skip_group`;
// looked for until `deadline`. A process that got a socket from its creator
// started after it and mostly holds it as its standard output or error: the
// newest processes are looked at first, and the standard streams of all
// before the other descriptors of any, so that a search cut off on a
// machine of many processes and descriptors has looked where such holders
// are.
[[nodiscard]] HolderSearch find_socket_holders(std::span<const std::uint64_t> sockets,
                                               std::optional<ProcessId> skip_group,
                                               std::chrono::steady_clock::time_point deadline);

}  // namespace dvk_service_wrapper::platform
