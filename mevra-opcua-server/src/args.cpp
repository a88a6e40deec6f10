/*
 * Turns the command line into ClArgs and, from those, into a YAML tree or a debug text. Command
 * declares the options with a check for each value; parse_command_line runs CLI11 over the words,
 * maps its exceptions to help, version or usage texts, and reads the values only after a parse
 * without errors. An option that was not given stays empty all the way, so the YAML tree holds
 * just what the user typed. The help texts come from the same Command, so that they cannot differ
 * from the options accepted.
 */
#include "mevra_opcua_server/settings/args.hpp"

#include <CLI/CLI.hpp>
#include <array>
#include <charconv>
#include <iostream>
#include <limits>

#include "dvk_certificate_manager/store_errors.hpp"
#include "dvk_common/cli11.hpp"
#include "dvk_common/command_line.hpp"
#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"
#include "dvk_logger/config_yaml.hpp"
#include "help.hpp"
#include "mevra_api/config_yaml.hpp"
#include "mevra_opcua_server/settings.hpp"

namespace mevra_opcua_server {
namespace {

using dvk_yaml::Node;

constexpr std::string_view kPrintConfigFileExample = "print-config-file-example";

// Used with unsigned types only. With std::uint16_t, "65535" gives 65535 and "65536" is too large,
// while "+1", "-1" and " 1" fail as invalid digits.
template <class T>
dvk_common::Result<T, std::string> parse_decimal(std::string_view text) {
    if (text.empty()) {
        return dvk_common::unexpected(std::string("cannot parse integer from empty string"));
    }
    // std::from_chars stops at the first character that is not a digit and would read "48x" as 48,
    // so the whole text is checked first. After this check the range is the one thing left that
    // can fail.
    if (text.find_first_not_of("0123456789") != std::string_view::npos) {
        return dvk_common::unexpected(std::string("invalid digit found in string"));
    }
    T value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        return dvk_common::unexpected(std::string("number too large to fit in target type"));
    }
    return value;
}

// Exactly these two words, in lower case; "True", "1" and "yes" are refused.
dvk_common::Result<bool, std::string> parse_boolean(std::string_view text) {
    if (text == "true" || text == "false") {
        return text == "true";
    }
    return dvk_common::unexpected(std::string("[possible values: true, false]"));
}

// Refuses an empty value such as the one in --config=, which would otherwise count as a given
// path. Whether the path exists is not looked at here.
dvk_common::Result<std::string, std::string> parse_path(std::string_view text) {
    if (text.empty()) {
        return dvk_common::unexpected(std::string("a value is required but none was supplied"));
    }
    return std::string(text);
}

// Turns the store error into its text, as the option checks work with string errors.
dvk_common::Result<dvk_certificate_manager::StoreLocation, std::string> parse_store_path(
    std::string_view text) {
    auto location = dvk_certificate_manager::parse_store_location(text);
    if (!location) {
        return dvk_common::unexpected(to_string(location.error()));
    }
    return std::move(*location);
}

bool given(const CLI::Option* option) {
    return option->count() > 0;
}

// The value of a checked option; the check ran, so the parse succeeds.
template <class Parse>
auto value_of(const CLI::Option* option, Parse parse) {
    using T = typename decltype(parse(std::string_view()))::value_type;
    // Stays empty when the option was not given, and also when the parse fails. The check of an
    // option must therefore accept no word that its parser here refuses, or the user's value would
    // be dropped without a message.
    std::optional<T> value;
    if (given(option)) {
        // The options made by Command's add refuse a second occurrence, so for them the last
        // result is the only one.
        auto parsed = parse(option->results().back());
        if (parsed) {
            value = std::move(*parsed);
        }
    }
    return value;
}

// The command and the options it owns.
struct Command {
    // Owns the subcommands and options that the raw pointers below refer to; they are valid only
    // as long as this Command lives.
    CLI::App app{"", std::string(kBinaryName)};
    CLI::App* print_example = nullptr;
    CLI::App* help = nullptr;
    CLI::Option* config = nullptr;
    CLI::Option* port = nullptr;
    CLI::Option* unencrypted = nullptr;
    CLI::Option* dns_name = nullptr;
    CLI::Option* fingerprint = nullptr;
    CLI::Option* store_path = nullptr;
    CLI::Option* accept_all = nullptr;
    CLI::Option* browse_name = nullptr;
    CLI::Option* display_name = nullptr;
    CLI::Option* node_id = nullptr;
    // Optional only because it can be filled once app exists. The constructor sets it, and
    // values() reads it without asking, as it does with logging.
    std::optional<mevra_api::MevraApiCliOptions> api;
    CLI::Option* update_interval = nullptr;
    CLI::Option* disable_inheritance = nullptr;
    CLI::Option* tag_check_interval = nullptr;
    CLI::Option* export_path = nullptr;
    CLI::Option* export_enable = nullptr;
    std::optional<dvk_logger::cli::CliOptions> logging;

    Command() {
        // Two separate flags, because -h and --help print different texts: CLI11 throws
        // CallForHelp for the first and CallForAllHelp for the second, and parse_command_line
        // answers each with its own help.
        app.set_help_flag("-h", "Print help (see more with '--help')");
        app.set_help_all_flag("--help", "Print help (see a summary with '-h')");
        // parse_command_line writes the version line itself when CLI11 throws CallForVersion, so a
        // change to this text has to be made there too.
        app.set_version_flag("-V,--version",
                             std::string(kProgramName) + " " + std::string(kProgramVersion),
                             "Print version");
        // Adds an option that takes one value. The validator runs during the parse, so a bad value
        // ends as a CLI::ParseError and thus as a usage error, before values() is ever called. The
        // policy Throw makes an option given twice an error instead of letting one of the two
        // values win silently.
        const auto add = [this](const char* names, const char* value_name, const char* help,
                                const std::string& group, CLI::Validator validator) {
            return app.add_option(names)
                ->description(help)
                ->type_name(value_name)
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                ->check(std::move(validator))
                ->group(group);
        };
        // The defaults named in the descriptions set nothing: without the option the member of
        // ClArgs stays empty.
        config = add("-c,--config", "CONFIG", "{o:ec} Path to the configuration file",
                     "Config File", dvk_common::value_check(parse_path));

        const std::string opcua = "OPC UA Server";
        // The target type sets the upper limit, 65535; 0 passes this check. values() has to read
        // the option with the same type, or a value could pass the check and then be lost in
        // value_of.
        port =
            add("-p,--opcua-port", "PORT", "{o:fec:d=4840} The port the OPC UA server should use",
                opcua, dvk_common::value_check(parse_decimal<std::uint16_t>));
        // The Boolean options are checked against kBooleanWords but read with parse_boolean, so
        // the two have to agree on the words. A word that only the check knows would count as not
        // given.
        unencrypted = add("--opcua-enable-unencrypted-endpoint", "ENABLE_UNENCRYPTED_ENDPOINT",
                          "{o:fec:d=false} Add an endpoint to the OPC UA server with None - None "
                          "characteristics",
                          opcua, dvk_common::one_of_words(dvk_common::kBooleanWords));
        dns_name = add("--opcua-dns-name", "DNS_NAME",
                       "{o:fec:d=<hostname>} Adds a custom dns name for the OPC UA server "
                       "certificate",
                       opcua, dvk_common::utf8_text());
        fingerprint = add("--opcua-certificate-fingerprint", "CERTIFICATE_FINGERPRINT",
                          "{o:fec} Use the certificate with the given SHA-1 hash in the "
                          "certificate store as server certificate",
                          opcua, dvk_common::value_check(parse_fingerprint_arg));
        store_path = add("--opcua-certificate-store-path", "CERTIFICATE_STORE_PATH",
                         "{o:fec} Path of the certificate store to use", opcua,
                         dvk_common::value_check(parse_store_path));
        accept_all = add("--opcua-certificate-accept-all-clients", "CERTIFICATE_ACCEPT_ALL_CLIENTS",
                         "{o:fec:d=false} Whether to use the certificate store to trust client "
                         "certificates or accept all",
                         opcua, dvk_common::one_of_words(dvk_common::kBooleanWords));
        browse_name = add("--opcua-browse-name", "BROWSE_NAME",
                          "{o:fec:d=%TYPE} A template option to customize OPC UA browse names",
                          opcua, dvk_common::utf8_text());
        display_name = add("--opcua-display-name", "DISPLAY_NAME",
                           "{o:fec:d=%NAME} A template option to customize OPC UA display names",
                           opcua, dvk_common::utf8_text());
        node_id = add("--opcua-node-id", "NODE_ID",
                      "{o:fec:d=%ID} A template option to customize OPC UA node ids", opcua,
                      dvk_common::utf8_text());

        const std::string mevra = "Mevra API";
        api = mevra_api::add_mevra_api_options(app, mevra);
        // Takes bare digits: 45 means 45 seconds, while 45s is refused because of the letter.
        update_interval = add("--update-interval", "UPDATE_INTERVAL",
                              "{o:fec:d=30s} Update interval of Mevra data in seconds", mevra,
                              dvk_common::value_check(parse_decimal<std::uint64_t>));
        disable_inheritance = add("--disable-tag-inheritance", "DISABLE_TAG_INHERITANCE",
                                  "{o:fec:d=false} Disable export of objects that inherit tags",
                                  mevra, dvk_common::one_of_words(dvk_common::kBooleanWords));
        tag_check_interval =
            add("-i,--tag-check-interval", "TAG_CHECK_INTERVAL",
                "{o:fec:d=600} Interval in seconds to check for object tag changes", mevra,
                dvk_common::value_check(parse_decimal<std::uint64_t>));

        const std::string file_export = "File Export";
        export_path = add("--export-path", "export-path", "{o:fec} Path to exported file",
                          file_export, dvk_common::value_check(parse_path));
        export_enable = add("--export", "ENABLE", "{o:fec:d=false} Enables the file export",
                            file_export, dvk_common::one_of_words(dvk_common::kBooleanWords));

        // As with the API options above, the logging options are declared by their own library,
        // which also reads and serializes them.
        logging = dvk_logger::cli::add_options(app, "Logging");

        print_example = app.add_subcommand(std::string(kPrintConfigFileExample),
                                           "Print an example configuration file to 'stdout'");
        // Options of the program may follow the subcommand's word.
        print_example->fallthrough();
        // An ordinary subcommand of this program, so nothing is thrown when it is used;
        // parse_command_line has to ask for it after the parse.
        help =
            app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
        // Carries no check, so any word is accepted here and an unknown one is reported by
        // parse_command_line.
        help->add_option("command", "The subcommand whose help to print");
    }

    // Call only after app.parse has returned without throwing, since value_of relies on the checks
    // having run.
    [[nodiscard]] ClArgs values() const {
        ClArgs args;
        // Without the subcommand args.command keeps its default, which stands for the normal run.
        if (print_example->parsed()) {
            args.command = ClCommand::PrintConfigFileExample;
        }
        args.config = value_of(config, parse_path);

        // Free texts need no parse, but value_of expects a function that returns a Result; this
        // one cannot fail.
        const auto text = [](std::string_view value) {
            return dvk_common::Result<std::string, std::string>(std::string(value));
        };
        args.opcua.port = value_of(port, parse_decimal<std::uint16_t>);
        args.opcua.enable_unencrypted_endpoint = value_of(unencrypted, parse_boolean);
        args.opcua.dns_name = value_of(dns_name, text);
        args.opcua.certificate.fingerprint = value_of(fingerprint, parse_fingerprint_arg);
        args.opcua.certificate.store_path = value_of(store_path, parse_store_path);
        args.opcua.certificate.accept_all_client_certificates = value_of(accept_all, parse_boolean);
        args.opcua.browse_name = value_of(browse_name, text);
        args.opcua.display_name = value_of(display_name, text);
        args.opcua.node_id = value_of(node_id, text);

        args.mevra.app_server = api->values();
        args.mevra.update_interval = value_of(update_interval, parse_decimal<std::uint64_t>);
        args.mevra.disable_tag_inheritance = value_of(disable_inheritance, parse_boolean);
        args.mevra.tag_check_interval = value_of(tag_check_interval, parse_decimal<std::uint64_t>);

        // Goes through a string first because parse_path returns one; an export path that was not
        // given leaves args.export_.path empty.
        if (auto path = value_of(export_path, parse_path)) {
            args.export_.path = std::filesystem::path(std::move(*path));
        }
        args.export_.enable = value_of(export_enable, parse_boolean);

        args.logging = logging->values();
        return args;
    }
};

// The message, an empty line, the usage line and the hint at --help, with a newline at the end, so
// the caller can print the text as it is.
std::string usage_error(const std::string& message) {
    return "error: " + message + "\n\n" + std::string(kUsageLine) +
           "\n\nFor more information, try '--help'.\n";
}

// Asks whether a value was given, not what it is: false and 0 are written as well, and only an
// empty optional leaves the key out. A user's explicit false is thus kept apart from an option
// that was not used.
template <class T, class Write>
void append_if(Node& mapping, const char* key, const std::optional<T>& value, Write write) {
    if (value) {
        mapping.append(key, write(*value));
    }
}

Node text_node(const std::string& text) {
    return Node::string(text);
}

template <class T>
Node integer_node(T value) {
    return Node::integer(value);
}

}  // namespace

// Serves as the option's check and as its parser in values(), so the two cannot disagree. The
// format is left to deserialize_fingerprint; serialize_args writes the bytes back through
// serialize_fingerprint.
dvk_common::Result<std::vector<std::uint8_t>, std::string> parse_fingerprint_arg(
    std::string_view text) {
    return deserialize_fingerprint(text);
}

// Prints nothing and does not exit, but returns either the arguments or a text. Help and version
// texts come with false and 0, usage errors with true and 2.
ParseOutcome parse_command_line(const std::vector<std::string>& words) {
    Command command;
    // A copy, because the order is changed below: the words --opcua-port 4841 reach CLI11 as 4841,
    // --opcua-port.
    std::vector<std::string> reversed = dvk_common::split_option_values(words);
    std::reverse(reversed.begin(), reversed.end());  // CLI11 takes the words last first
    // The handlers run from the special to the general. The help, version and extras exceptions
    // all derive from CLI::ParseError, so that handler has to stay last; placed first, it would
    // turn a request for help into a usage error with code 2.
    try {
        command.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // Tells "print-config-file-example -h" from a plain -h: when the subcommand was seen
        // before the exception, its own help is shown.
        if (command.print_example->parsed()) {
            return {std::nullopt, subcommand_help(), false, 0};
        }
        return {std::nullopt, short_help(), false, 0};
    } catch (const CLI::CallForAllHelp&) {
        return {std::nullopt, long_help(), false, 0};
    } catch (const CLI::CallForVersion&) {
        return {std::nullopt, std::string(kProgramName) + " " + std::string(kProgramVersion) + "\n",
                false, 0};
    } catch (const CLI::ExtrasError&) {
        // CLI11 lists the words in the reverse of their order on the command line.
        std::string words;
        for (const std::string& word : command.app.remaining()) {
            words += (words.empty() ? "" : " ") + word;
        }
        return {std::nullopt, usage_error("unexpected argument(s): " + words), true, 2};
    } catch (const CLI::ParseError& error) {
        // Takes in what is left, such as a value refused by a check, an option without its value
        // or one given twice; CLI11's own message is shown.
        return {std::nullopt, usage_error(error.what()), true, 2};
    }
    // Reached only when the parse threw nothing. The help subcommand goes before the values, so
    // that with it no arguments are returned and the program does not start.
    if (command.help->parsed()) {
        const auto& named = command.help->get_option("command")->results();
        if (named.empty()) {
            // CLI11 takes the word of a sibling subcommand for that subcommand.
            return {std::nullopt, command.print_example->parsed() ? subcommand_help() : long_help(),
                    false, 0};
        }
        if (named.front() == kPrintConfigFileExample) {
            return {std::nullopt, subcommand_help(), false, 0};
        }
        // "help foo" ends as a usage error that names 'foo', while "help help" falls through to
        // the long help.
        if (named.front() != "help") {
            return {std::nullopt, usage_error("unrecognized subcommand '" + named.front() + "'"),
                    true, 2};
        }
        return {std::nullopt, long_help(), false, 0};
    }
    return {command.values(), {}, false, 0};
}

// The entry point for main's arguments; parse_command_line is passed in as a function, which keeps
// the parsing free of output and exits.
ClArgs parse_args(int argc, const char* const* argv) {
    return dvk_common::parse_or_exit(argc, argv, parse_command_line);
}

// Writes a mapping with the sections opcua, mevra, export and logging, each only when one of its
// options was given. "--opcua-port 4841" alone gives opcua with port 4841 and nothing else, and no
// options at all give an empty mapping.
dvk_yaml::Result<Node> serialize_args(const ClArgs& args) {
    Node root = Node::mapping();

    const OpcUaArgs& opcua = args.opcua;
    const OpcUaCertificateArgs& certificate = opcua.certificate;
    // Comparing with a default-constructed value asks whether any option of the group was given. A
    // new member takes part only if the type's comparison covers it; otherwise its value could be
    // missing from the tree when it is the only one given.
    if (opcua != OpcUaArgs{}) {
        Node section = Node::mapping();
        append_if(section, "port", opcua.port, integer_node<std::uint16_t>);
        append_if(section, "enable_unencrypted_endpoint", opcua.enable_unencrypted_endpoint,
                  Node::boolean);
        append_if(section, "dns_name", opcua.dns_name, text_node);
        if (certificate != OpcUaCertificateArgs{}) {
            Node node = Node::mapping();
            append_if(node, "fingerprint", certificate.fingerprint,
                      [](const std::vector<std::uint8_t>& bytes) {
                          return Node::string(serialize_fingerprint(bytes));
                      });
            if (certificate.store_path) {
                const std::string text = to_string(*certificate.store_path);
                // The path's text is checked before it enters the tree. A failure ends the whole
                // serialization with that error, and the part built so far is dropped.
                DVK_TRY(dvk_logger::check_path_text(text));
                node.append("store_path", Node::string(text));
            }
            append_if(node, "accept_all_client_certificates",
                      certificate.accept_all_client_certificates, Node::boolean);
            // Appended after its keys, because the finished node is moved into the section; later
            // additions to node would no longer reach the tree.
            section.append("certificate", std::move(node));
        }
        append_if(section, "browse_name", opcua.browse_name, text_node);
        append_if(section, "display_name", opcua.display_name, text_node);
        append_if(section, "node_id", opcua.node_id, text_node);
        root.append("opcua", std::move(section));
    }

    const MevraArgs& mevra = args.mevra;
    if (mevra != MevraArgs{}) {
        Node section = Node::mapping();
        // Gets the section itself, not a mapping of its own, so the API's keys stand next to
        // update_interval.
        mevra_api::write_mevra_api_cli(mevra.app_server, section);
        append_if(section, "update_interval", mevra.update_interval, integer_node<std::uint64_t>);
        append_if(section, "disable_tag_inheritance", mevra.disable_tag_inheritance, Node::boolean);
        append_if(section, "tag_check_interval", mevra.tag_check_interval,
                  integer_node<std::uint64_t>);
        root.append("mevra", std::move(section));
    }

    if (args.export_ != FileExportArgs{}) {
        Node section = Node::mapping();
        if (args.export_.path) {
            const std::string text = args.export_.path->native();
            DVK_TRY(dvk_logger::check_path_text(text));
            section.append("path", Node::string(text));
        }
        append_if(section, "enable", args.export_.enable, Node::boolean);
        root.append("export", std::move(section));
    }

    // The logging options tell by empty() whether one was given, and their serialization can fail,
    // unlike the plain values above.
    if (!args.logging.empty()) {
        DVK_TRY_ASSIGN(Node logging, dvk_logger::cli::serialize(args.logging));
        root.append("logging", std::move(logging));
    }
    return root;
}

// Builds the text from the inside out: the certificate's part first, then the groups, then ClArgs,
// since a nested part is passed to its parent as finished text. Unlike serialize_args it names
// every field, also those without a value.
std::string to_debug_string(const ClArgs& args) {
    const auto text = [](const std::string& value) { return dvk_common::debug_quoted(value); };
    const auto number = [](auto value) { return std::to_string(value); };
    const auto boolean = [](bool value) { return dvk_common::debug_bool(value); };
    const auto path = [](const std::filesystem::path& value) {
        return dvk_common::debug_quoted(value.native());
    };
    const OpcUaCertificateArgs& certificate = args.opcua.certificate;
    const std::string certificate_text =
        dvk_common::DebugStruct("OpcUaCertificateArgs")
            .field("fingerprint",
                   dvk_common::debug_optional(certificate.fingerprint,
                                              [](const std::vector<std::uint8_t>& bytes) {
                                                  return dvk_common::debug_quoted(
                                                      serialize_fingerprint(bytes));
                                              }))
            .field("store_path",
                   dvk_common::debug_optional(certificate.store_path,
                                              [](const dvk_certificate_manager::StoreLocation& l) {
                                                  return dvk_common::debug_quoted(to_string(l));
                                              }))
            .field("accept_all_client_certificates",
                   dvk_common::debug_optional(certificate.accept_all_client_certificates, boolean))
            .finish();
    const std::string opcua =
        dvk_common::DebugStruct("OpcUaArgs")
            .field("port", dvk_common::debug_optional(args.opcua.port, number))
            .field("enable_unencrypted_endpoint",
                   dvk_common::debug_optional(args.opcua.enable_unencrypted_endpoint, boolean))
            .field("dns_name", dvk_common::debug_optional(args.opcua.dns_name, text))
            .field("certificate", certificate_text)
            .field("browse_name", dvk_common::debug_optional(args.opcua.browse_name, text))
            .field("display_name", dvk_common::debug_optional(args.opcua.display_name, text))
            .field("node_id", dvk_common::debug_optional(args.opcua.node_id, text))
            .finish();
    // The API options are shown through their stream operator, so their form in this text is
    // decided by their own type.
    std::ostringstream api;
    api << args.mevra.app_server;
    const std::string mevra =
        dvk_common::DebugStruct("MevraArgs")
            .field("app_server", api.str())
            .field("update_interval",
                   dvk_common::debug_optional(args.mevra.update_interval, number))
            .field("disable_tag_inheritance",
                   dvk_common::debug_optional(args.mevra.disable_tag_inheritance, boolean))
            .field("tag_check_interval",
                   dvk_common::debug_optional(args.mevra.tag_check_interval, number))
            .finish();
    const std::string file_export =
        dvk_common::DebugStruct("FileExportArgs")
            .field("path", dvk_common::debug_optional(args.export_.path, path))
            .field("enable", dvk_common::debug_optional(args.export_.enable, boolean))
            .finish();
    // The lambda for the command ignores its argument and returns one fixed name, so a further
    // ClCommand needs a case of its own here.
    return dvk_common::DebugStruct("ClArgs")
        .field("config", dvk_common::debug_optional(args.config, path))
        .field("opcua", opcua)
        .field("mevra", mevra)
        .field("export", file_export)
        .field("logging", dvk_logger::cli::to_debug_string(args.logging))
        .field("command",
               dvk_common::debug_optional(
                   args.command, [](ClCommand) { return std::string("PrintConfigFileExample"); }))
        .finish();
}

}  // namespace mevra_opcua_server

namespace mevra_opcua_server {

// Defined here because it needs Command, which is local to this source. It builds a fresh one
// instead of using the one being parsed, so the text does not depend on any words given, and it
// can be called without a parse.
std::string short_help() {
    const Command command;
    return render_help(command.app, false);
}

// Differs from short_help only in the flag passed to render_help. Also the answer to the help
// subcommand when it names no other one.
std::string long_help() {
    const Command command;
    return render_help(command.app, true);
}

}  // namespace mevra_opcua_server
