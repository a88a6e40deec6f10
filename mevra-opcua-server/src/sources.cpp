/*
 * Collects the server's settings from a YAML config file, the environment and the command line,
 * and turns them into typed values. configuration_sources builds one tree per source, in that
 * order, and merged folds them into a single tree, from which load_logging_config and
 * load_settings each read their part. A file that cannot be found or read fails at once, whereas
 * one with bad YAML travels as an error inside its layer and comes out only when the layers are
 * merged. SettingsError carries these failures with a message, a debug text and, for some kinds, a
 * cause.
 */
#include "mevra_opcua_server/settings/sources.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"
#include "dvk_logger/config_yaml.hpp"
#include "dvk_tracing.hpp"
#include "dvk_yaml/parse.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace mevra_opcua_server {
namespace {

using dvk_yaml::Node;

constexpr std::string_view kTarget = "mevra_opcua_server::settings";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kSpace = " \t\n\r\f\v";

// Valid UTF-8 with U+FFFD for each malformed sequence (a cut-off sequence at
// the end counts as one).
std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    // Each round keeps the valid bytes before the defect and puts one U+FFFD in place of the bad
    // ones, so 61 FF 62 gives a, U+FFFD, b.
    while (auto defect = dvk_common::find_utf8_defect(bytes)) {
        text.append(bytes.substr(0, defect->valid_up_to));
        text.append(kReplacement);
        // Without an error length the sequence was cut off by the end of the input, and all that
        // remains is skipped: 61 E2 82 has one valid byte and skips two.
        const std::size_t skip = defect->error_len.value_or(bytes.size() - defect->valid_up_to);
        bytes.remove_prefix(defect->valid_up_to + skip);
    }
    text.append(bytes);
    return text;
}

// UTF-16 to UTF-8 through glibc's iconv, which stops at every malformed code
// unit; each becomes U+FFFD and decoding goes on with the next unit, as the
// web's decoders do. A lone final byte, or a lead surrogate at the end, is
// one U+FFFD.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    iconv_t descriptor = iconv_open("UTF-8", big_endian ? "UTF-16BE" : "UTF-16LE");
    if (descriptor == reinterpret_cast<iconv_t>(-1)) {  // NOLINT: iconv's error value
        // glibc always has both converters; without them the bytes are still text.
        return lossy_utf8(bytes);
    }
    const auto close = [](iconv_t cd) { iconv_close(cd); };
    // glibc's iconv_t is a void pointer, so a unique_ptr to void can own the descriptor and close
    // it when the function returns.
    const std::unique_ptr<void, decltype(close)> cd(descriptor, close);
    std::string text;
    std::string buffer(4096, '\0');
    // iconv takes a non-const input pointer but does not write through it.
    char* in = const_cast<char*>(bytes.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* out = buffer.data();
        std::size_t out_left = buffer.size();
        // iconv moves both pointers and lowers both counts even when it stops early, so what it
        // converted before the stop is appended before the result is looked at.
        const std::size_t done = iconv(cd.get(), &in, &in_left, &out, &out_left);
        text.append(buffer.data(), buffer.size() - out_left);
        if (done != static_cast<std::size_t>(-1)) {
            continue;
        }
        // The buffer is full, the input is not bad: the next round reuses the buffer and goes on
        // from the same place.
        if (errno == E2BIG) {
            continue;
        }
        text.append(kReplacement);
        if (errno == EINVAL) {  // cut off at the end
            break;
        }
        in += 2;  // NOLINT(cppcoreguidelines-pro-bounds-pointer-arithmetic)
        // iconv stops at the malformed unit, not past it, so the loop has to step over its two
        // bytes itself. The min keeps the unsigned count from wrapping.
        in_left -= std::min<std::size_t>(2, in_left);
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return text;
}

std::string trim(std::string_view text) {
    // Blank text has to return early, because substr throws when it is given npos as its start.
    const std::size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(begin, text.find_last_not_of(kSpace) - begin + 1));
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != ascii_lower(prefix[i])) {
            return false;
        }
    }
    return true;
}

// Splits a list or mapping body at the commas that stand outside brackets,
// braces and quotes.
std::vector<std::string_view> split_items(std::string_view body) {
    // The text a,[b,c],"d,e" gives three items. They are views into body, which must outlive them.
    // Empty items are kept: a trailing comma leaves an empty last one, and an empty body gives
    // one, which is why parse_env_literal tests for that first.
    std::vector<std::string_view> items;
    int depth = 0;
    bool quoted = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (quoted) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (c == ',' && depth == 0) {
            items.push_back(body.substr(start, i - start));
            start = i + 1;
        }
    }
    items.push_back(body.substr(start));
    return items;
}

// The text inside double quotes with \" \\ \n \t \r read; nothing when the
// text is not one quoted string.
std::optional<std::string> unquote(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        char c = text[i];
        // A bare quote inside means that the text is more than one string, as in "a","b".
        if (c == '"') {
            return std::nullopt;
        }
        if (c == '\\') {
            // This backslash escapes the closing quote, which leaves the string without an end.
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            c = text[++i];
            c = c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        }
        out.push_back(c);
    }
    return out;
}

// Each variable as a nested mapping along its key path.
std::optional<Node> variable_node(std::string_view raw_name, std::string_view raw_value) {
    if (raw_name.empty()) {
        return std::nullopt;
    }
    const std::string name = trim(lossy_utf8(raw_name));
    // The prefix alone leaves no key, so the name has to be longer. Case is ignored here, unlike
    // in the search for the config file's variable in configuration_sources.
    if (name.size() <= kEnvPrefix.size() || !starts_with_ignoring_case(name, kEnvPrefix)) {
        return std::nullopt;
    }
    std::string rest;
    const std::string_view after = std::string_view(name).substr(kEnvPrefix.size());
    // A double underscore becomes the dot between two keys and a single one stays, so
    // OPCUA__STORE_PATH after the prefix becomes opcua.store_path. Three in a row are read from
    // the left, as a dot and an underscore.
    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i] == '_' && i + 1 < after.size() && after[i + 1] == '_') {
            rest += '.';
            ++i;
        } else {
            rest += ascii_lower(after[i]);
        }
    }
    rest = trim(rest);
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = rest.find('.', start);
        keys.push_back(rest.substr(start, dot - start));
        // An empty key, from a leading, trailing or doubled dot, drops the whole variable.
        if (keys.back().empty()) {
            return std::nullopt;
        }
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    Node node = parse_env_literal(lossy_utf8(raw_value));
    // Wraps from the innermost key outwards: for a.b with the value 1, the first round makes {b:
    // 1} and the second {a: {b: 1}}.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        Node mapping = Node::mapping();
        mapping.append(*key, std::move(node));
        node = std::move(mapping);
    }
    return node;
}

// Counts the bytes really read instead of asking for the file's size, so the limit also holds for
// a path such as a pipe that reports none.
dvk_common::Result<std::string, IoError> read_file(const std::filesystem::path& path) {
    const auto close = [](std::FILE* file) {
        std::fclose(file);  // NOLINT(cppcoreguidelines-owning-memory): the unique_ptr owns it
    };
    const std::unique_ptr<std::FILE, decltype(close)> file(std::fopen(path.c_str(), "rb"), close);
    if (!file) {
        return dvk_common::unexpected(
            IoError{"open", path, std::error_code(errno, std::generic_category())});
    }
    std::string bytes;
    std::array<char, 8192> buffer{};
    while (true) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
        // The size of bytes never exceeds the limit, so the subtraction cannot wrap. A file of
        // exactly the limit is accepted, and a larger one is refused before the excess is
        // appended.
        if (got > kMaxConfigFileSize - bytes.size()) {
            return dvk_common::unexpected(
                IoError{"read more than " + std::to_string(kMaxConfigFileSize >> 20U) + " MiB of",
                        path, std::make_error_code(std::errc::file_too_large)});
        }
        bytes.append(buffer.data(), got);
        if (got < buffer.size()) {
            // fread returns a short count both at the end of the file and on an error, and ferror
            // tells the two apart.
            if (std::ferror(file.get()) != 0) {
                return dvk_common::unexpected(
                    IoError{"read", path, std::error_code(errno, std::generic_category())});
            }
            return bytes;
        }
    }
}

// The file's tree; the top level must be a mapping. An empty file, or one of
// comments only, holds no settings.
dvk_yaml::Result<Node> file_layer(std::string_view text) {
    auto node = dvk_yaml::parse(text);
    if (!node) {
        if (node.error().kind() == dvk_yaml::Error::Kind::EndOfStream) {
            return Node::mapping();
        }
        return node;
    }
    if (!node->is_mapping()) {
        return dvk_common::unexpected(
            dvk_yaml::Error::invalid_type(dvk_yaml::describe_kind(*node), "a map").at(*node));
    }
    return node;
}

}  // namespace

std::string to_string(const IoError& error) {
    return "Failed to " + error.operation + " " + error.path.string() + ": " + error.code.message();
}

SettingsError SettingsError::config_file_does_not_exist(const std::filesystem::path& path) {
    std::string text = path.string();
    std::string debug = dvk_common::debug_quoted(text);
    return {Kind::ConfigFileDoesNotExist, std::move(text), {}, std::move(debug)};
}

SettingsError SettingsError::io(IoError error) {
    std::string debug = dvk_common::DebugStruct("IoError")
                            .field("operation", dvk_common::debug_quoted(error.operation))
                            .field("path", dvk_common::debug_quoted(error.path.string()))
                            .field("code", std::to_string(error.code.value()))
                            .finish();
    // Both texts are built before error is moved into the cause below.
    std::string text = to_string(error);
    return {Kind::Io, std::move(text), dvk_common::Cause(std::move(error)), std::move(debug)};
}

SettingsError SettingsError::extraction_error(dvk_yaml::Error error) {
    std::string text = dvk_yaml::to_string(error);
    std::string debug = dvk_common::debug_quoted(text);
    return {Kind::ExtractionError, std::move(text), dvk_common::Cause(std::move(error)),
            std::move(debug)};
}

SettingsError SettingsError::certificate_error(
    const dvk_certificate_manager::CertificateManagerError& error) {
    std::string text = to_string(error);
    // Takes the cause beneath error, not error itself, whose text already becomes the message here
    // and would show up twice in a printed chain.
    dvk_common::Cause cause = error.cause();
    std::string debug = dvk_common::debug_quoted(text);
    return {Kind::CertificateError, std::move(text), std::move(cause), std::move(debug)};
}

SettingsError SettingsError::missing_field_error(std::string key) {
    std::string debug = dvk_common::debug_quoted(key);
    return {Kind::MissingFieldError, std::move(key), {}, std::move(debug)};
}

// What detail_ holds depends on the kind: a path, a whole message or a field name. The Io text
// leaves it out, since the cause carries the operation and path.
std::string to_string(const SettingsError& error) {
    switch (error.kind_) {
        case SettingsError::Kind::ConfigFileDoesNotExist:
            return "Provided config file does not exist: " + error.detail_;
        case SettingsError::Kind::Io:
            return "Failed to read config file";
        case SettingsError::Kind::ExtractionError:
            return "Settings extraction failed: " + error.detail_;
        case SettingsError::Kind::CertificateError:
            return error.detail_;
        case SettingsError::Kind::MissingFieldError:
            return "The configuration is missing one or more parameters.\nPlease add them via "
                   "configuration file, environment variables, or command line arguments.\n"
                   "Missing parameter: " +
                   error.detail_;
    }
    return {};
}

std::string to_debug_string(const SettingsError& error) {
    // Indexed by the kind's numeric value, so the names must keep the enumerators' order. The
    // assertion counts up to MissingFieldError, so a kind added after that one needs a new name
    // and a changed assertion.
    constexpr std::array<std::string_view, 5> kNames = {
        "ConfigFileDoesNotExist", "Io", "ExtractionError", "CertificateError", "MissingFieldError"};
    static_assert(kNames.size() ==
                  static_cast<std::size_t>(SettingsError::Kind::MissingFieldError) + 1);
    return dvk_common::debug_tuple(kNames.at(static_cast<std::size_t>(error.kind_)), error.debug_);
}

// A byte order mark selects the encoding and is removed; without one the bytes are read as UTF-8.
// FF FE 61 00 is little-endian UTF-16 and gives a. Malformed input is no failure but turns into
// U+FFFD.
std::string decode_config_text(std::string_view bytes) {
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        return lossy_utf8(bytes.substr(3));
    }
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
        return decode_utf16(bytes.substr(2), false);
    }
    if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
        return decode_utf16(bytes.substr(2), true);
    }
    return lossy_utf8(bytes);
}

// Tries boolean, quoted string, list, mapping and number in turn and falls back to a plain string,
// so no value is rejected. [1, "a,b", {k=2}] becomes a list of a number, a string and a mapping.
// Only lower-case true and false are booleans, and quotes keep "12" a string.
Node parse_env_literal(std::string_view text) {
    if (text == "true" || text == "false") {
        return Node::boolean(text == "true");
    }
    if (auto quoted = unquote(text)) {
        return Node::string(std::move(*quoted));
    }
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        Node list = Node::sequence();
        const std::string body = trim(text.substr(1, text.size() - 2));
        if (!body.empty()) {
            for (const auto item : split_items(body)) {
                list.push_back(parse_env_literal(trim(item)));
            }
        }
        return list;
    }
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        Node mapping = Node::mapping();
        const std::string body = trim(text.substr(1, text.size() - 2));
        bool pairs = true;
        if (!body.empty()) {
            for (const auto item : split_items(body)) {
                // The first equals sign separates key and value, so {a=x=y} maps a to x=y.
                const std::size_t equals = item.find('=');
                if (equals == std::string_view::npos) {
                    // One item without an equals sign gives up the whole mapping: {a=1,b} ends up
                    // as a plain string, braces included.
                    pairs = false;
                    break;
                }
                mapping.append(trim(item.substr(0, equals)),
                               parse_env_literal(trim(item.substr(equals + 1))));
            }
        }
        if (pairs) {
            return mapping;
        }
    }
    Node number = Node::scalar(std::string(text));
    // Text that resolves to any other scalar type is made an explicit string below, so only
    // numbers keep the type the YAML rules give them.
    if (number.type() == dvk_yaml::ScalarType::Int ||
        number.type() == dvk_yaml::ScalarType::Float) {
        return number;
    }
    return Node::string(std::string(text));
}

Node environment_layer(const Environment& env) {
    Node layer = Node::mapping();
    for (const auto& [name, value] : env) {
        // Variables without the prefix or with an unusable key path are skipped silently; the
        // others are merged in the order env lists them.
        if (auto node = variable_node(name, value)) {
            layer = dvk_yaml::merge(layer, *node);
        }
    }
    return layer;
}

Environment process_environment() {
    Environment env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {  // NOLINT
        const std::string_view text(*entry);
        // Only the first equals sign counts, so A=b=c gives the name A and the value b=c.
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            continue;
        }
        env.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return env;
}

dvk_common::Result<ConfigLayers, SettingsError> configuration_sources(const ClArgs& args,
                                                                      const Environment& env) {
    // The command line's path wins; the environment is searched only when there is none.
    std::optional<std::filesystem::path> path = args.config;
    if (!path) {
        const std::string name = std::string(kEnvPrefix) + "CONFIG_FILE";
        for (const auto& [key, value] : env) {
            // The name must match exactly, case included, and the last match wins. A value that is
            // not valid UTF-8 is passed over as if it were not set.
            if (key == name && !dvk_common::find_utf8_defect(value)) {
                path = std::filesystem::path(value);
            }
        }
    }
    ConfigLayers layers;
    if (path) {
        std::error_code code;
        (void)std::filesystem::status(*path, code);
        if (code == std::errc::no_such_file_or_directory) {
            return dvk_common::unexpected(SettingsError::config_file_does_not_exist(*path));
        }
        if (code) {
            return dvk_common::unexpected(
                SettingsError::io(IoError{"read metadata of", *path, code}));
        }
        auto bytes = read_file(*path);
        if (!bytes) {
            return dvk_common::unexpected(SettingsError::io(std::move(bytes).error()));
        }
        // A parse error does not return here; it is stored as this layer's result, for merged to
        // report.
        layers.layers.push_back(file_layer(decode_config_text(*bytes)));
    }
    // The order matters: merged folds the layers from front to back, so the file comes first, then
    // the environment, then the arguments.
    layers.layers.emplace_back(environment_layer(env));
    layers.layers.push_back(serialize_args(args));
    return layers;
}

dvk_common::Result<ConfigLayers, SettingsError> configuration_sources(const ClArgs& args) {
    return configuration_sources(args, process_environment());
}

// No layers at all give an empty mapping, not an error. The first failed layer ends the fold, and
// its error is returned as it is.
dvk_yaml::Result<Node> merged(const ConfigLayers& layers) {
    Node tree = Node::mapping();
    for (const auto& layer : layers.layers) {
        if (!layer) {
            return dvk_common::unexpected(layer.error());
        }
        tree = dvk_yaml::merge(tree, *layer);
    }
    return tree;
}

namespace {

// A missing key is reported by its name; every other failure with the
// loader's description.
SettingsError settings_error(dvk_yaml::Error error) {
    if (error.kind() == dvk_yaml::Error::Kind::MissingField) {
        return SettingsError::missing_field_error(error.field());
    }
    return SettingsError::extraction_error(std::move(error));
}

}  // namespace

dvk_common::Result<dvk_logger::Config, SettingsError> load_logging_config(
    const ConfigLayers& layers) {
    // The reader runs only when merging succeeded, so a bad layer and a bad logging section both
    // end up in settings_error below.
    auto config = merged(layers).and_then(
        [](const Node& tree) { return dvk_logger::read_nested_logging(tree); });
    if (!config) {
        return dvk_common::unexpected(settings_error(std::move(config).error()));
    }
    return std::move(*config);
}

dvk_common::Result<Settings, SettingsError> load_settings(const ConfigLayers& layers) {
    auto settings = merged(layers).and_then([](const Node& tree) { return read_settings(tree); });
    if (settings) {
        return std::move(*settings);
    }
    SettingsError error = settings_error(std::move(settings).error());
    // Only a missing field is logged here as well as returned; other failures are left to the
    // caller to report.
    if (error.kind() == SettingsError::Kind::MissingFieldError) {
        DVK_ERROR(kTarget, "Incomplete settings", {"error", to_debug_string(error)});
    }
    return dvk_common::unexpected(std::move(error));
}

}  // namespace mevra_opcua_server
