#pragma once

// The command line of both roles and the process entry that dispatches to
// them.
//
//     dvk-service-wrapper [-l LOG_DIR] proxy --pipe-id PIPE_ID [CLI_APP]...
//     dvk-service-wrapper [-l LOG_DIR] service -s NAME [--shutdown-timeout S] [CLI_APP]...
//
// CLI_APP takes the rest of the line from its first word on, options of the
// wrapped command included.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dvk_common/command_line.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"

namespace dvk_service_wrapper {

inline constexpr std::string_view kProgramName = "dvk-service-wrapper";
inline constexpr std::string_view kProgramVersion = "0.2.4";
inline constexpr std::string_view kMainTarget = "dvk_service_wrapper";

struct ProxyArgs {
    std::string pipe_id;
    std::vector<std::string> cli_app;

    friend bool operator==(const ProxyArgs&, const ProxyArgs&) = default;
};

struct ServiceArgs {
    std::string service_name;
    std::uint64_t shutdown_timeout = 10;  // whole seconds
    std::vector<std::string> cli_app;

    friend bool operator==(const ServiceArgs&, const ServiceArgs&) = default;
};

using WrapperSubcommand = std::variant<ProxyArgs, ServiceArgs>;

struct WrapperArgs {
    std::optional<std::filesystem::path> log_dir;
    WrapperSubcommand subcommand;

    friend bool operator==(const WrapperArgs&, const WrapperArgs&) = default;
};

[[nodiscard]] std::string to_debug_string(const ProxyArgs& args);
[[nodiscard]] std::string to_debug_string(const ServiceArgs& args);
[[nodiscard]] std::string to_debug_string(const WrapperSubcommand& subcommand);
[[nodiscard]] std::string to_debug_string(const WrapperArgs& args);

using ParseOutcome = dvk_common::ParseOutcome<WrapperArgs>;

[[nodiscard]] ParseOutcome parse_command_line(const std::vector<std::string>& words);

// Parses the process's command line; prints the help, version or usage error
// and ends the process when it holds no arguments to run with.
[[nodiscard]] WrapperArgs parse_wrapper_args(int argc, const char* const* argv);

// An error of the entry point: its text and the error it wraps.
struct MainError {
    std::string text;
    dvk_common::Cause source;

    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return source; }
};
[[nodiscard]] std::string to_string(const MainError& error);

// The full description of an error: its text, then, when it has causes, an
// empty line, "Caused by:" and one indented line per cause (numbered when
// there are several).
[[nodiscard]] std::string error_report(const dvk_common::Cause& error);

// The service role: runs the service until it has stopped.
using ServiceRole = std::function<dvk_common::Result<void, dvk_common::Cause>(const WrapperArgs&)>;

// The process entry: parse, log set-up, dispatch, exit code. The proxy role
// ends the process itself, with its exit code or by its held-back Ctrl+C.
[[nodiscard]] int wrapper_main(int argc, const char* const* argv, const ServiceRole& service);

}  // namespace dvk_service_wrapper
