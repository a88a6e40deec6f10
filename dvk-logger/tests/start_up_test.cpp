/*
 * Runs the start-up banner against a probe with fixed answers and compares the captured events, as
 * whole lines of level, target and message, at the info, debug and trace filters. Each step down
 * in level adds lines between or after those of the step before, so the order is checked along
 * with the text. The last test uses the real probe of the machine and asserts only bounds and the
 * presence of a few values.
 */
#include "dvk_logger/start_up.hpp"

#include <gtest/gtest.h>

#include "dvk_tracing/capture.hpp"
#include "process.hpp"

namespace dvk_logger {
namespace {

using dvk_tracing::LevelFilter;

// Leaves gaps on purpose: no OS version, no processor name, a disk name that is not valid UTF-8
// and an interface without broadcast, so that the expected lines cover the fallbacks too.
class FakeProbe final : public SystemProbe {
  public:
    [[nodiscard]] std::optional<std::string> os_name() const override { return "Debian GNU/Linux"; }
    // The missing version still leaves its separating space, hence the blank before the closing
    // quote in the expected OS line.
    [[nodiscard]] std::optional<std::string> os_version() const override { return std::nullopt; }
    [[nodiscard]] ProcessorInfo processor() const override { return {4, 8, std::nullopt}; }
    [[nodiscard]] MemoryInfo memory() const override { return {16'000'000'000, 4'000'000'000}; }
    [[nodiscard]] std::vector<DiskInfo> disks() const override {
        return {{"sda1", "/", 1000, 250}, {std::string("bad\xff", 4), "/data", 10, 5}};
    }
    [[nodiscard]] std::optional<std::string> host_name() const override { return "gateway"; }
    [[nodiscard]] std::vector<InterfaceAddress> interfaces() const override {
        return {
            {"eth0", InterfaceAddress::Family::V4, "10.0.0.5", "255.255.255.0", 24, "10.0.0.255"},
            {"lo", InterfaceAddress::Family::V6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
             128, std::nullopt}};
    }
};

// Gives one string per event, in the order logged. The capture has to exist before log_start_up
// runs, and `settings_calls`, when given, counts how often the settings callback is invoked.
std::vector<std::string> banner_at(LevelFilter level, int* settings_calls = nullptr) {
    dvk_tracing::ScopedCapture capture(dvk_tracing::TargetFilter{level, {}});
    const FakeProbe probe;
    log_start_up(
        [&] {
            if (settings_calls != nullptr) {
                ++*settings_calls;
            }
            return std::string(R"(Settings { api_key: "******" })");
        },
        "mevra-opcua-server", "2.0.0", probe);
    std::vector<std::string> lines;
    for (const auto& event : capture->events()) {
        // The lines built below leave fields out, so a value logged as a field would otherwise go
        // unnoticed.
        EXPECT_TRUE(event.fields.empty());
        lines.push_back(std::string(to_string(event.level)) + " " + event.target + " " +
                        event.message);
    }
    return lines;
}

// The arguments depend on how the test binary was started, so the expected line is built from the
// live ones: a and b give ["a", "b"].
std::string cli_args_line() {
    std::string line = "DEBUG dvk_logger::start_up With cli args: [";
    bool first = true;
    for (const auto& argument : detail::process_arguments()) {
        line += (first ? "\"" : ", \"") + argument + "\"";
        first = false;
    }
    return line + "]";
}

// Used is total less available, in units of 1000 bytes: 16'000'000'000 - 4'000'000'000 bytes is
// 12000000 KB.
std::string memory_line() {
    return "DEBUG dvk_logger::system_info Memory: 12000000 KB / 16000000 KB (Free: 4000000 KB)";
}

std::string rule() {
    return std::string(71, '-');
}

TEST(StartUpTest, AtInfoOnlyTheRuleAndTheNameAppear) {
    int settings_calls = 0;
    EXPECT_EQ(banner_at(LevelFilter::Info, &settings_calls),
              (std::vector<std::string>{
                  "INFO dvk_logger::start_up " + rule(),
                  "INFO dvk_logger::start_up Starting up mevra-opcua-server v2.0.0"}));
    EXPECT_EQ(settings_calls, 0);  // the settings text is not even built
}

TEST(StartUpTest, AtDebugTheReportTheCommandLineAndTheSettingsFollow) {
    EXPECT_EQ(banner_at(LevelFilter::Debug),
              (std::vector<std::string>{
                  "INFO dvk_logger::start_up " + rule(),
                  "INFO dvk_logger::start_up Starting up mevra-opcua-server v2.0.0",
                  "DEBUG dvk_logger::system_info OS: \"Debian GNU/Linux \"",
                  "DEBUG dvk_logger::system_info Processor: 4 (8) -> <unnamed>", memory_line(),
                  "DEBUG dvk_logger::system_info Host name: \"gateway\"", cli_args_line(),
                  "DEBUG dvk_logger::start_up With settings: Settings { api_key: \"******\" }"}));
}

TEST(StartUpTest, AtTraceDisksAndInterfacesAppearAfterMemoryAndHostName) {
    const auto lines = banner_at(LevelFilter::Trace);
    // Eight lines as at debug, plus two disks and two interfaces. Fatal, because the indexing
    // below needs them all.
    ASSERT_EQ(lines.size(), 12U) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[4], memory_line());
    EXPECT_EQ(lines[5],
              "TRACE dvk_logger::system_info Disk: \"sda1\" -> / (Space: 250 B / 1000 B)");
    // The name with the byte 0xff is shown as empty, while the rest of the disk's line is kept.
    EXPECT_EQ(lines[6], "TRACE dvk_logger::system_info Disk: \"\" -> /data (Space: 5 B / 10 B)");
    EXPECT_EQ(lines[7], "DEBUG dvk_logger::system_info Host name: \"gateway\"");
    EXPECT_EQ(lines[8],
              "TRACE dvk_logger::system_info Interface: \"eth0\" (V4(Ifv4Addr { ip: 10.0.0.5, "
              "netmask: 255.255.255.0, prefixlen: 24, broadcast: Some(10.0.0.255) }))");
    EXPECT_EQ(lines[9],
              "TRACE dvk_logger::system_info Interface: \"lo\" (V6(Ifv6Addr { ip: ::1, netmask: "
              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff, prefixlen: 128, broadcast: None }))");
}

TEST(StartUpTest, TheProbeOfThisMachineReportsWithoutFailing) {
    const auto& probe = system_probe();
    const auto processor = probe.processor();
    EXPECT_GT(processor.logical_processors, 0U);
    const auto memory = probe.memory();
    EXPECT_GT(memory.total_bytes, 0U);
    EXPECT_LE(memory.available_bytes, memory.total_bytes);
    EXPECT_TRUE(probe.host_name().has_value());
    bool loopback = false;
    for (const auto& address : probe.interfaces()) {
        loopback = loopback || (address.address == "127.0.0.1" && address.prefix_length == 8);
    }
    EXPECT_TRUE(loopback);
    dvk_tracing::ScopedCapture capture(dvk_tracing::TargetFilter{LevelFilter::Trace, {}});
    log_system_info();
    // Only a lower bound, as the number of disks and interfaces differs between machines.
    EXPECT_GE(capture->events().size(), 4U);
}

}  // namespace
}  // namespace dvk_logger
