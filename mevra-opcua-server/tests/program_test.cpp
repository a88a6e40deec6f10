// The built program as a user runs it: against the Mevra API test double,
// read with node-opcua's client, stopped with signals. Every wait is on an
// event: a line of the program, a request the double has seen, an answer of
// the OPC UA server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "dvk_certificate_manager/testing/test_certs.hpp"
#include "dvk_runtime/runtime.hpp"
#include "mevra_api_double/mevra_api_double.hpp"
#include "mevra_opcua_server/exporter.hpp"
#include "mevra_opcua_server/server_status.hpp"
#include "opcua_binding/testing/server_fixture.hpp"
#include "opcua_peer/peer.hpp"
#include "peer_client.hpp"
#include "program_helpers.hpp"
#include "program_run.hpp"

namespace mevra_opcua_server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using mevra_api_double::MevraApiDouble;
using testing::config_yaml;
using testing::eventually;
using testing::file_lines;
using testing::PeerClient;
using testing::port_is_free;
using testing::program;
using testing::ProgramRun;
using testing::requests_to;
using testing::write_text;
using TempDir = dvk_certificate_manager::test_certs::TempDir;

constexpr std::string_view kErrorsNode = "ns=1;s=MevraOpcUaServerDiagnostics/Errors";
constexpr std::string_view kWaiting = "Waiting for ctrl + c for shutdown...";

// The calling thread and the processes it starts get a network of their own
// with only the loopback interface, so that error mode's fixed port 4840 is
// free whatever else runs on the machine. False where that is not allowed.
bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    return up;
}

// The lines of the run from `first` on that hold one of `parts`, in order.
std::vector<std::string> lines_holding(const std::vector<std::string>& lines,
                                       const std::vector<std::string>& parts) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        for (const auto& part : parts) {
            if (line.find(part) != std::string::npos) {
                found.push_back(part);
            }
        }
    }
    return found;
}

TEST(Program, BothStopSignalsShutDownInOrderAndEndWithZero) {
    for (const int stop : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(stop);
        const TempDir dir;
        auto api = MevraApiDouble::start();
        ASSERT_TRUE(api) << api.error().text;
        const auto port = opcua_binding::testing::free_port();
        const auto config = write_text(dir.path() / "config.yaml", config_yaml(port, *api));

        ProgramRun run(program(), {"--config", config.string()});
        ASSERT_TRUE(run.wait_for_stdout(kWaiting)) << ::testing::PrintToString(run.stdout_lines());
        run.signal(stop);
        EXPECT_EQ(run.wait_for_exit(), 0);

        const auto lines = run.stdout_lines();
        EXPECT_EQ(
            lines_holding(lines, {"Started within", std::string(kWaiting), "received Ctrl+C",
                                  "Shutting down mevra-opcua-server v2.0.0", "Cancelled all jobs"}),
            (std::vector<std::string>{"Started within", std::string(kWaiting), "received Ctrl+C",
                                      "Shutting down mevra-opcua-server v2.0.0",
                                      "Cancelled all jobs"}));
        const std::regex started(R"(DEBUG .*mevra_opcua_server: Started within \d+\.\d{3} sec$)");
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return std::regex_search(line, started);
        })) << ::testing::PrintToString(lines);

        // The start's connection check asks health, then version.
        auto requests = api->requests();
        ASSERT_TRUE(requests) << requests.error().text;
        ASSERT_GE(requests->size(), 2U);
        EXPECT_EQ((*requests)[0].path, "/api/v2/health");
        EXPECT_EQ((*requests)[1].path, "/api/v2/version");
    }
}

TEST(Program, TheSettingsComeFromTheEnvironmentAndTheCommandLineWithTheKeyHidden) {
    auto api = MevraApiDouble::start();
    ASSERT_TRUE(api) << api.error().text;
    const auto port = opcua_binding::testing::free_port();
    ProgramRun run(program(), {"-p", std::to_string(port)},
                   {{"MEVRA_OPCUA_SERVER__MEVRA__ADDRESS", api->http_url()},
                    {"MEVRA_OPCUA_SERVER__MEVRA__API_KEY", "not-for-your-eyes"},
                    {"MEVRA_OPCUA_SERVER__LOGGING__CONSOLE__LEVEL", "debug"}});
    const auto settings = run.wait_for_stdout(
        "With settings: Settings { opcua: OpcUaSettings { port: " + std::to_string(port) + ",");
    EXPECT_TRUE(settings) << ::testing::PrintToString(run.stdout_lines());
    ASSERT_TRUE(run.wait_for_stdout(kWaiting));
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait_for_exit(), 0);
    for (const auto& line : run.stdout_lines()) {
        EXPECT_EQ(line.find("not-for-your-eyes"), std::string::npos) << line;
    }
}

TEST(Program, PublishesTheTaggedObjectsAndFollowsTheirChanges) {
    auto api =
        MevraApiDouble::start({.fixture = fs::path(MEVRA_API_DOUBLE_FIXTURES) / "gateway.json"});
    ASSERT_TRUE(api) << api.error().text;
    const TempDir dir;
    const auto port = opcua_binding::testing::free_port();
    const fs::path export_file = dir.path() / "export.csv";
    const auto config = write_text(
        dir.path() / "config.yaml",
        config_yaml(port, *api,
                    "  tags: [gw_a, gw_b]\n  update_interval: 1\n  tag_check_interval: 1\n"
                    "  disable_tag_inheritance: true\nexport:\n  enable: true\n  path: " +
                        export_file.string() + "\n"));
    ProgramRun run(program(), {"--config", config.string()});
    ASSERT_TRUE(run.wait_for_stdout("updated job requests:"))
        << ::testing::PrintToString(run.stdout_lines());

    PeerClient client(dir.path());
    ASSERT_TRUE(
        client.connect(port, [&] { return !run.wait_for_exit(std::chrono::milliseconds(0)); }));

    // The folders below Objects: browse names from the kinds, display names
    // from the names, numeric node ids from the Mevra ids; untagged path
    // objects are there as folders, untagged leaves and other tags are not.
    const auto objects = client.browse("i=85");
    ASSERT_TRUE(objects.contains("1:Root"));
    EXPECT_EQ(objects.at("1:Root").node_id, "ns=1;s=root");
    EXPECT_EQ(objects.at("1:Root").display_name, "Root");
    EXPECT_TRUE(objects.contains("1:TagStatusSummary"));
    EXPECT_TRUE(objects.contains("1:SensorStatusSummary"));
    EXPECT_TRUE(objects.contains("1:MevraOpcUaServerDiagnostics"));
    struct Folder {
        std::string parent;
        std::string browse_name;
        std::string node_id;
        std::string display_name;
    };
    const std::vector<Folder> folders{
        {"ns=1;s=root", "1:Probe", "ns=1;i=1", "Local Probe"},
        {"ns=1;i=1", "1:Group", "ns=1;i=2000", "Servers"},
        {"ns=1;i=2000", "1:Device", "ns=1;i=3000", "web-01"},
        {"ns=1;i=3000", "1:Ping", "ns=1;i=4000", "Ping"},
        {"ns=1;i=3000", "1:HTTP", "ns=1;i=4001", "HTTP"},
        {"ns=1;i=4000", "1:Channels", "ns=1;s=4000.Channels", "Channels"},
    };
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.node_id);
        const auto children = client.browse(folder.parent);
        ASSERT_TRUE(children.contains(folder.browse_name));
        EXPECT_EQ(children.at(folder.browse_name).node_id, folder.node_id);
        EXPECT_EQ(children.at(folder.browse_name).display_name, folder.display_name);
    }
    for (const auto& [name, node] : client.browse("ns=1;i=2000")) {
        EXPECT_NE(node.node_id, "ns=1;i=3001") << "db-01 has no tag";
    }
    for (const auto& [name, node] : client.browse("ns=1;i=3000")) {
        EXPECT_NE(node.node_id, "ns=1;i=4002") << "Disk Free has another tag";
    }

    // The CSV export: every node of the tree and every channel, in tree
    // order; the node ids it names are those on the server.
    ASSERT_TRUE(eventually([&] { return file_lines(export_file).size() > 1; }));
    // Long rows are split into adjacent literals on purpose.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    const std::vector<std::string> expected_rows{
        std::string(kExportHeader),
        "Root,ns=1;s=root.Name,ns=1;s=root,,i=85,Root,ns=1;s=root.Status,"
        "ns=1;s=root.StatusDisplay,,ns=1;s=root.Message",
        "Local Probe,ns=1;s=1.Name,ns=1;i=1,Root,ns=1;s=root,Probe,ns=1;s=1.Status,"
        "ns=1;s=1.StatusDisplay,,ns=1;s=1.Message",
        "Servers,ns=1;s=2000.Name,ns=1;i=2000,Local Probe,ns=1;i=1,Group,ns=1;s=2000.Status,"
        "ns=1;s=2000.StatusDisplay,,ns=1;s=2000.Message",
        "web-01,ns=1;s=3000.Name,ns=1;i=3000,Servers,ns=1;i=2000,Device,ns=1;s=3000.Status,"
        "ns=1;s=3000.StatusDisplay,,ns=1;s=3000.Message",
        "Ping,ns=1;s=4000.Name,ns=1;i=4000,web-01,ns=1;i=3000,Sensor,ns=1;s=4000.Status,"
        "ns=1;s=4000.StatusDisplay,Ping,ns=1;s=4000.Message",
        "Ping Time,,ns=1;s=4000.0,Ping,ns=1;i=4000,Channel,,,,",
        "Packet Loss,,ns=1;s=4000.1,Ping,ns=1;i=4000,Channel,,,,",
        "HTTP,ns=1;s=4001.Name,ns=1;i=4001,web-01,ns=1;i=3000,Sensor,ns=1;s=4001.Status,"
        "ns=1;s=4001.StatusDisplay,HTTP,ns=1;s=4001.Message",
        "Loading time,,ns=1;s=4001.0,HTTP,ns=1;i=4001,Channel,,,,",
    };
    // NOLINTEND(bugprone-suspicious-missing-comma)
    EXPECT_EQ(file_lines(export_file), expected_rows);
    for (const std::string node :
         {"ns=1;s=2000.Name", "ns=1;s=2000.StatusDisplay", "ns=1;s=3000.Status",
          "ns=1;s=4000.Message", "ns=1;s=4000.Status", "ns=1;s=4000.1", "ns=1;s=4001.Name"}) {
        SCOPED_TRACE(node);
        const auto read = client.read(node);
        EXPECT_FALSE(read.contains("error")) << read.dump();
    }
    // The values come with the jobs' first readings, which can follow the export.
    EXPECT_TRUE(eventually([&] {
        for (const std::string node : {"ns=1;s=2000.Name", "ns=1;s=4000.StatusDisplay",
                                       "ns=1;s=4000.Message", "ns=1;s=4000.0", "ns=1;s=4001.0"}) {
            if (client.read(node)["value"].is_null()) {
                return false;
            }
        }
        return true;
    }));
    EXPECT_EQ(client.read("ns=1;s=2000.Name")["value"], "Servers");
    EXPECT_EQ(client.read("ns=1;s=4000.StatusDisplay")["value"], "UP");
    EXPECT_EQ(client.read("ns=1;s=4000.Message")["value"], "OK");
    EXPECT_EQ(client.read("ns=1;s=4000.0")["value"], 12);
    EXPECT_EQ(client.read("ns=1;s=4001.0")["value"], 231);

    // A change on the Mevra server reaches the client within two update
    // intervals: the sensor's job reads the sensor once per interval, so by
    // its third read after the change two whole acquisitions have run after
    // it, and the first of them has written its values.
    ASSERT_TRUE(api->update_object("4000", R"({"status": "DOWN", "message": "Timeout",
        "channels": [{"number": 0, "name": "Ping Time", "value": 99, "display_value": 99},
                     {"number": 1, "name": "Packet Loss", "value": 100, "display_value": 100}]})"));
    const std::string sensor = "/api/v2/sensors/4000";
    const std::size_t before = requests_to(*api, sensor);
    ASSERT_TRUE(eventually([&] { return requests_to(*api, sensor) >= before + 3; }));
    EXPECT_EQ(client.read("ns=1;s=4000.StatusDisplay")["value"], "DOWN");
    EXPECT_EQ(client.read("ns=1;s=4000.Message")["value"], "Timeout");
    EXPECT_EQ(client.read("ns=1;s=4000.0")["value"], 99);
    EXPECT_EQ(client.read("ns=1;s=4000.1")["value"], 100);

    // A tag taken away: the job goes, its values stay with their last value
    // marked as uncertain, and the export no longer names the sensor.
    ASSERT_TRUE(api->update_object("4001", R"({"tags": []})"));
    ASSERT_TRUE(run.wait_for_stdout("Deleted job=\"Job#4001\""))
        << ::testing::PrintToString(run.stdout_lines());
    for (const std::string node : {"ns=1;s=4001.StatusDisplay", "ns=1;s=4001.0"}) {
        SCOPED_TRACE(node);
        EXPECT_TRUE(eventually([&] {
            return client.read(node)["statusCode"] == "UncertainLastUsableValue";
        })) << client.read(node).dump();
    }
    EXPECT_TRUE(eventually([&] { return file_lines(export_file).size() == 8; }));
    auto after = expected_rows;
    after.resize(8);
    EXPECT_EQ(file_lines(export_file), after);
    EXPECT_EQ(client.read("ns=1;s=4000.StatusDisplay")["statusCode"], "Good");

    run.signal(SIGINT);
    EXPECT_EQ(run.wait_for_exit(), 0);
}

TEST(Program, AConsoleWhoseReaderHasGoneLosesItsLinesWhileTheProgramServesOn) {
    const TempDir dir;
    auto api = MevraApiDouble::start();
    ASSERT_TRUE(api) << api.error().text;
    const auto port = opcua_binding::testing::free_port();
    const fs::path logs = dir.path() / "logs";
    // The log file tells what the console no longer can.
    const auto config = write_text(
        dir.path() / "config.yaml",
        config_yaml(port, *api, "",
                    "  file:\n    level: debug\n    directory: " + logs.string() + "\n"));

    std::array<int, 2> console{-1, -1};
    ASSERT_EQ(::pipe2(console.data(), O_CLOEXEC), 0);
    ProgramRun run(program(), {"--config", config.string()}, {}, console[1]);
    ::close(console[1]);
    // The reader takes the first line and goes away, as `| head -1` does.
    std::string first;
    char c = 0;
    while (::read(console[0], &c, 1) == 1 && c != '\n') {
        first.push_back(c);
    }
    ::close(console[0]);
    ASSERT_FALSE(first.empty());

    // The next line finds the pipe closed: one notice, then the lines are lost.
    ASSERT_TRUE(run.wait_for_stderr("Failed to write a log line to the console: Broken pipe"))
        << run.output_tail();
    const fs::path log_file = logs / "mevra-opcua-server_rCURRENT.log";
    ASSERT_TRUE(eventually([&] {
        const auto lines = file_lines(log_file);
        return !lines_holding(lines, {std::string(kWaiting)}).empty();
    }));
    PeerClient client(dir.path());
    ASSERT_TRUE(
        client.connect(port, [&] { return !run.wait_for_exit(std::chrono::milliseconds(0)); }));
    const auto errors = client.read(kErrorsNode);
    EXPECT_TRUE(errors["value"].is_array()) << errors.dump();

    run.signal(SIGINT);
    EXPECT_EQ(run.wait_for_exit(), 0);
    EXPECT_EQ(
        lines_holding(
            file_lines(log_file),
            {"received Ctrl+C", "Shutting down mevra-opcua-server v2.0.0", "Cancelled all jobs"}),
        (std::vector<std::string>{"received Ctrl+C", "Shutting down mevra-opcua-server v2.0.0",
                                  "Cancelled all jobs"}));
    EXPECT_EQ(
        lines_holding(run.stderr_lines(), {"Failed to write a log line to the console"}).size(), 1U)
        << ::testing::PrintToString(run.stderr_lines());
}

TEST(Program, TheSoftLimitOfOpenFilesIsRaisedToTheHardLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 1024 || limit.rlim_max == RLIM_INFINITY) {
        GTEST_SKIP() << "the hard limit " << limit.rlim_max << " is not one to raise 512 to";
    }
    const std::string hard = std::to_string(limit.rlim_max);
    const TempDir dir;
    auto api = MevraApiDouble::start();
    ASSERT_TRUE(api) << api.error().text;
    const auto port = opcua_binding::testing::free_port();
    const auto config = write_text(dir.path() / "config.yaml", config_yaml(port, *api));
    // A shell's soft limit below the hard one.
    ProgramRun run("/bin/sh", {"-c", R"(ulimit -Sn 512 && exec "$0" "$@")", program(), "--config",
                               config.string()});
    ASSERT_TRUE(run.wait_for_stdout(kWaiting)) << run.output_tail();
    // Logged during the start, so there once the start has ended.
    const auto raised =
        run.wait_for_stdout("soft limit of open files", 0, std::chrono::milliseconds(0));
    ASSERT_TRUE(raised) << ::testing::PrintToString(run.stdout_lines());
    const std::string line = run.stdout_lines()[*raised];
    EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
    EXPECT_NE(line.find("soft=512"), std::string::npos) << line;
    EXPECT_NE(line.find("hard=" + hard), std::string::npos) << line;
    // What the system holds for the process, not only what it says.
    std::string limits;
    for (const auto& row : file_lines("/proc/" + std::to_string(run.pid()) + "/limits")) {
        if (row.starts_with("Max open files")) {
            limits = row;
        }
    }
    EXPECT_TRUE(std::regex_search(limits, std::regex("Max open files +" + hard + " +" + hard)))
        << limits;
    run.signal(SIGINT);
    EXPECT_EQ(run.wait_for_exit(), 0);
}

// A standard output that takes nothing: a pipe whose reader has gone, as
// `| true` leaves it, or a full device.
struct DeadOutput {
    std::string name;
    bool pipe = false;
};

int open_dead_output(const DeadOutput& output) {
    if (!output.pipe) {
        return ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    }
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        return -1;
    }
    ::close(ends[0]);
    return ends[1];
}

TEST(Program, AnExampleThatCannotBeWrittenEndsAtOnceWithOne) {
    for (const auto& output :
         {DeadOutput{"pipe without reader", true}, DeadOutput{"full device"}}) {
        SCOPED_TRACE(output.name);
        const TempDir dir;
        const fs::path logs = dir.path() / "logs";
        // The file log shows whatever runs besides the print, the server's
        // listening sockets and error mode's banner among it.
        const auto config = write_text(dir.path() / "config.yaml",
                                       "logging:\n  console:\n    level: info\n  file:\n"
                                       "    level: info\n    directory: " +
                                           logs.string() + "\n");
        const int stdout_fd = open_dead_output(output);
        ASSERT_GE(stdout_fd, 0) << std::generic_category().message(errno);
        ProgramRun run(program(), {"--config", config.string(), "print-config-file-example"}, {},
                       stdout_fd);
        ::close(stdout_fd);
        // A one-shot command: no stop signal is sent. The bound only allows
        // for a start under the sanitizers on a busy machine.
        EXPECT_EQ(run.wait_for_exit(std::chrono::seconds(10)), 1);
        EXPECT_EQ(run.stderr_lines(),
                  (std::vector<std::string>{"Error: the example configuration could not be "
                                            "printed: Failed to write the example configuration"}));
        EXPECT_EQ(file_lines(logs / "mevra-opcua-server_rCURRENT.log"), std::vector<std::string>{});
    }
}

// The address build runs the undefined-behaviour sanitizer too, which checks
// an object of a type it meets for the first time through a pipe of its own:
// a process without free descriptors gets none, and the sanitizer reports a
// fault that is none.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kTypeChecksNeedDescriptors = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kTypeChecksNeedDescriptors = true;
#else
constexpr bool kTypeChecksNeedDescriptors = false;
#endif
#else
constexpr bool kTypeChecksNeedDescriptors = false;
#endif

TEST(Program, ARuntimeThatCannotBeBuiltEndsWith101AndItsCause) {
    if (kTypeChecksNeedDescriptors) {
        GTEST_SKIP() << "the type checks of this build need free descriptors";
    }
    const TempDir dir;
    const auto config = write_text(dir.path() / "config.yaml", "logging: {}\n");
    // One descriptor beyond the standard three: enough to load the program,
    // too few for the I/O and timer drivers of even one worker, whatever the
    // number of CPUs.
    ProgramRun run("/bin/sh", {"-c", R"(ulimit -n 4 && exec "$0" "$@")", program(), "--config",
                               config.string()});
    EXPECT_EQ(run.wait_for_exit(), 101);
    const auto report = run.wait_for_stderr("Failed building the Runtime: ");
    ASSERT_TRUE(report) << ::testing::PrintToString(run.stderr_lines());
    EXPECT_NE(run.stderr_lines()[*report].find("Too many open files"), std::string::npos)
        << run.stderr_lines()[*report];
    EXPECT_EQ(lines_holding(run.stderr_lines(), {"terminate called"}), std::vector<std::string>{});
}

// Error mode serves on the fixed port 4840: each case runs in a network of
// its own (as root), or where that port is free.
class ErrorMode : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!enter_private_network() && !port_is_free(4840)) {
            GTEST_SKIP() << "no private network and port 4840 is taken";
        }
    }
};

TEST_F(ErrorMode, TheErrorIsShownInErrorsUntilTheStopSignal) {
    struct Case {
        std::string name;
        std::string config;
        std::vector<std::string> arguments = {};  // after --config
        int stop = SIGINT;
        int exit_code = 0;
        std::string text;  // a part of the error text
        // With exit code 1: the report on standard error at the end, which
        // is this, ": ", the error text and then its causes, among them `cause`.
        std::string failure = "the logging could not start";
        std::string cause = {};
        fs::path config_file = {};  // instead of a file holding `config`
    };
    const std::vector<Case> cases{
        // The logging start reads the file first and fails: nothing is
        // logged, the text goes to standard error, and the run is a failure.
        {.name = "broken file",
         .config = "logging: [unclosed\n",
         .exit_code = 1,
         .text = "Settings extraction failed"},
        // ... before any command: not even the example is printed.
        {.name = "broken file with the example command",
         .config = "logging: [unclosed\n",
         .arguments = {"print-config-file-example"},
         .stop = SIGTERM,
         .exit_code = 1,
         .text = "Settings extraction failed"},
        // A file without end is read no further than a size no configuration needs.
        {.name = "file without end",
         .exit_code = 1,
         .text = "Failed to read config file",
         .cause = "Failed to read more than 16 MiB of /dev/zero",
         .config_file = "/dev/zero"},
        // The logging starts, the settings miss their Mevra section.
        {.name = "incomplete settings",
         .config = "logging:\n  console:\n    level: info\n",
         .stop = SIGTERM,
         .text = "mevra"},
    };
    // One peer for every case: its start costs more than a case's run.
    const TempDir peer_dir;
    PeerClient client(peer_dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const auto config = c.config_file.empty() ? write_text(dir.path() / "config.yaml", c.config)
                                                  : c.config_file;
        std::vector<std::string> arguments{"--config", config.string()};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ProgramRun run(program(), arguments);
        ASSERT_TRUE(client.connect(4840, [&] {
            return !run.wait_for_exit(std::chrono::milliseconds(0));
        })) << ::testing::PrintToString(run.stderr_lines());
        // The server answers as soon as it listens; `Errors` and its text
        // follow.
        json errors;
        ASSERT_TRUE(eventually([&] {
            errors = client.read(kErrorsNode);
            return errors.contains("value") && errors["value"].is_array() &&
                   !errors["value"].empty();
        })) << errors.dump();
        ASSERT_EQ(errors["value"].size(), 1U) << errors.dump();
        const std::string text = errors["value"][0].get<std::string>();
        EXPECT_NE(text.find(c.text), std::string::npos) << text;

        if (c.exit_code != 0) {
            ASSERT_TRUE(run.wait_for_stderr("error: " + text)) << text;
        } else {
            // The ERROR event carries the same text in its field `error`.
            EXPECT_TRUE(run.wait_for_stdout("ERROR"))
                << ::testing::PrintToString(run.stdout_lines());
        }
        run.signal(c.stop);
        EXPECT_EQ(run.wait_for_exit(), c.exit_code);
        // Error mode runs no shutdown sequence.
        for (const auto& line : run.stdout_lines()) {
            EXPECT_EQ(line.find("received Ctrl+C"), std::string::npos) << line;
        }
        if (c.exit_code != 0) {
            const auto report = run.wait_for_stderr("Error: " + c.failure + ": " + text);
            ASSERT_TRUE(report) << ::testing::PrintToString(run.stderr_lines());
            EXPECT_NE(run.stderr_lines()[*report].find(c.cause), std::string::npos)
                << run.stderr_lines()[*report];
            EXPECT_TRUE(run.stdout_lines().empty()) << ::testing::PrintToString(run.stdout_lines());
        }
    }
}

TEST_F(ErrorMode, AnErrorModeThatCannotServeEndsAtOnceAsAFailure) {
    // Another server holds the port that error mode always uses.
    dvk_runtime::Runtime runtime(1);
    Settings settings = Settings::default_value();
    auto holder = runtime.block_on(create_status_server(settings, runtime.executor()));
    ASSERT_TRUE(holder) << holder.error().text();

    const TempDir dir;
    const auto config = write_text(dir.path() / "config.yaml", "logging: [unclosed\n");
    ProgramRun run(program(), {"--config", config.string()});
    EXPECT_EQ(run.wait_for_exit(), 1);
    EXPECT_TRUE(run.wait_for_stderr("error: Settings extraction failed"));
    EXPECT_TRUE(run.wait_for_stderr("Error: error mode could not start its status server"))
        << ::testing::PrintToString(run.stderr_lines());
}

}  // namespace
}  // namespace mevra_opcua_server
