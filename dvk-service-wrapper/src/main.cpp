/*
 * Turns the command line into a proxy or service run and its result into an exit code. The words
 * are first split into the wrapper's own options and the wrapped command, so that CLI11 sees only
 * the options; the parsed values and the command are then joined in WrapperArgs. wrapper_main sets
 * up the optional file log, runs the proxy here or hands over to the service role passed in, and
 * closes the log before it reports an error. Errors travel as a chain of causes that error_report
 * writes out as text.
 */
#include "dvk_service_wrapper/main.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <utility>

#include "dvk_common/cli11.hpp"
#include "dvk_common/command_line.hpp"
#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_logger/logger.hpp"
#include "dvk_service_wrapper/named_pipe.hpp"
#include "dvk_service_wrapper/platform/process.hpp"
#include "dvk_service_wrapper/signal_proxy.hpp"
#include "dvk_service_wrapper/text.hpp"
#include "dvk_tracing.hpp"

namespace dvk_service_wrapper {

namespace {

using dvk_common::DebugStruct;
using dvk_common::Result;
using dvk_common::unexpected;

constexpr std::string_view kDescription =
    "Service Wrapper takes a Command Line Application to run it as a service";
constexpr std::string_view kCliAppHelp = "Command that will be wrapped inside the service";
// Serves both as the value used when the option is absent and as the default shown in the help.
constexpr std::uint64_t kDefaultShutdownTimeout = 10;

// A word of the command line, which may be any bytes, shown as UTF-8.
std::string debug_quoted(std::string_view word) {
    return dvk_common::debug_quoted(to_utf8_lossy(word));
}

std::string debug_texts(const std::vector<std::string>& texts) {
    return dvk_common::debug_list(texts,
                                  [](const std::string& text) { return debug_quoted(text); });
}

// Serves twice: as the check on the option while CLI11 parses, and afterwards to get the number
// from the stored text.
Result<std::uint64_t, std::string> parse_seconds(std::string_view text) {
    std::uint64_t value = 0;
    const auto* last = text.data() + text.size();
    const auto [end, error] = std::from_chars(text.data(), last, value);
    // from_chars reports empty text as an invalid argument, so without this test it would get the
    // message about an invalid digit.
    if (text.empty()) {
        return unexpected(std::string("cannot parse integer from empty string"));
    }
    if (error == std::errc::result_out_of_range) {
        return unexpected(std::string("number too large to fit in target type"));
    }
    // from_chars stops without an error at the first character that is no digit, so "12x" gives 12
    // with end at the x. Comparing end with last refuses such a tail.
    if (error != std::errc() || end != last) {
        return unexpected(std::string("invalid digit found in string"));
    }
    return value;
}

// The words of a subcommand that are the wrapped command: from the first
// word that is no option and no option's value, or from the word after "--".
struct Split {
    std::vector<std::string> options;  // what the parser sees
    std::vector<std::string> cli_app;
};

bool is_subcommand(std::string_view word) {
    return word == "proxy" || word == "service" || word == "help";
}

// Whether `word` is an option of `subcommand` whose value is the next word.
bool takes_next_value(std::string_view subcommand, std::string_view word) {
    // Only the separate form matches. A word that holds its own value, such as --pipe-id=7, does
    // not claim the word after it.
    if (subcommand == "proxy") {
        return word == "--pipe-id";
    }
    if (subcommand == "service") {
        return word == "-s" || word == "--service-name" || word == "--shutdown-timeout";
    }
    return false;
}

// Works without CLI11, so its option names must agree with those in Command. The words "-l logs
// service -s web app --x" give the options "-l logs service -s web" and the command "app --x".
// Options after the command's first word belong to the command, even when the wrapper has one of
// the same name.
Split split_cli_app(const std::vector<std::string>& words) {
    Split split;
    std::size_t i = 0;
    // Top level: options with their values up to the subcommand.
    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Stored before the test, so that a subcommand is the last entry of options when the loop
        // ends at it.
        split.options.push_back(word);
        if (is_subcommand(word)) {
            ++i;
            break;
        }
        // The value is taken along unseen, so in "-l proxy service" the directory is proxy and the
        // subcommand is service.
        if (word == "-l" || word == "--log-dir") {
            if (i + 1 < words.size()) {
                split.options.push_back(words[++i]);
            }
        } else if (!word.starts_with('-')) {
            return split;  // the parser refuses it
        }
    }
    // If no subcommand was found, this is some other word, but i has then reached the end of words
    // and nothing below adds to the split.
    const std::string subcommand = split.options.empty() ? "" : split.options.back();
    if (subcommand == "help") {
        // The topic in "help proxy" is no option and would otherwise be taken for a wrapped
        // command, so all the remaining words go to the parser.
        split.options.insert(split.options.end(), words.begin() + static_cast<std::ptrdiff_t>(i),
                             words.end());
        return split;
    }
    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        // The "--" itself is dropped. A later one is part of the command and is kept.
        if (word == "--") {
            split.cli_app.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
            return split;
        }
        if (!word.starts_with('-')) {
            split.cli_app.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
            return split;
        }
        split.options.push_back(word);
        // An option at the very end has no value to take and is passed on alone, leaving the
        // parser to refuse it.
        if (takes_next_value(subcommand, word) && i + 1 < words.size()) {
            split.options.push_back(words[++i]);
        }
    }
    return split;
}

// The parser with the options it fills.
struct Command {
    // The options registered in the constructor keep references to the strings and vectors below,
    // so a Command has to stay where it was built. The app owns the three subcommands that the
    // pointers refer to.
    CLI::App app{std::string(kDescription), std::string(kProgramName)};
    CLI::App* proxy = nullptr;
    CLI::App* service = nullptr;
    CLI::App* help = nullptr;
    std::string log_dir;
    std::string pipe_id;
    std::string service_name;
    // Kept as text, so that parse_seconds and not CLI11 decides what a valid number is. The
    // initial value makes the later conversion work when the option is absent.
    std::string shutdown_timeout = std::to_string(kDefaultShutdownTimeout);
    std::vector<std::string> help_topic;
    std::vector<std::string> unused_cli_app;  // shown in the help; filled by split_cli_app

    Command() {
        app.set_help_flag("-h,--help", "Print help");
        app.set_version_flag("-V,--version",
                             std::string(kProgramName) + " " + std::string(kProgramVersion),
                             "Print version");
        app.add_option("-l,--log-dir", log_dir,
                       "Log directory to write diagnostic information and output of the wrapped "
                       "application")
            ->type_name("LOG_DIR");
        // Exactly one subcommand is required, and help counts as one. parse_command_line relies on
        // this when it takes whatever is neither help nor proxy for service.
        app.require_subcommand(1);

        proxy = app.add_subcommand("proxy", "Create a proxy to send a Ctrl+C signal");
        proxy->set_help_flag("-h,--help", "Print help");
        proxy->add_option("--pipe-id", pipe_id, "Pipe Id of the process to stop")
            ->type_name("PIPE_ID")
            ->required();
        proxy->add_option("CLI_APP", unused_cli_app, std::string(kCliAppHelp))->type_name("");

        service = app.add_subcommand("service", "Start the service");
        service->set_help_flag("-h,--help", "Print help");
        service
            ->add_option("-s,--service-name", service_name,
                         "Provides a name for the wrapped service")
            ->type_name("SERVICE_NAME")
            ->required();
        // default_str only sets what the help shows; the value itself comes from the member's
        // initializer.
        service
            ->add_option("--shutdown-timeout", shutdown_timeout,
                         "Maximum time the wrapped application can take for shutdown")
            ->type_name("SHUTDOWN_TIMEOUT")
            ->default_str(std::to_string(kDefaultShutdownTimeout))
            ->check(dvk_common::value_check(parse_seconds));
        service->add_option("CLI_APP", unused_cli_app, std::string(kCliAppHelp))->type_name("");

        help =
            app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
        help->add_option("COMMAND", help_topic, "The subcommand whose help to print");
    }
};

// These usage lines are written by hand and used for errors only, while the help text comes from
// CLI11. A changed option has to be changed in both places.
constexpr std::string_view kUsage = "Usage: dvk-service-wrapper [OPTIONS] <COMMAND>";
constexpr std::string_view kProxyUsage =
    "Usage: dvk-service-wrapper proxy --pipe-id <PIPE_ID> [CLI_APP]...";
constexpr std::string_view kServiceUsage =
    "Usage: dvk-service-wrapper service [OPTIONS] --service-name <SERVICE_NAME> [CLI_APP]...";

std::string usage_error(const std::string& message, std::string_view usage = kUsage) {
    return "error: " + message + "\n\n" + std::string(usage) +
           "\n\nFor more information, try '--help'.\n";
}

// The top level's help; CLI11 shows the parsed subcommand's help instead
// once one was parsed, so it comes from a parser of its own.
std::string top_help() {
    const Command fresh;
    return fresh.app.help();
}

// CLI11 puts the given name before the subcommand's own, so the usage names the program and then
// the subcommand.
std::string subcommand_help(const CLI::App& subcommand) {
    return subcommand.help(std::string(kProgramName));
}

}  // namespace

std::string to_debug_string(const ProxyArgs& args) {
    return DebugStruct("ProxyArgs")
        .field("pipe_id", debug_quoted(args.pipe_id))
        .field("cli_app", debug_texts(args.cli_app))
        .finish();
}

std::string to_debug_string(const ServiceArgs& args) {
    return DebugStruct("ServiceArgs")
        .field("service_name", debug_quoted(args.service_name))
        .field("shutdown_timeout", std::to_string(args.shutdown_timeout))
        .field("cli_app", debug_texts(args.cli_app))
        .finish();
}

std::string to_debug_string(const WrapperSubcommand& subcommand) {
    if (const auto* proxy = std::get_if<ProxyArgs>(&subcommand)) {
        return dvk_common::debug_tuple("Proxy", to_debug_string(*proxy));
    }
    return dvk_common::debug_tuple("Service", to_debug_string(std::get<ServiceArgs>(subcommand)));
}

std::string to_debug_string(const WrapperArgs& args) {
    return DebugStruct("WrapperArgs")
        .field("log_dir", dvk_common::debug_optional(args.log_dir,
                                                     [](const std::filesystem::path& path) {
                                                         return debug_quoted(path.string());
                                                     }))
        .field("subcommand", to_debug_string(args.subcommand))
        .finish();
}

// An outcome either holds the arguments or a text to show. Requested help and version texts go
// with false and 0, while errors and an empty command line go with true and 2.
ParseOutcome parse_command_line(const std::vector<std::string>& words) {
    Command command;
    if (words.empty()) {
        return {std::nullopt, top_help(), true, 2};
    }
    Split split = split_cli_app(words);
    // Only the options are moved out of split; its cli_app is still needed once parsing has
    // succeeded.
    std::vector<std::string> reversed = dvk_common::split_option_values(std::move(split.options));
    std::reverse(reversed.begin(), reversed.end());  // CLI11 takes the words last first
    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must stand before the general one, or they would end as usage errors.
    try {
        command.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // The subcommand reached before the help flag decides whose help is shown; without one of
        // these two it is the top level's.
        for (CLI::App* sub : {command.proxy, command.service}) {
            if (sub->parsed()) {
                return {std::nullopt, subcommand_help(*sub), false, 0};
            }
        }
        return {std::nullopt, top_help(), false, 0};
    } catch (const CLI::CallForVersion&) {
        return {std::nullopt, std::string(kProgramName) + " " + std::string(kProgramVersion) + "\n",
                false, 0};
    } catch (const CLI::ParseError& error) {
        const std::string_view usage = command.proxy->parsed()     ? kProxyUsage
                                       : command.service->parsed() ? kServiceUsage
                                                                   : kUsage;
        return {std::nullopt, usage_error(error.what(), usage), true, 2};
    }
    if (command.help->parsed()) {
        if (command.help_topic.empty()) {
            return {std::nullopt, top_help(), false, 0};
        }
        // Only the first topic counts; further words are ignored.
        const std::string& topic = command.help_topic.front();
        if (topic == "proxy") {
            return {std::nullopt, subcommand_help(*command.proxy), false, 0};
        }
        if (topic == "service") {
            return {std::nullopt, subcommand_help(*command.service), false, 0};
        }
        if (topic == "help") {
            return {std::nullopt, top_help(), false, 0};
        }
        return {std::nullopt, usage_error("unrecognized subcommand '" + topic + "'"), true, 2};
    }
    WrapperArgs args;
    // The count tells an option given with an empty value from one left out. An empty path is thus
    // kept and reaches ensure_log_dir instead of silently turning logging off.
    if (!command.log_dir.empty() || command.app.get_option("--log-dir")->count() > 0) {
        args.log_dir = std::filesystem::path(command.log_dir);
    }
    if (command.proxy->parsed()) {
        args.subcommand = ProxyArgs{command.pipe_id, std::move(split.cli_app)};
    } else {
        // The dereference relies on the option's check having applied parse_seconds to a given
        // value, and on the default being plain digits.
        args.subcommand =
            ServiceArgs{command.service_name, *parse_seconds(command.shutdown_timeout),
                        std::move(split.cli_app)};
    }
    return {std::move(args), {}, false, 0};
}

WrapperArgs parse_wrapper_args(int argc, const char* const* argv) {
    return dvk_common::parse_or_exit(argc, argv, parse_command_line);
}

std::string to_string(const MainError& error) {
    return error.text;
}

// A single cause is shown indented without a number. Two causes B and C under A give A, a blank
// line, "Caused by:", then "    0: B" and "    1: C".
std::string error_report(const dvk_common::Cause& error) {
    std::string text = error.text();
    std::vector<std::string> causes;
    // Follows pointers within the error's own chain and stops at the first link that holds no
    // value, so the outermost text is not listed among the causes.
    for (const auto* cause = &error.cause(); cause->has_value(); cause = &cause->cause()) {
        causes.push_back(cause->text());
    }
    if (causes.empty()) {
        return text;
    }
    text += "\n\nCaused by:";
    for (std::size_t i = 0; i < causes.size(); ++i) {
        if (causes.size() == 1) {
            text += "\n    ";
        } else {
            const std::string number = std::to_string(i);
            text += '\n';
            // Right-aligns the number to five columns. The size test keeps the unsigned
            // subtraction from wrapping around for longer numbers.
            text.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
            text += number + ": ";
        }
        text += causes[i];
    }
    return text;
}

namespace {

// Creates a missing log directory (not its parents); a path that exists is
// used as it is.
Result<void, std::string> ensure_log_dir(const std::filesystem::path& directory) {
    std::error_code error;
    // A status that fails for some other reason also falls through to create_directory, whose
    // error is the one reported.
    const auto status = std::filesystem::status(directory, error);
    if (!error && status.type() != std::filesystem::file_type::not_found) {
        return {};
    }
    // create_directory returns false without an error if the directory has appeared since the
    // status call, so false alone is no failure.
    if (!std::filesystem::create_directory(directory, error) && error) {
        return unexpected(to_debug_string(platform::errno_error(error.value())));
    }
    return {};
}

// Fails both when start returns an error and when it succeeds but the outcome is unsuccessful; a
// code of 3 gives "Received ExitCode: Some(3)". The failure is logged here because wrapper_main
// closes the log before it prints the returned error.
Result<void, dvk_common::Cause> run_proxy(const ProxyArgs& args) {
    DVK_INFO(kMainTarget, "Signal Proxy is starting");
    Result<void, dvk_common::Cause> result;
    auto outcome = start(platform::system_platform(), args);
    if (!outcome) {
        result = unexpected(dvk_common::Cause(std::move(outcome).error()));
    } else if (!outcome->success()) {
        result = unexpected(dvk_common::Cause(MainError{
            "Received ExitCode: Some(" + std::to_string(outcome->signed_code()) + ")", {}}));
    }
    if (!result) {
        const std::string text = "signal proxy ended with error " + error_report(result.error());
        DVK_ERROR(kMainTarget, text);
        std::fputs((text + "\n").c_str(), stderr);
    }
    return result;
}

}  // namespace

int wrapper_main(int argc, const char* const* argv, const ServiceRole& service) {
    platform::ignore_sigpipe();
    const WrapperArgs args = parse_wrapper_args(argc, argv);
    // Points into args and is null for the service role, so it also serves below as the test for
    // which role runs.
    const auto* proxy = std::get_if<ProxyArgs>(&args.subcommand);
    // The proxy's Ctrl+C for its command reaches the proxy as well; held
    // back until the command has ended and the log is written, it then ends
    // the proxy as it would have at once.
    std::optional<platform::CtrlCHold> ctrl_c_hold;
    if (proxy != nullptr) {
        ctrl_c_hold.emplace();
    }
    // Stays empty without a log directory, and resetting it then does nothing.
    std::optional<dvk_logger::LoggerGuard> guard;
    if (args.log_dir) {
        // Comes before the logger is set up, so the failure can only go to standard error. Its
        // code 101 differs from the 1 of a failed run, and neither role has started yet.
        if (auto created = ensure_log_dir(*args.log_dir); !created) {
            std::fputs(("creating log dir failed: " + created.error() + "\n").c_str(), stderr);
            return 101;
        }
        dvk_logger::Config config;
        // With the console level off, log lines go to the file only, from Info upwards.
        config.console.level = dvk_tracing::LevelFilter::Off;
        config.console.without_time = false;
        config.file = dvk_logger::file::Config{dvk_tracing::LevelFilter::Info,
                                               args.log_dir->string(), 10'000'000, 2};
        guard = dvk_logger::init(std::move(config));
    }
    Result<void, dvk_common::Cause> result;
    if (proxy != nullptr) {
        result = run_proxy(*proxy);
    } else {
        DVK_INFO(kMainTarget, "Service Wrapper is starting");
        result = service(args);
    }
    // Closes the log explicitly, because the std::_Exit below runs no destructors and would leave
    // the guard as it is.
    guard.reset();
    if (!result) {
        std::fputs(("Error: " + error_report(result.error()) + "\n").c_str(), stderr);
    }
    // A Ctrl+C held back until now may end the process here, so the log and the error text have to
    // be finished before this line.
    ctrl_c_hold.reset();
    const int code = result ? 0 : 1;
    if (proxy != nullptr || pipe_readers_running()) {
        // The proxy's stop-line listener is not joined and may still wait
        // on standard input, and a pipe reader left to end by itself may
        // still log; ending here keeps them from meeting the static
        // objects' destruction. The log is written already.
        std::fflush(nullptr);
        // std::_Exit does not have to flush the C streams, which is why fflush runs first. It also
        // skips the destructors of args and the other locals.
        std::_Exit(code);
    }
    return code;
}

}  // namespace dvk_service_wrapper
