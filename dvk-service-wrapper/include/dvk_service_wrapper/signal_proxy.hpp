#pragma once

// The proxy role: runs the wrapped command with its output on the two named
// pipes, reports its process id on standard output ("child_pid <pid>") and
// turns a line with "stop_child" on standard input, or the input's end, into
// a Ctrl+C for the command.

#include <cstdint>
#include <string_view>

#include "dvk_common/error_kind.hpp"
#include "dvk_common/result.hpp"
#include "dvk_service_wrapper/main.hpp"
#include "dvk_service_wrapper/platform/platform.hpp"

namespace dvk_service_wrapper {

inline constexpr std::string_view kSignalProxyTarget = "dvk_service_wrapper::signal_proxy";
inline constexpr std::string_view kChildPidPrefix = "child_pid";
inline constexpr std::string_view kStopMessage = "stop_child";

class SignalProxyError : public dvk_common::ErrorBase {
  public:
    enum class Kind : std::uint8_t { NoCommand, Os, kind_count };

    [[nodiscard]] static SignalProxyError no_command();
    [[nodiscard]] static SignalProxyError os(platform::OsError error);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    SignalProxyError(Kind kind, dvk_common::Carried carried);
    Kind kind_;
};

// The streams the proxy talks to the service over.
struct ProxyStreams {
    int input = 0;   // the stop line comes here; the command inherits it
    int output = 1;  // the "child_pid" line goes here
};

// Runs the command of `args` until it has ended; its exit status.
[[nodiscard]] dvk_common::Result<platform::ExitStatus, SignalProxyError> start(
    platform::Platform& platform, const ProxyArgs& args, ProxyStreams streams = {});

// Returns when a line of `fd` holds "stop_child", or `fd` cannot be read.
void wait_for_stdin_end(int fd);

// Ctrl+C for the process `id`; failures are logged only.
void send_ctrl_c(platform::Platform& platform, platform::ProcessId id);

}  // namespace dvk_service_wrapper
