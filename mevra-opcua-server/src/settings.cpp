/*
 * Reads the program's settings from a YAML tree, writes them back as YAML, and prints them as an
 * example file or as debug text. Reading goes section by section: a section must be a mapping,
 * starts out with its defaults, and has those fields replaced whose keys are present. The first
 * error ends the reading and is passed up to the caller. Writing uses the same keys as reading, so
 * a key that is added or renamed has to change in both directions. The debug texts are separate
 * from the YAML and are not meant to be read back.
 */
#include "mevra_opcua_server/settings.hpp"

#include <limits>

#include "dvk_certificate_manager/certificate.hpp"
#include "dvk_certificate_manager/store_errors.hpp"
#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"
#include "dvk_logger/config_yaml.hpp"
#include "dvk_yaml/emit.hpp"
#include "dvk_yaml/kind_only.hpp"
#include "dvk_yaml/read.hpp"
#include "mevra_api/config_yaml.hpp"

namespace mevra_opcua_server {
namespace {

using dvk_yaml::Error;
using dvk_yaml::Node;
template <class T>
using Result = dvk_yaml::Result<T>;

// Intervals are counted in milliseconds further on, so seconds beyond this
// would overflow there.
constexpr std::uint64_t kMaxIntervalSeconds = std::numeric_limits<std::uint64_t>::max() / 1000;

// A section or record must be a mapping: a key given without a value (null)
// is a wrong type, only leaving the key out gives the defaults.
Result<void> require_mapping(const Node& node, std::string_view expected) {
    if (!node.is_mapping()) {
        // The error is tied to the node, so that the message can point at the place in the
        // document.
        return dvk_common::unexpected(
            Error::invalid_type(dvk_yaml::describe_kind(node), expected).at(node));
    }
    return {};
}

// Zero is refused, and so is anything whose milliseconds would not fit into 64 bits. The largest
// value accepted is 18446744073709551, which gives 18446744073709551000 milliseconds; one second
// more would overflow.
Result<std::uint64_t> read_interval(const Node& node) {
    DVK_TRY_ASSIGN(const std::uint64_t seconds, dvk_yaml::read_u64(node));
    if (seconds == 0 || seconds > kMaxIntervalSeconds) {
        return dvk_common::unexpected(Error::invalid_value(
            node, "a number of seconds from 1 to " + std::to_string(kMaxIntervalSeconds)));
    }
    return seconds;
}

// Every text setting is read with read_string: a number, a Boolean or null (a
// plain 7, true, ~) is of the wrong type there; quoted, the same characters
// are a text.
Result<dvk_certificate_manager::StoreLocation> read_store_path(const Node& node) {
    // Two things can go wrong: the value is no text, or the text is no store location. The second
    // error comes from the certificate library and is given this node's place here.
    DVK_TRY_ASSIGN(const std::string text, dvk_yaml::read_string(node));
    auto location = dvk_certificate_manager::parse_store_location(text);
    if (!location) {
        return dvk_common::unexpected(Error::custom(to_string(location.error())).at(node));
    }
    return std::move(*location);
}

// Takes the hexadecimal text form. The decoder knows nothing about YAML, so its plain message is
// wrapped into an error with the node's place.
Result<std::vector<std::uint8_t>> read_fingerprint(const Node& node) {
    DVK_TRY_ASSIGN(const std::string text, dvk_yaml::read_string(node));
    auto bytes = deserialize_fingerprint(text);
    if (!bytes) {
        return dvk_common::unexpected(Error::custom(std::move(bytes).error()).at(node));
    }
    return std::move(*bytes);
}

// Wraps the text in its template type without looking at the placeholders, so a faulty template is
// not reported here.
template <class Template>
auto read_template(const Node& node) -> Result<Template> {
    DVK_TRY_ASSIGN(std::string text, dvk_yaml::read_string(node));
    return Template{std::move(text)};
}

Result<std::filesystem::path> read_path(const Node& node) {
    DVK_TRY_ASSIGN(std::string text, dvk_yaml::read_string(node));
    return std::filesystem::path(std::move(text));
}

// A missing text is written as an explicit null, so the key still shows up in the file. The
// matching reader goes through or_none and accepts that null.
Node optional_text(const std::optional<std::string>& text) {
    return text ? Node::string(*text) : Node::null();
}

// A plain function, so that it can be handed to debug_optional.
std::string debug_text(std::string_view text) {
    return dvk_common::debug_quoted(text);
}

std::string debug_template(std::string_view name, std::string_view text) {
    return dvk_common::debug_tuple(name, debug_text(text));
}

}  // namespace

// Accepts upper and lower case digits without separators: "1aF0" gives the bytes 26 and 240. Empty
// text gives an empty vector and no error. The whole text is checked before the first byte is
// decoded, so a failure names the first bad character.
dvk_common::Result<std::vector<std::uint8_t>, std::string> deserialize_fingerprint(
    std::string_view text) {
    // Returns the digit's value from 0 to 15, or -1 for a character that is no hexadecimal digit.
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    // As the hexadecimal decoders do: the length is checked first.
    if (text.size() % 2 != 0) {
        return dvk_common::unexpected(std::string("Odd number of digits"));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (digit(text[i]) < 0) {
            // A byte that begins a multi-byte character stands for the character.
            std::size_t length = 1;
            // Bytes of the form 10xxxxxx continue a UTF-8 character. In "1é2" the bad byte at
            // position 1 takes the next one along, so the message shows the whole "é". Positions
            // count bytes from 0.
            while (i + length < text.size() &&
                   (static_cast<unsigned char>(text[i + length]) & 0xC0U) == 0x80U) {
                ++length;
            }
            return dvk_common::unexpected("Invalid character '" +
                                          std::string(text.substr(i, length)) + "' at position " +
                                          std::to_string(i));
        }
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // The checks above guarantee an even length and valid digits, so i + 1 is in range and
        // neither value is -1. For "1a" this is 1 * 16 + 10 = 26.
        bytes.push_back(static_cast<std::uint8_t>(digit(text[i]) * 16 + digit(text[i + 1])));
    }
    return bytes;
}

std::string serialize_fingerprint(const std::vector<std::uint8_t>& bytes) {
    return dvk_certificate_manager::thumbprint_text(bytes);
}

// The values for the printed example file. They are not the fallback for keys left out:
// read_settings starts from the defaults of the single sections, so a change here does not alter
// how an existing file is read.
Settings Settings::default_value() {
    OpcUaSettings opcua = OpcUaSettings::default_value();
    // Set for the example alone; read_opcua_settings starts from the unchanged
    // OpcUaSettings::default_value().
    opcua.enable_unencrypted_endpoint = true;
    dvk_logger::Config logging;
    logging.file = dvk_logger::file::Config{dvk_tracing::LevelFilter::Info,
                                            std::string(kExampleLogDirectory), 10'000'000, 5};
    return Settings{std::move(opcua), std::move(logging),
                    MevraSettings{mevra_api::example_config()}, FileExportSettings{}};
}

// All three keys are optional, so an empty mapping is valid and gives the defaults. store_path and
// fingerprint are not checked against each other here.
Result<OpcUaCertificateSettings> read_certificate_settings(const Node& node) {
    DVK_TRY(require_mapping(node, "struct OpcUaCertificateSettings"));
    OpcUaCertificateSettings settings;
    DVK_TRY(dvk_yaml::read_fields(
        node, "struct OpcUaCertificateSettings",
        {dvk_yaml::optional_field("store_path", settings.store_path,
                                  dvk_yaml::or_none(read_store_path)),
         dvk_yaml::optional_field("fingerprint", settings.fingerprint,
                                  dvk_yaml::or_none(read_fingerprint)),
         dvk_yaml::optional_field("accept_all_client_certificates",
                                  settings.accept_all_client_certificates,
                                  dvk_yaml::kind_only(dvk_yaml::read_bool))}));
    return settings;
}

Result<OpcUaSettings> read_opcua_settings(const Node& node) {
    DVK_TRY(require_mapping(node, "struct OpcUaSettings"));
    // The fields below are read straight into this object, so a key that is left out keeps the
    // value set here. On an error the partly filled object is dropped.
    OpcUaSettings settings = OpcUaSettings::default_value();
    DVK_TRY(dvk_yaml::read_fields(
        node, "struct OpcUaSettings",
        {dvk_yaml::optional_field("port", settings.port, dvk_yaml::kind_only(dvk_yaml::read_u16)),
         dvk_yaml::optional_field("enable_unencrypted_endpoint",
                                  settings.enable_unencrypted_endpoint,
                                  dvk_yaml::kind_only(dvk_yaml::read_bool)),
         dvk_yaml::optional_field("dns_name", settings.dns_name,
                                  dvk_yaml::or_none(dvk_yaml::kind_only(dvk_yaml::read_string))),
         dvk_yaml::optional_field("certificate", settings.certificate, read_certificate_settings),
         dvk_yaml::optional_field("browse_name", settings.browse_name,
                                  dvk_yaml::kind_only(read_template<BrowseNameTemplate>)),
         dvk_yaml::optional_field("display_name", settings.display_name,
                                  dvk_yaml::kind_only(read_template<DisplayNameTemplate>)),
         dvk_yaml::optional_field("node_id", settings.node_id,
                                  dvk_yaml::kind_only(read_template<NodeIdTemplate>))}));
    return settings;
}

// The section mixes keys of this program with those of the Mevra API on one level. They are
// therefore read in stages: the first pass takes the program's own keys, the second takes the tags
// from what is left, and the remainder goes to the API's reader. A new key of this program belongs
// in the first pass, or the API's reader would get it.
Result<MevraSettings> read_mevra_settings(const Node& node) {
    DVK_TRY(require_mapping(node, "struct MevraSettings"));
    // These initial values are the defaults, in seconds for the two intervals.
    std::uint64_t update_interval = 30;
    bool disable_tag_inheritance = false;
    std::uint64_t tag_check_interval = 600;
    DVK_TRY_ASSIGN(const dvk_yaml::Remaining rest,
                   dvk_yaml::read_fields(
                       node, "struct MevraSettings",
                       {dvk_yaml::optional_field("update_interval", update_interval,
                                                 dvk_yaml::kind_only(read_interval)),
                        dvk_yaml::optional_field("disable_tag_inheritance", disable_tag_inheritance,
                                                 dvk_yaml::kind_only(dvk_yaml::read_bool)),
                        dvk_yaml::optional_field("tag_check_interval", tag_check_interval,
                                                 dvk_yaml::kind_only(read_interval))}));
    // read_api_section: the tags and the connection from the keys set aside.
    std::optional<std::vector<std::string>> tags;
    DVK_TRY_ASSIGN(
        const dvk_yaml::Remaining api_keys,
        dvk_yaml::read_fields(
            rest, {dvk_yaml::optional_field("tags", tags,
                                            dvk_yaml::or_none(dvk_yaml::kind_only(dvk_yaml::list_of(
                                                dvk_yaml::kind_only(dvk_yaml::read_string)))))}));
    auto api = mevra_api::read_api_config(api_keys);
    if (!api) {
        // The address reader names the value it refuses; this one never does.
        Error error = std::move(api).error();
        // The error's path is looked up in the whole section to find the refused value, which is
        // then taken out of the message. Without a match the error is passed on as it came.
        if (const Node* value = node.find(error.path()); value != nullptr) {
            error = dvk_yaml::without_value(std::move(error), *value);
        }
        return dvk_common::unexpected(std::move(error));
    }
    return MevraSettings{mevra_api::MevraApiConfig{std::move(tags), std::move(*api)},
                         update_interval, disable_tag_inheritance, tag_check_interval};
}

// The path is taken as text; whether it exists or can be written is not checked here.
Result<FileExportSettings> read_export_settings(const Node& node) {
    DVK_TRY(require_mapping(node, "struct FileExportSettings"));
    FileExportSettings settings;
    DVK_TRY(dvk_yaml::read_fields(
        node, "struct FileExportSettings",
        {dvk_yaml::optional_field("path", settings.path, dvk_yaml::kind_only(read_path)),
         dvk_yaml::optional_field("enable", settings.enable,
                                  dvk_yaml::kind_only(dvk_yaml::read_bool))}));
    return settings;
}

// `mevra` is the one section that must be present. The other three keep their defaults when their
// key is left out.
Result<Settings> read_settings(const Node& root) {
    DVK_TRY(require_mapping(root, "struct Settings"));
    OpcUaSettings opcua = OpcUaSettings::default_value();
    dvk_logger::Config logging;
    // Starts empty because there is no default for this section. It is filled when read_fields
    // succeeds, which is what the dereference at the end relies on.
    std::optional<MevraSettings> mevra;
    FileExportSettings file_export;
    DVK_TRY(dvk_yaml::read_fields(
        root, "struct Settings",
        {dvk_yaml::optional_field("opcua", opcua, read_opcua_settings),
         dvk_yaml::optional_field("logging", logging, dvk_logger::read_config),
         dvk_yaml::required_field("mevra", mevra,
                                  [](const Node& node) -> Result<std::optional<MevraSettings>> {
                                      // read_mevra_settings returns a plain value, while the field
                                      // is an optional; this wrapper joins the two.
                                      DVK_TRY_ASSIGN(MevraSettings value,
                                                     read_mevra_settings(node));
                                      return std::optional(std::move(value));
                                  }),
         dvk_yaml::optional_field("export", file_export, read_export_settings)}));
    return Settings{std::move(opcua), std::move(logging), std::move(*mevra),
                    std::move(file_export)};
}

// Fails when the logging section cannot be written or the export path is refused; no partial tree
// is returned then.
Result<Node> serialize_settings(const Settings& settings) {
    Node root = Node::mapping();

    const OpcUaSettings& opcua = settings.opcua;
    Node certificate = Node::mapping();
    // A store or fingerprint that is not set is written as null and the key kept, so the file
    // shows that the setting exists.
    certificate.append("store_path", opcua.certificate.store_path
                                         ? Node::string(to_string(*opcua.certificate.store_path))
                                         : Node::null());
    certificate.append("fingerprint",
                       opcua.certificate.fingerprint
                           ? Node::string(serialize_fingerprint(*opcua.certificate.fingerprint))
                           : Node::null());
    certificate.append("accept_all_client_certificates",
                       Node::boolean(opcua.certificate.accept_all_client_certificates));
    Node opcua_node = Node::mapping();
    opcua_node.append("port", Node::integer(opcua.port));
    opcua_node.append("enable_unencrypted_endpoint",
                      Node::boolean(opcua.enable_unencrypted_endpoint));
    opcua_node.append("dns_name", optional_text(opcua.dns_name));
    opcua_node.append("certificate", std::move(certificate));
    opcua_node.append("browse_name", Node::string(opcua.browse_name.text));
    opcua_node.append("display_name", Node::string(opcua.display_name.text));
    opcua_node.append("node_id", Node::string(opcua.node_id.text));
    root.append("opcua", std::move(opcua_node));

    DVK_TRY_ASSIGN(Node logging, dvk_logger::write_config(settings.logging));
    root.append("logging", std::move(logging));

    const MevraSettings& mevra = settings.mevra;
    Node mevra_node = Node::mapping();
    // Unlike the settings written as null, missing tags leave the key out. An empty list is
    // written as an empty sequence, so it stays different from no tags.
    if (mevra.app_server.tags) {
        Node tags = Node::sequence();
        for (const auto& tag : *mevra.app_server.tags) {
            tags.push_back(Node::string(tag));
        }
        mevra_node.append("tags", std::move(tags));
    }
    // Adds the API's keys directly to this mapping and not to one below it, because
    // read_mevra_settings expects them on the same level.
    mevra_api::write_api_config(mevra.app_server.api, mevra_node);
    mevra_node.append("update_interval", Node::integer(mevra.update_interval));
    mevra_node.append("disable_tag_inheritance", Node::boolean(mevra.disable_tag_inheritance));
    mevra_node.append("tag_check_interval", Node::integer(mevra.tag_check_interval));
    root.append("mevra", std::move(mevra_node));

    const std::string path = settings.export_.path.native();
    // The path is checked before it becomes a YAML text, and a refused one ends the whole writing.
    DVK_TRY(dvk_logger::check_path_text(path));
    Node export_node = Node::mapping();
    export_node.append("path", Node::string(path));
    export_node.append("enable", Node::boolean(settings.export_.enable));
    root.append("export", std::move(export_node));
    return root;
}

Result<std::string> settings_to_yaml(const Settings& settings) {
    DVK_TRY_ASSIGN(const Node node, serialize_settings(settings));
    return dvk_yaml::emit(node);
}

dvk_common::Result<void, dvk_common::Cause> print_config_file_example(std::ostream& out) {
    // The complete text is made before the first byte goes out, so a failure here leaves `out`
    // untouched.
    auto text = settings_to_yaml(Settings::default_value());
    if (!text) {
        return dvk_common::unexpected(dvk_common::Cause(std::move(text).error()));
    }
    out << *text << '\n';
    // A stream keeps what it could not write to itself; only the flush tells.
    out.flush();
    // Covers the writing and the flush together. A stream that had already failed before the call
    // is reported here as well.
    if (!out) {
        return dvk_common::unexpected(dvk_common::Cause(ExampleNotWritten{}));
    }
    return {};
}

std::string to_debug_string(const OpcUaCertificateSettings& settings) {
    return dvk_common::DebugStruct("OpcUaCertificateSettings")
        .field("store_path",
               dvk_common::debug_optional(settings.store_path,
                                          [](const dvk_certificate_manager::StoreLocation& path) {
                                              return debug_text(to_string(path));
                                          }))
        .field("fingerprint", dvk_common::debug_optional(
                                  settings.fingerprint,
                                  [](const std::vector<std::uint8_t>& bytes) {
                                      // The bytes are printed as decimal numbers, unlike the
                                      // hexadecimal text in the file: "1aF0" shows up as 26 and
                                      // 240.
                                      return dvk_common::debug_list(bytes, [](std::uint8_t byte) {
                                          return std::to_string(byte);
                                      });
                                  }))
        .field("accept_all_client_certificates",
               dvk_common::debug_bool(settings.accept_all_client_certificates))
        .finish();
}

// Templates are printed with their type name around the quoted text, so they can be told apart
// from plain text settings such as dns_name.
std::string to_debug_string(const OpcUaSettings& settings) {
    return dvk_common::DebugStruct("OpcUaSettings")
        .field("port", std::to_string(settings.port))
        .field("enable_unencrypted_endpoint",
               dvk_common::debug_bool(settings.enable_unencrypted_endpoint))
        .field("dns_name", dvk_common::debug_optional(settings.dns_name, debug_text))
        .field("certificate", to_debug_string(settings.certificate))
        .field("browse_name", debug_template("BrowseNameTemplate", settings.browse_name.text))
        .field("display_name", debug_template("DisplayNameTemplate", settings.display_name.text))
        .field("node_id", debug_template("NodeIdTemplate", settings.node_id.text))
        .finish();
}

// The connection part is printed by mevra_api's own function, so what it shows of the connection
// is decided there.
std::string to_debug_string(const MevraSettings& settings) {
    return dvk_common::DebugStruct("MevraSettings")
        .field("app_server", mevra_api::to_debug_string(settings.app_server))
        .field("update_interval", std::to_string(settings.update_interval))
        .field("disable_tag_inheritance", dvk_common::debug_bool(settings.disable_tag_inheritance))
        .field("tag_check_interval", std::to_string(settings.tag_check_interval))
        .finish();
}

std::string to_debug_string(const FileExportSettings& settings) {
    return dvk_common::DebugStruct("FileExportSettings")
        .field("path", debug_text(settings.path.native()))
        .field("enable", dvk_common::debug_bool(settings.enable))
        .finish();
}

// Puts the sections together from their own debug functions, so a new field in a section has to be
// added there. The member export_ appears as "export", the key used in the file.
std::string to_debug_string(const Settings& settings) {
    return dvk_common::DebugStruct("Settings")
        .field("opcua", to_debug_string(settings.opcua))
        .field("logging", dvk_logger::to_debug_string(settings.logging))
        .field("mevra", to_debug_string(settings.mevra))
        .field("export", to_debug_string(settings.export_))
        .finish();
}

}  // namespace mevra_opcua_server
