#pragma once

// What a benchmark reads about its own process: memory in use, CPU time spent
// and context switches, each as a number to subtract from a later reading.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace bench_support {

// Resident memory of this process in KiB.
inline double resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// KiB handed out by malloc and not yet freed.
inline double heap_kb() {
    return static_cast<double>(::mallinfo2().uordblks) / 1024.0;
}

namespace detail {

inline rusage self_usage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage;
}

}  // namespace detail

// CPU time of this process (all its threads, user and system) in µs.
inline double cpu_us() {
    const rusage usage = detail::self_usage();
    const auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// Voluntary and involuntary context switches of this process so far.
inline long context_switches() {
    const rusage usage = detail::self_usage();
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

}  // namespace bench_support
