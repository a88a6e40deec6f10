#include "dvk_logger/cli.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <limits>

#include "dvk_common/cli11.hpp"
#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"
#include "dvk_logger/byte_size.hpp"
#include "dvk_logger/config_yaml.hpp"

namespace dvk_logger::cli {
namespace {

constexpr std::array<std::string_view, 6> kLevelWords = {"trace", "debug", "info",
                                                         "warn",  "error", "off"};

constexpr std::string_view kFileLevel = "file-level";
constexpr std::string_view kConsoleLevel = "console-level";
constexpr std::string_view kConsoleWithoutTime = "console-without-time";
constexpr std::string_view kOtelEnabled = "otel-enabled";

bool given(const CLI::Option* option) {
    return option->count() > 0;
}

std::string value(const CLI::Option* option) {
    const auto& results = option->results();
    return results.empty() ? std::string() : results.back();
}

// An option whose value may be left out, which then means true.
bool switch_value(const CLI::Option* option) {
    const std::string text = value(option);
    return text.empty() || text == "true";
}

std::string debug_text(const std::optional<std::string>& text) {
    return dvk_common::debug_optional(
        text, [](const std::string& inner) { return dvk_common::debug_quoted(inner); });
}

std::string debug_count(const std::optional<std::uint64_t>& count) {
    return dvk_common::debug_optional(count,
                                      [](std::uint64_t inner) { return std::to_string(inner); });
}

}  // namespace

dvk_common::Result<std::uint64_t, std::string> parse_max_size_arg(std::string_view text) {
    return parse_byte_size(text, BitLetter::AnyCase);
}

dvk_common::Result<std::uint64_t, std::string> parse_max_files_kept_arg(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return dvk_common::unexpected(std::string("cannot parse integer from empty string"));
    }
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return dvk_common::unexpected(std::string("invalid digit found in string"));
    }
    std::uint64_t count = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error == std::errc::result_out_of_range) {
        return dvk_common::unexpected(std::string("number too large to fit in target type"));
    }
    if (count == 0) {
        return dvk_common::unexpected(std::string("number would be zero for non-zero type"));
    }
    return count;
}

dvk_common::Result<std::string, std::string> parse_global_filter_arg(std::string_view text) {
    DVK_TRY(check_filter_directives(text));
    return std::string(text);
}

CliOptions add_options(CLI::App& app, const std::string& group) {
    CliOptions options;
    const auto add = [&](const char* name, const char* value_name, const char* help) {
        return app.add_option(name)
            ->description(help)
            ->type_name(value_name)
            ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
            ->group(group);
    };
    options.file_level_ =
        add("--file-level", "file-level",
            "{o:fec:d=info} Log level for file logs (requires \"--file-directory\" set)")
            ->check(dvk_common::one_of_words(kLevelWords));
    options.file_directory_ =
        add("--file-directory", "DIRECTORY", "{o:fec} Directory for rotated log files")
            ->check(dvk_common::value_check(
                [](std::string_view text) -> dvk_common::Result<void, std::string> {
                    if (text.empty()) {
                        return dvk_common::unexpected(
                            std::string("a value is required but none was supplied"));
                    }
                    return {};
                }));
    options.file_max_size_ =
        add("--file-max-size", "MAX_SIZE", "{o:fec:d=10MB} Size of log files when they get rotated")
            ->check(dvk_common::value_check(parse_max_size_arg));
    options.file_max_files_kept_ = add("--file-max-files-kept", "MAX_FILES_KEPT",
                                       "{o:fec:d=5} Number of rotated log files kept")
                                       ->check(dvk_common::value_check(parse_max_files_kept_arg));
    options.console_level_ =
        add("--console-level", "console-level", "{o:fec:d=off} Log level for the console output")
            ->check(dvk_common::one_of_words(kLevelWords));
    options.console_without_time_ =
        add("--console-without-time", "console-without-time",
            "{o:fec:d=false} Remove the timestamp from console logs")
            ->expected(0, 1)
            ->check(dvk_common::one_of_words(dvk_common::kBooleanWords, true));
    options.global_filter_ =
        add("--global-filter", "GLOBAL_FILTER", "{o:fec} A filter applied to all logs")
            ->check(dvk_common::value_check(parse_global_filter_arg));
    options.otel_enabled_ =
        add("--otel-enabled", "ENABLED",
            "{o:fec:d=false} Enable to send open telemetry spans to a collector")
            ->expected(0, 1)
            ->check(dvk_common::one_of_words(dvk_common::kBooleanWords, true));
    return options;
}

Cli CliOptions::values() const {
    Cli cli;
    if (given(file_level_) || given(file_directory_) || given(file_max_size_) ||
        given(file_max_files_kept_)) {
        FileConfig& file = cli.file.emplace();
        if (given(file_level_)) {
            file.level = value(file_level_);
        }
        if (given(file_directory_)) {
            file.directory = value(file_directory_);
        }
        if (given(file_max_size_)) {
            file.max_size = parse_max_size_arg(value(file_max_size_)).value_or(0);
        }
        if (given(file_max_files_kept_)) {
            file.max_files_kept = parse_max_files_kept_arg(value(file_max_files_kept_)).value_or(1);
        }
    }
    if (given(console_level_) || given(console_without_time_)) {
        ConsoleConfig& console = cli.console.emplace();
        if (given(console_level_)) {
            console.level = value(console_level_);
        }
        if (given(console_without_time_)) {
            console.without_time = switch_value(console_without_time_);
        }
    }
    if (given(global_filter_)) {
        cli.global_filter = value(global_filter_);
    }
    if (given(otel_enabled_)) {
        cli.otel = OtelConfig{switch_value(otel_enabled_)};
    }
    return cli;
}

std::string_view long_help(std::string_view option) {
    struct Paragraph {
        std::string_view option;
        std::string_view text;
    };
    static constexpr std::array<Paragraph, 6> kParagraphs = {{
        {kFileLevel, "The option 'off' turns off file logging completely."},
        {"file-max-size",
         "This option supports byte units like '1 kiB', and '0.5MB' but also unit less numbers "
         "like '1000'."},
        {kConsoleLevel, "The option 'off' turns off console logging completely"},
        {kConsoleWithoutTime,
         "Setting the flag will remove the timestamp from console log entries."},
        {"global-filter",
         "Documentation of the filter's syntax can be found here: "
         "https://docs.rs/tracing-subscriber/latest/tracing_subscriber/filter/"
         "struct.EnvFilter.html#directives"},
        {kOtelEnabled,
         "If enabled, the data is exported to http://localhost:4318 by default. The export can be "
         "configured via environment variables, see the OTLP exporter configuration: "
         "https://opentelemetry.io/docs/specs/otel/protocol/exporter/\n\n"
         "Only export via HTTP is supported."},
    }};
    for (const auto& paragraph : kParagraphs) {
        if (paragraph.option == option) {
            return paragraph.text;
        }
    }
    return {};
}

std::vector<std::string_view> possible_values(std::string_view option) {
    if (option == kFileLevel || option == kConsoleLevel) {
        return {kLevelWords.begin(), kLevelWords.end()};
    }
    if (option == kConsoleWithoutTime || option == kOtelEnabled) {
        return {std::begin(dvk_common::kBooleanWords), std::end(dvk_common::kBooleanWords)};
    }
    return {};
}

dvk_yaml::Result<dvk_yaml::Node> serialize(const Cli& cli) {
    using dvk_yaml::Node;
    Node root = Node::mapping();
    if (cli.file) {
        Node file = Node::mapping();
        if (cli.file->level) {
            file.append("level", Node::string(*cli.file->level));
        }
        if (cli.file->directory) {
            DVK_TRY(check_path_text(*cli.file->directory));
            file.append("directory", Node::string(*cli.file->directory));
        }
        if (cli.file->max_size) {
            file.append("max_size", Node::string(format_byte_size(*cli.file->max_size)));
        }
        if (cli.file->max_files_kept) {
            file.append("max_files_kept", Node::integer(*cli.file->max_files_kept));
        }
        root.append("file", std::move(file));
    }
    if (cli.console) {
        Node console = Node::mapping();
        if (cli.console->level) {
            console.append("level", Node::string(*cli.console->level));
        }
        if (cli.console->without_time) {
            console.append("without_time", Node::boolean(*cli.console->without_time));
        }
        root.append("console", std::move(console));
    }
    if (cli.global_filter) {
        root.append("global_filter", Node::string(*cli.global_filter));
    }
    if (cli.otel) {
        Node otel = Node::mapping();
        otel.append("enabled", Node::boolean(cli.otel->enabled));
        root.append("otel", std::move(otel));
    }
    return root;
}

std::string to_debug_string(const Cli& cli) {
    const auto file = [](const FileConfig& config) {
        return dvk_common::DebugStruct("FileConfig")
            .field("level", debug_text(config.level))
            .field("directory", debug_text(config.directory))
            .field("max_size", debug_count(config.max_size))
            .field("max_files_kept", debug_count(config.max_files_kept))
            .finish();
    };
    const auto console = [](const ConsoleConfig& config) {
        return dvk_common::DebugStruct("ConsoleConfig")
            .field("level", debug_text(config.level))
            .field("without_time",
                   dvk_common::debug_optional(config.without_time, dvk_common::debug_bool))
            .finish();
    };
    const auto otel = [](const OtelConfig& config) {
        return dvk_common::DebugStruct("OtelConfig")
            .field("enabled", dvk_common::debug_bool(config.enabled))
            .finish();
    };
    return dvk_common::DebugStruct("Cli")
        .field("file", dvk_common::debug_optional(cli.file, file))
        .field("console", dvk_common::debug_optional(cli.console, console))
        .field("global_filter", debug_text(cli.global_filter))
        .field("otel", dvk_common::debug_optional(cli.otel, otel))
        .finish();
}

}  // namespace dvk_logger::cli
