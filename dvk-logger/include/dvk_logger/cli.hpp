#pragma once

// The logging options of a program's command line, listed under "Logging".
// Every part is optional and holds no defaults: they stay with the logging
// configuration, which reads what the command line gave together with the
// other configuration sources.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/result.hpp"
#include "dvk_yaml/error.hpp"
#include "dvk_yaml/node.hpp"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace dvk_logger::cli {

struct FileConfig {
    std::optional<std::string> level;  // as typed
    std::optional<std::string> directory;
    std::optional<std::uint64_t> max_size;
    std::optional<std::uint64_t> max_files_kept;  // never 0

    friend bool operator==(const FileConfig&, const FileConfig&) = default;
};

struct ConsoleConfig {
    std::optional<std::string> level;  // as typed
    std::optional<bool> without_time;

    friend bool operator==(const ConsoleConfig&, const ConsoleConfig&) = default;
};

struct OtelConfig {
    bool enabled = true;

    friend bool operator==(const OtelConfig&, const OtelConfig&) = default;
};

// Each part present exactly when one of its options was given.
struct Cli {
    std::optional<FileConfig> file;
    std::optional<ConsoleConfig> console;
    std::optional<std::string> global_filter;
    std::optional<OtelConfig> otel;

    [[nodiscard]] bool empty() const { return !file && !console && !global_filter && !otel; }
    friend bool operator==(const Cli&, const Cli&) = default;
};

std::string to_debug_string(const Cli& cli);

// The `logging` mapping of the command-line layer: only the given parts and
// fields (max_size in its written byte-size form). Fails for a directory that
// is not valid UTF-8.
dvk_yaml::Result<dvk_yaml::Node> serialize(const Cli& cli);

// The options registered with an App, which owns them.
class CliOptions {
  public:
    // The values of the parsed command line.
    [[nodiscard]] Cli values() const;

  private:
    friend CliOptions add_options(CLI::App& app, const std::string& group);
    CliOptions() = default;

    CLI::Option* file_level_ = nullptr;
    CLI::Option* file_directory_ = nullptr;
    CLI::Option* file_max_size_ = nullptr;
    CLI::Option* file_max_files_kept_ = nullptr;
    CLI::Option* console_level_ = nullptr;
    CLI::Option* console_without_time_ = nullptr;
    CLI::Option* global_filter_ = nullptr;
    CLI::Option* otel_enabled_ = nullptr;
};

// Adds --file-level, --file-directory, --file-max-size, --file-max-files-kept,
// --console-level, --console-without-time, --global-filter and --otel-enabled,
// in this order, under the help heading `group`. The option descriptions are
// the short helps; long_help() has the paragraphs that the long help adds.
CliOptions add_options(CLI::App& app, const std::string& group = "Logging");

// The paragraphs that the long help of an option (named by its long name
// without dashes) adds after its short help; empty when it has none.
std::string_view long_help(std::string_view option);

// The accepted values that the help lists for an option; empty for the others.
std::vector<std::string_view> possible_values(std::string_view option);

// Value checks of the options, each giving the value or the reason text.
dvk_common::Result<std::uint64_t, std::string> parse_max_size_arg(std::string_view text);
dvk_common::Result<std::uint64_t, std::string> parse_max_files_kept_arg(std::string_view text);
dvk_common::Result<std::string, std::string> parse_global_filter_arg(std::string_view text);

}  // namespace dvk_logger::cli
