#pragma once

// The process-wide logging set-up:
//
//     auto guard = dvk_logger::init(settings.logging);
//     ...                      // keep the guard until the program ends
//
// One global filter in front of up to three outputs: the console, the
// size-rotating log files and the OpenTelemetry span export. Problems of a
// single output are told on standard error and switch off that output only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dvk_logger/config.hpp"
#include "dvk_tracing/subscriber.hpp"

namespace dvk_logger {

namespace detail {
class RotatingFileWriter;
class TracerProvider;
}  // namespace detail

// Keeps the outputs that run threads of their own. Releasing it writes the
// pending lines of the file output and ends its thread, then exports the
// pending spans and ends the span export.
class LoggerGuard {
  public:
    LoggerGuard(std::shared_ptr<detail::RotatingFileWriter> file,
                std::shared_ptr<detail::TracerProvider> tracer_provider);
    LoggerGuard(const LoggerGuard&) = delete;
    LoggerGuard& operator=(const LoggerGuard&) = delete;
    LoggerGuard(LoggerGuard&& other) noexcept = default;
    LoggerGuard& operator=(LoggerGuard&& other) noexcept;
    ~LoggerGuard();

  private:
    void release() noexcept;

    std::shared_ptr<detail::RotatingFileWriter> file_;
    std::shared_ptr<detail::TracerProvider> tracer_provider_;
};

// Releases the guard's outputs as its end does, but waits for that at most
// `bound`: for a process about to end at once, which an output stalled on its
// disk or collector must not hold. True when the release has ended;
// otherwise it goes on on a thread of its own, and what it has not written
// when the process ends is lost. The guard is left empty, unless no thread
// can be started for the release: then nothing is released.
bool release_within(LoggerGuard& guard, std::chrono::milliseconds bound) noexcept;

// Builds the subscriber from `config`, installs it for the rest of the
// process and gives the guard when an output with threads of its own was
// created. Called once per process: a second call, or a call after another
// subscriber was installed, ends the program with "setting default
// subscriber failed".
[[nodiscard]] std::optional<LoggerGuard> init(Config config);

// What `init` installs, without installing it; for tests and benchmarks,
// which run several set-ups in one process.
struct SetUp {
    std::shared_ptr<dvk_tracing::Subscriber> subscriber;
    std::optional<LoggerGuard> guard;
};

// Where a set-up takes what `init` takes from the process.
struct SetUpContext {
    std::string program_name;  // base name of the log files
    std::function<std::optional<std::string>(const char* name)> environment;
    std::function<void(std::string_view line)> notify;  // standard error
    int console_fd = 1;
    std::optional<bool> console_is_terminal;  // none: asks the system about standard error
};

[[nodiscard]] SetUpContext process_context();
[[nodiscard]] SetUp build_subscriber(Config config, const SetUpContext& context);

}  // namespace dvk_logger
