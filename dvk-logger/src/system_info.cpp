/*
 * Gathers operating system, processor, memory, disk, host and network details and logs them at
 * debug and trace level. The logging works against the SystemProbe interface, so a caller can pass
 * its own probe, while the overload without arguments uses the shared Linux one. That probe reads
 * /proc, the os-release files and C library calls, with small helpers that turn raw lines and
 * socket addresses into text. What can't be read comes back as an empty, zero or absent value, and
 * the log is written all the same.
 */
#include "dvk_logger/system_info.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <fstream>
#include <set>
#include <sstream>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_tracing.hpp"

namespace dvk_logger {
namespace {

using dvk_tracing::Level;

// The value of KEY=value in an os-release file, unquoted.
std::optional<std::string> os_release_value(std::string_view key) {
    // The first file that opens decides the result. If the key is not in it, the answer is nullopt
    // and the second path is not tried.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        if (!file) {
            continue;
        }
        std::string line;
        while (std::getline(file, line)) {
            // The key must start the line and be followed directly by '=', so "NAME" matches
            // neither PRETTY_NAME= nor NAME_X=. The size test comes first to keep the index in
            // range.
            if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
                std::string value = line.substr(key.size() + 1);
                // Quotes are removed only as a matching pair. The minimum size of two keeps a lone
                // quote, which is both front and back, from being taken for a pair.
                if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
                    value.back() == value.front()) {
                    value = value.substr(1, value.size() - 2);
                }
                return value;
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Returns a view into the given line, so the caller must copy it before the line changes. "model
// name\t: X" gives "X"; without a colon the result is empty.
std::string_view after_colon(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
        return {};
    }
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    return value;
}

// The buffer is sized for the longer IPv6 form and starts zeroed, so a family other than these
// two, or a failed conversion, gives an empty string.
std::string address_text(const sockaddr* address) {
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (address == nullptr) {
        return {};
    }
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);  // NOLINT: C socket API
        ::inet_ntop(AF_INET, &v4->sin_addr, text.data(), text.size());
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);  // NOLINT: C socket API
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text.data(), text.size());
    }
    return text.data();
}

unsigned prefix_length(const sockaddr* netmask) {
    if (netmask == nullptr) {
        return 0;
    }
    unsigned bits = 0;
    if (netmask->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(netmask);  // NOLINT: C socket API
        bits = static_cast<unsigned>(std::popcount(v4->sin_addr.s_addr));
    } else if (netmask->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(netmask);  // NOLINT: C socket API
        for (auto byte : v6->sin6_addr.s6_addr) {
            bits += static_cast<unsigned>(std::popcount(static_cast<unsigned>(byte)));
        }
    }
    return bits;
}

// Holds no state: every call reads the system afresh, so two calls may give different values.
class LinuxProbe final : public SystemProbe {
  public:
    [[nodiscard]] std::optional<std::string> os_name() const override {
        return os_release_value("NAME");
    }
    [[nodiscard]] std::optional<std::string> os_version() const override {
        return os_release_value("VERSION_ID");
    }

    [[nodiscard]] ProcessorInfo processor() const override {
        ProcessorInfo info;
        std::ifstream file("/proc/cpuinfo");
        std::string line;
        std::string physical_id;
        // Core ids repeat between processor packages, so a core is identified by the pair of
        // package and core id. Two hardware threads of one core give the same pair and count once,
        // while core 0 of two packages counts twice.
        std::set<std::pair<std::string, std::string>> cores;
        while (std::getline(file, line)) {
            if (line.starts_with("processor")) {
                ++info.logical_processors;
            } else if (line.starts_with("model name") && !info.brand) {
                info.brand = std::string(after_colon(line));
            } else if (line.starts_with("physical id")) {
                // Kept for the "core id" line that follows in the same processor block; the
                // pairing relies on this order.
                physical_id = std::string(after_colon(line));
            } else if (line.starts_with("core id")) {
                cores.emplace(physical_id, std::string(after_colon(line)));
            }
        }
        info.physical_cores = cores.size();
        // Used when no processor line was counted, for example because the file did not open. The
        // sign test keeps a result of -1 from becoming a huge unsigned number.
        if (info.logical_processors == 0) {
            const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
            info.logical_processors = online > 0 ? static_cast<std::size_t>(online) : 0;
        }
        return info;
    }

    [[nodiscard]] MemoryInfo memory() const override {
        MemoryInfo info;
        std::ifstream file("/proc/meminfo");
        std::string key;
        std::uint64_t kib = 0;
        std::string unit;
        // Each round takes a key and a number, and getline then consumes the rest of the line;
        // otherwise the unit would be read as the next key. "MemTotal: 16384 kB" gives 16777216
        // bytes.
        while (file >> key >> kib) {
            std::getline(file, unit);
            if (key == "MemTotal:") {
                info.total_bytes = kib * 1024;
            } else if (key == "MemAvailable:") {
                info.available_bytes = kib * 1024;
            }
        }
        return info;
    }

    [[nodiscard]] std::vector<DiskInfo> disks() const override {
        std::vector<DiskInfo> disks;
        std::ifstream file("/proc/mounts");
        std::string line;
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string device;
            std::string mount_point;
            fields >> device >> mount_point;
            if (!device.starts_with("/dev/")) {
                continue;  // only block devices are disks
            }
            // The struct keyword is required because a function has the same name.
            struct statvfs space {};
            // A mount point that can't be queried is left out, and the others are still listed.
            if (::statvfs(mount_point.c_str(), &space) != 0) {
                continue;
            }
            // Block counts are in units of f_frsize and are widened before multiplying, so large
            // disks don't overflow. f_bavail leaves out the blocks reserved for the superuser. The
            // substr drops "/dev/", so "/dev/sda1" becomes "sda1". A device mounted twice appears
            // twice.
            disks.push_back({device.substr(5), mount_point,
                             static_cast<std::uint64_t>(space.f_blocks) * space.f_frsize,
                             static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize});
        }
        return disks;
    }

    [[nodiscard]] std::optional<std::string> host_name() const override {
        std::array<char, 256> name{};
        // One byte less than the buffer is offered, so the last byte stays zero and the text ends
        // even if the name was cut off.
        if (::gethostname(name.data(), name.size() - 1) != 0) {
            return std::nullopt;
        }
        return std::string(name.data());
    }

    [[nodiscard]] std::vector<InterfaceAddress> interfaces() const override {
        std::vector<InterfaceAddress> list;
        ifaddrs* all = nullptr;
        if (::getifaddrs(&all) != 0) {
            return list;  // no addresses to report
        }
        // The system list has one entry per address, so an interface with an IPv4 and an IPv6
        // address appears twice in the result. The texts are copied out here because the entries
        // are gone after freeifaddrs.
        for (const ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
            // Interfaces can have entries without an address or with a link-layer one. The null
            // test must come before the family is read.
            if (entry->ifa_addr == nullptr ||
                (entry->ifa_addr->sa_family != AF_INET && entry->ifa_addr->sa_family != AF_INET6)) {
                continue;
            }
            InterfaceAddress address;
            address.name = entry->ifa_name;
            address.family = entry->ifa_addr->sa_family == AF_INET ? InterfaceAddress::Family::V4
                                                                   : InterfaceAddress::Family::V6;
            address.address = address_text(entry->ifa_addr);
            address.netmask = address_text(entry->ifa_netmask);
            address.prefix_length = prefix_length(entry->ifa_netmask);
            // The broadcast address shares its storage with the peer address of a point-to-point
            // link, so the flag has to be checked before it is read as a broadcast address.
            if (address.family == InterfaceAddress::Family::V4 &&
                (entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr) {
                address.broadcast = address_text(entry->ifa_broadaddr);
            }
            list.push_back(std::move(address));
        }
        ::freeifaddrs(all);
        return list;
    }
};

void debug(std::string_view text) {
    dvk_tracing::emit(Level::Debug, kSystemInfoTarget, text);
}

}  // namespace

// The family picks both the outer and the inner name. A missing broadcast address is written as
// None, which is what the Linux probe gives for IPv6.
std::string to_debug_string(const InterfaceAddress& address) {
    const bool v4 = address.family == InterfaceAddress::Family::V4;
    dvk_common::DebugStruct inner(v4 ? "Ifv4Addr" : "Ifv6Addr");
    inner.field("ip", address.address)
        .field("netmask", address.netmask)
        .field("prefixlen", std::to_string(address.prefix_length))
        .field("broadcast", address.broadcast ? dvk_common::debug_tuple("Some", *address.broadcast)
                                              : std::string("None"));
    return dvk_common::debug_tuple(v4 ? "V4" : "V6", inner.finish());
}

// The probe is built on the first call, safely even with several threads, and the same instance is
// returned from then on.
const SystemProbe& system_probe() {
    static const LinuxProbe probe;
    return probe;
}

void log_system_info() {
    log_system_info(system_probe());
}

void log_system_info(const SystemProbe& probe) {
    const auto can = [](Level level) { return dvk_tracing::enabled(level, kSystemInfoTarget); };
    if (can(Level::Debug)) {
        debug("OS: \"" + probe.os_name().value_or("") + " " + probe.os_version().value_or("") +
              "\"");
    }
    // Read outside the level check, so the probe is asked for these values even when nothing is
    // logged; the same holds for disks and interfaces below.
    const auto processor = probe.processor();
    const auto memory = probe.memory();
    if (can(Level::Debug)) {
        debug("Processor: " + std::to_string(processor.physical_cores) + " (" +
              std::to_string(processor.logical_processors) + ") -> " +
              processor.brand.value_or("<unnamed>"));
        const auto kb = [](std::uint64_t bytes) { return std::to_string(bytes / 1000); };
        // The minimum keeps the unsigned subtraction from wrapping if more memory is available
        // than the total. With 16000000 bytes in total and 6000000 available, the line shows 10000
        // KB used, as a KB here is 1000 bytes.
        const auto used = memory.total_bytes - std::min(memory.available_bytes, memory.total_bytes);
        debug("Memory: " + kb(used) + " KB / " + kb(memory.total_bytes) +
              " KB (Free: " + kb(memory.available_bytes) + " KB)");
    }
    const auto disks = probe.disks();
    if (can(Level::Trace)) {
        for (const auto& disk : disks) {
            // A device name that is not valid UTF-8 is logged as an empty name, so its bytes don't
            // reach the log.
            const bool valid = !dvk_common::find_utf8_defect(disk.name).has_value();
            dvk_tracing::emit(Level::Trace, kSystemInfoTarget,
                              "Disk: \"" + (valid ? disk.name : std::string()) + "\" -> " +
                                  disk.mount_point +
                                  " (Space: " + std::to_string(disk.available_bytes) + " B / " +
                                  std::to_string(disk.total_bytes) + " B)");
        }
    }
    if (can(Level::Debug)) {
        debug("Host name: \"" + probe.host_name().value_or("") + "\"");
    }
    const auto interfaces = probe.interfaces();
    if (can(Level::Trace)) {
        for (const auto& entry : interfaces) {
            dvk_tracing::emit(Level::Trace, kSystemInfoTarget,
                              "Interface: \"" + entry.name + "\" (" + to_debug_string(entry) + ")");
        }
    }
}

}  // namespace dvk_logger
