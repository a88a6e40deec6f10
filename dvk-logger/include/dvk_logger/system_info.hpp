#pragma once

// The report on the host system that opens the log: operating system,
// processor, memory, disks, host name and network interfaces, all as events
// of the target `dvk_logger::system_info`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dvk_logger {

inline constexpr std::string_view kSystemInfoTarget = "dvk_logger::system_info";

struct ProcessorInfo {
    std::size_t physical_cores = 0;  // 0: unknown
    std::size_t logical_processors = 0;
    std::optional<std::string> brand;  // of the first logical processor
};

struct MemoryInfo {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

struct DiskInfo {
    std::string name;  // bytes as the system names the device
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

struct InterfaceAddress {
    enum class Family : std::uint8_t { V4, V6 };
    std::string name;
    Family family = Family::V4;
    std::string address;
    std::string netmask;
    unsigned prefix_length = 0;
    std::optional<std::string> broadcast;
};

// V4(Ifv4Addr { ip: 10.0.0.5, netmask: 255.255.255.0, prefixlen: 24, broadcast: Some(10.0.0.255) })
[[nodiscard]] std::string to_debug_string(const InterfaceAddress& address);

// Where the report takes its data from.
class SystemProbe {
  public:
    SystemProbe() = default;
    SystemProbe(const SystemProbe&) = delete;
    SystemProbe& operator=(const SystemProbe&) = delete;
    SystemProbe(SystemProbe&&) = delete;
    SystemProbe& operator=(SystemProbe&&) = delete;
    virtual ~SystemProbe() = default;

    [[nodiscard]] virtual std::optional<std::string> os_name() const = 0;
    [[nodiscard]] virtual std::optional<std::string> os_version() const = 0;
    [[nodiscard]] virtual ProcessorInfo processor() const = 0;
    [[nodiscard]] virtual MemoryInfo memory() const = 0;
    [[nodiscard]] virtual std::vector<DiskInfo> disks() const = 0;
    [[nodiscard]] virtual std::optional<std::string> host_name() const = 0;
    [[nodiscard]] virtual std::vector<InterfaceAddress> interfaces() const = 0;
};

// The probe of this machine: os-release, procfs, statvfs, getifaddrs.
[[nodiscard]] const SystemProbe& system_probe();

void log_system_info(const SystemProbe& probe);
void log_system_info();

}  // namespace dvk_logger
