/*
 * Lays out the command line help as plain text from the options registered on a CLI::App.
 * render_help writes the introduction and the usage line, then sections for the subcommands, the
 * general options and the named option groups. option_entry turns an option into an Entry, and
 * append_section prints entries either as aligned columns or as indented paragraphs. Several texts
 * are tied to the App only by equal strings (group names and long option names), so renaming
 * something there has to be followed here.
 */
#include "help.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <vector>

#include "dvk_logger/cli.hpp"

namespace mevra_opcua_server {
namespace {

// Repeats the first paragraph of kLongAbout without its closing full stop; a change to one has to
// be made in the other as well.
constexpr std::string_view kAbout =
    "# Configuration: There are 3 ways to pass configuration parameters to the program: "
    "configuration file, environment variables, and command line arguments";

// Each element is one paragraph, and render_help puts an empty line between them. The size is
// stated by hand: removing a paragraph without lowering it leaves an empty element and stray blank
// lines.
constexpr std::array<std::string_view, 5> kLongAbout = {
    "# Configuration: There are 3 ways to pass configuration parameters to the program: "
    "configuration file, environment variables, and command line arguments.",
    "Depending on your needs select what suits you best. Note, however, that environment "
    "variables overwrite configuration file settings and command line arguments overwrite "
    "environment variables.",
    "Note: Not all parameters can be set via all three configuration methods. For this purpose "
    "the options below are marked with {f} for configuration file, {e} for environment "
    "variables, and {c} for command line. Furthermore, {r} says that the option is required and "
    "needs to be provided via one of the three configuration methods, {o} says it is optional, "
    "and {d=...} shows the default value if there is one.",
    "## Configuration File: A valid configuration file is in YAML format, structured as map "
    "where the keys are the long names of the command line options below, e.g. 'console-level' "
    "or 'address'. An example can be created using the 'print-config-file-example' subcommand.",
    "## Environment Variables: Environment variables for configuring the OPC UA Server have to "
    "be prefixed with 'MEVRA_OPCUA_SERVER__' and be written in SCREAMING_SNAKE_CASE, e.g. "
    "'MEVRA_OPCUA_SERVER__LOGGING__CONSOLE__LEVEL' or 'MEVRA_OPCUA_SERVER__MEVRA__ADDRESS'.",
};

// Sets the order of the sections and also filters: the strings are compared with the group of each
// option, so an option in a group not listed here is left out of the help without notice.
constexpr std::array<std::string_view, 5> kGroups = {"Config File", "OPC UA Server", "Mevra API",
                                                     "File Export", "Logging"};

constexpr std::string_view kApiKeyHelp =
    "{r:fe} API key. Due to security reasons, this parameter is not allowed via command line.";
constexpr std::string_view kApiKeyTutorial =
    "A tutorial on how to create API keys can be found here: "
    "https://www.dravik.example/manuals/mevra/create-api-keys";
// Named, never read: the help must not show the key's value.
constexpr std::string_view kApiKeyEnv = "[env: MEVRA_OPCUA_SERVER__MEVRA__API_KEY]";

constexpr std::string_view kLongIndent = "          ";

// The paragraphs that the long help of the program's own options adds.
std::string_view further_help(std::string_view option) {
    struct Paragraph {
        std::string_view option;
        std::string_view text;
    };
    // Keyed by the long option name without its dashes. An option renamed in the App but not here
    // loses its paragraph silently, as the lookup then falls through to the logger's texts.
    static constexpr std::array<Paragraph, 6> kParagraphs = {{
        {"opcua-dns-name",
         "As a default value a reverse lookup on not loopback network interfaces will be used."},
        {"opcua-certificate-store-path",
         "You can either use a folder structure (sub-folders will be created as required) or the "
         "Windows certificate store. If no certificate store is provided an in-memory, "
         "self-signed certificate will be created. If no fingerprint is provided but a "
         "certificate store Mevra OPC UA Server will create a self-signed certificate and store "
         "it persistently."},
        {"opcua-certificate-accept-all-clients",
         "If no certificate store is provided this option is always set to 'true'."},
        {"opcua-browse-name",
         "As a default value the type of the object is used. For detailed explanation of the "
         "template have a look at the quick start guide."},
        {"opcua-display-name",
         "As a default value the name of the object is used. For detailed explanation of the "
         "template have a look at the quick start guide."},
        {"opcua-node-id",
         "As a default value the identifier of the object is used. For detailed explanation of "
         "the template have a look at the quick start guide."},
    }};
    for (const auto& paragraph : kParagraphs) {
        if (paragraph.option == option) {
            return paragraph.text;
        }
    }
    // An empty result means that there is nothing to add, which option_entry checks for.
    return dvk_logger::cli::long_help(option);
}

// One line of a listing: what stands on the left, the short and the long help.
struct Entry {
    // Holds neither indentation nor padding; append_section adds both, since the padding depends
    // on the widest entry of the section.
    std::string left;
    std::string help;
    std::string long_help;
};

// The values "a" and "b" give "[possible values: a, b]". An empty list would give empty brackets,
// so option_entry calls this only when there are values.
std::string possible_values_text(const std::vector<std::string_view>& values) {
    std::string text = "[possible values: ";
    for (std::size_t i = 0; i < values.size(); ++i) {
        text += i > 0 ? ", " : "";
        text += values[i];
    }
    return text + "]";
}

// Needs an option with at least one long name, because front() is called on that list unchecked.
// Positional or short-only options must therefore stay out of the groups in kGroups.
Entry option_entry(const CLI::Option& option) {
    Entry entry;
    const auto& shorts = option.get_snames();
    // The four spaces are as wide as "-x, ", which keeps the long names in one column whether or
    // not there is a short name.
    entry.left = shorts.empty() ? "    " : "-" + shorts.front() + ", ";
    entry.left += "--" + option.get_lnames().front();
    const std::string& value_name = option.get_type_name();
    // An expected maximum of 0 marks a flag, which takes no value and so shows none. With the type
    // name LEVEL, a minimum of 0 gives " [<LEVEL>]" for an optional value, and a minimum of 1
    // gives " <LEVEL>".
    if (option.get_expected_max() > 0 && !value_name.empty()) {
        entry.left +=
            option.get_expected_min() == 0 ? " [<" + value_name + ">]" : " <" + value_name + ">";
    }
    const std::string_view long_name = option.get_lnames().front();
    entry.help = option.get_description();
    const std::string_view further = further_help(long_name);
    // Has to come before the possible values are appended to `help`: the long help starts as a
    // copy of it and would otherwise list them twice. The added full stop expects descriptions
    // that end without one.
    entry.long_help = further.empty() ? entry.help : entry.help + ".\n\n" + std::string(further);
    const auto values = dvk_logger::cli::possible_values(long_name);
    if (!values.empty()) {
        entry.help += " " + possible_values_text(values);
        entry.long_help += "\n\n" + possible_values_text(values);
    }
    return entry;
}

// The short form: one line each, the helps in one column. The long form: the
// names on their own line, the help indented below, an empty line between.
void append_section(std::string& out, std::string_view heading, const std::vector<Entry>& entries,
                    bool long_form) {
    out += "\n";
    out += heading;
    out += ":\n";
    // Left sides of 10 and 14 characters give a width of 14; the first is then followed by 14 - 10
    // + 2 = 6 spaces and the second by 2. The size counts bytes, so the columns line up only for
    // ASCII names.
    std::size_t width = 0;
    for (const auto& entry : entries) {
        width = std::max(width, entry.left.size());
    }
    bool first = true;
    for (const auto& entry : entries) {
        if (!long_form) {
            out += "  " + entry.left + std::string(width - entry.left.size() + 2, ' ') +
                   entry.help + "\n";
            continue;
        }
        if (!first) {
            out += "\n";
        }
        first = false;
        out += "  " + entry.left + "\n";
        std::size_t start = 0;
        const std::string& text = entry.long_help;
        // Comparing with <= lets an empty text still produce one line. For "a\n\nb", of size 4,
        // `start` goes 0, 2, 3 and then 5, which ends the loop after "a", an empty line and "b".
        // The last line has no '\n', so min() turns npos into the size.
        while (start <= text.size()) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::string_view line = std::string_view(text).substr(start, end - start);
            // Empty lines get no indentation, which avoids trailing spaces.
            if (!line.empty()) {
                out += kLongIndent;
                out += line;
            }
            out += "\n";
            start = end + 1;
        }
    }
}

}  // namespace

std::string render_help(const CLI::App& app, bool long_form) {
    std::string out;
    if (long_form) {
        for (std::size_t i = 0; i < kLongAbout.size(); ++i) {
            out += i > 0 ? "\n\n" : "";
            out += kLongAbout[i];
        }
    } else {
        out += kAbout;
    }
    out += "\n\n";
    out += kUsageLine;
    out += "\n";

    std::vector<Entry> commands;
    // The empty filter makes CLI11 return every registered subcommand; the overload without an
    // argument returns only those that were parsed.
    for (const CLI::App* sub : app.get_subcommands({})) {
        commands.push_back({sub->get_name(), sub->get_description(), sub->get_description()});
    }
    // The commands use the one-line layout even in the long help.
    append_section(out, "Commands", commands, false);

    std::vector<Entry> general;
    general.push_back(
        {"-h, --help",
         long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')",
         "Print help (see a summary with '-h')"});
    general.push_back({"-V, --version", "Print version", "Print version"});
    append_section(out, "Options", general, long_form);

    for (const std::string_view group : kGroups) {
        std::vector<Entry> entries;
        for (const CLI::Option* option : app.get_options()) {
            if (option->get_group() == group) {
                entries.push_back(option_entry(*option));
            }
        }
        // The key has no command line option, so its entry is added by hand. The literal must stay
        // equal to the one in kGroups, or the key disappears from the help.
        if (group == "Mevra API") {
            entries.push_back({"[api-key]",
                               std::string(kApiKeyHelp) + " " + std::string(kApiKeyEnv),
                               std::string(kApiKeyHelp) + " \n\n " + std::string(kApiKeyTutorial) +
                                   "\n\n" + std::string(kApiKeyEnv)});
        }
        append_section(out, group, entries, long_form);
    }
    return out;
}

// Fixed text, not derived from the App: changes to the subcommand have to be repeated here.
std::string subcommand_help() {
    return "Print an example configuration file to 'stdout'\n\n"
           "Usage: mevra-opcua-server print-config-file-example\n\n"
           "Options:\n"
           "  -h, --help  Print help\n";
}

}  // namespace mevra_opcua_server
