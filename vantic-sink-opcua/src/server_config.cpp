/*
 * Reads the server part of a sink's YAML configuration into a ServerConfig, writes it back, and
 * renders the same values as debug text. Reading starts in ServerConfig::deserialize, which hands
 * nested nodes to one reader per record; an error from a nested reader travels up and ends the
 * read. Optional values are set to their defaults before the fields are read, so an absent key
 * leaves the default standing. Policies and modes travel by name through two tables that reading,
 * writing and debug output share, indexed by the enumerator's number. Fingerprints are bytes in
 * memory and hexadecimal digits in text.
 */
#include "vantic_sink_opcua/server_config.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"
#include "dvk_yaml/enum.hpp"

namespace vantic_sink_opcua {
namespace {

using opcua_binding::SecurityMode;
using opcua_binding::SecurityPolicy;

// The names of the enumerations' values, in the order of their members.
constexpr std::array<std::string_view, 5> kPolicyNames = {"None", "Basic128Rsa15", "Basic256",
                                                          "Basic256Sha256", "Aes128Sha256RsaOaep"};
// As with the policies, the position in this table is the enumerator's number, so a new mode needs
// its name at the matching place. A swapped pair would still compile, and would read and write the
// wrong mode.
constexpr std::array<std::string_view, 3> kModeNames = {"None", "Sign", "SignAndEncrypt"};

// The forms of the records inside the server keys, which arrive untyped:
// a mapping (integer keys naming fields by position) or a sequence.
constexpr dvk_yaml::RecordForm record_form(std::string_view expected) {
    // Since records of this form may come without field names, the order of the field list in each
    // reader that uses it is part of the accepted input: a sequence for read_application gives the
    // uri first and the name second. Reordering such a list changes what existing configurations
    // mean.
    return {.expected = expected,
            .sequence = true,
            .index_keys = true,
            .deny_unknown = false,
            .empty_as_mapping = false};
}

// Builds a reader that looks a node's name up in the table and casts the index found to the
// enumerator. With kModeNames, "Sign" is found at index 1 and becomes SecurityMode(1), so the
// enumeration has to count from 0 without gaps, in the order of the table.
template <class Enum, std::size_t N>
auto enum_reader(const std::array<std::string_view, N>& names) {
    // The lambda holds the table by reference, so the table must outlive the reader. Both callers
    // pass tables of namespace scope, which live as long as the program.
    return [&names](const dvk_yaml::Node& node) -> dvk_yaml::Result<Enum> {
        return dvk_yaml::read_unit_variant(node, names).transform([](std::size_t index) {
            return static_cast<Enum>(index);
        });
    };
}

// Gives the value of one hexadecimal digit in either case, so '7' is 7 and both 'b' and 'B' are
// 11. Any other character gives -1, which read_fingerprint has to test before it combines two
// digits.
int hex_digit(char c) {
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
}

// Decodes two characters per byte, the high half first: "1aF0" gives 1 * 16 + 10 = 26 and 15 * 16
// + 0 = 240. Separators such as colons or spaces are refused, and an empty text gives an empty
// vector. Upper-case digits are accepted, but fingerprint_text writes them back in lower case.
dvk_yaml::Result<std::vector<std::uint8_t>> read_fingerprint(const dvk_yaml::Node& node) {
    DVK_TRY_ASSIGN(const std::string text, dvk_yaml::read_string(node));
    constexpr std::string_view expected = "hexadecimal digits, two per byte";
    // The loop below reads pairs, so an odd length is refused first; this is what keeps text[i +
    // 1] within the text.
    if (text.size() % 2 != 0) {
        return dvk_common::unexpected(dvk_yaml::Error::invalid_value(node, expected));
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        // A single bad digit refuses the whole text, with the same expectation as an odd length,
        // so no partly decoded fingerprint gets out.
        if (high < 0 || low < 0) {
            return dvk_common::unexpected(dvk_yaml::Error::invalid_value(node, expected));
        }
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// Leaves the syntax of the location to the certificate manager and wraps its complaint in a YAML
// error tied to this node, so that the message can point at the place in the configuration.
dvk_yaml::Result<dvk_certificate_manager::StoreLocation> read_store_location(
    const dvk_yaml::Node& node) {
    DVK_TRY_ASSIGN(const std::string text, dvk_yaml::read_string(node));
    auto location = dvk_certificate_manager::parse_store_location(text);
    if (!location) {
        return dvk_common::unexpected(
            dvk_yaml::Error::custom(to_string(location.error())).at(node));
    }
    return std::move(*location);
}

// Stricter than the records read with record_form: the fields must be named, and an unknown key is
// an error. That strictness lets read_certificate use this reader as its test of whether a value
// is a store record at all.
dvk_yaml::Result<LoadFromStore> read_load_from_store(const dvk_yaml::Node& node) {
    // Optional only so that it can start without a value; the required field fills it or the read
    // fails.
    std::optional<dvk_certificate_manager::StoreLocation> path;
    std::vector<std::uint8_t> fingerprint;
    // Stays false unless the configuration says otherwise, so accepting all client certificates
    // has to be asked for by name.
    bool accept_all = false;
    DVK_TRY(dvk_yaml::read_record(
        node,
        {.expected = "struct LoadFromStore",
         .sequence = false,
         .index_keys = false,
         .deny_unknown = true,
         .empty_as_mapping = false},
        {
            dvk_yaml::required_field("path", path, read_store_location),
            dvk_yaml::required_field("fingerprint", fingerprint, read_fingerprint),
            dvk_yaml::optional_field("accept_all_client_certificates", accept_all,
                                     dvk_yaml::read_bool),
        }));
    // Reached only when the record was read without error, so path holds a value here.
    return LoadFromStore{std::move(*path), std::move(fingerprint), accept_all};
}

// Recognised by its shape: null, or a store record. A value of neither shape
// fails with the fixed text of an untagged enumeration, and the reason why
// the store record was refused follows as its cause.
dvk_yaml::Result<CertificateConfig> read_certificate(const dvk_yaml::Node& node) {
    // Null has to be tested before the record is tried, because read_load_from_store takes a
    // mapping with named fields and would refuse it. It is also the form write_certificate uses
    // for the self-signed choice.
    if (node.is_null()) {
        return CertificateConfig(CreateInMemorySelfSignedCertificate{});
    }
    auto store = read_load_from_store(node);
    if (!store) {
        return dvk_common::unexpected(
            dvk_yaml::Error::no_matching_variant("CertificateConfig", std::move(store).error())
                .at(node));
    }
    return CertificateConfig(std::move(*store));
}

dvk_yaml::Result<SecurityConfig> read_security(const dvk_yaml::Node& node) {
    // Each list that is given replaces its default as a whole: a configuration with modes: [Sign]
    // and no policies gets that one mode and the two default policies.
    SecurityConfig security = SecurityConfig::make_default();
    DVK_TRY(dvk_yaml::read_record(
        node, record_form("struct SecurityConfig"),
        {
            dvk_yaml::optional_field("certificate", security.certificate, read_certificate),
            dvk_yaml::optional_field("policies", security.policies,
                                     [](const dvk_yaml::Node& value) {
                                         return dvk_yaml::read_resolved_list(
                                             value, enum_reader<SecurityPolicy>(kPolicyNames));
                                     }),
            dvk_yaml::optional_field("modes", security.modes,
                                     [](const dvk_yaml::Node& value) {
                                         return dvk_yaml::read_resolved_list(
                                             value, enum_reader<SecurityMode>(kModeNames));
                                     }),
            dvk_yaml::optional_field("dns_name", security.dns_name,
                                     dvk_yaml::or_none(dvk_yaml::read_string)),
        }));
    return security;
}

// None of these fields has a default, so a single missing one fails the whole server
// configuration. All are read as strings, the version and the build number included.
dvk_yaml::Result<BuildInfo> read_build_info(const dvk_yaml::Node& node) {
    BuildInfo info;
    DVK_TRY(dvk_yaml::read_record(
        node, record_form("struct BuildInfo"),
        {
            dvk_yaml::required_field("product_uri", info.product_uri, dvk_yaml::read_string),
            dvk_yaml::required_field("manufacturer_name", info.manufacturer_name,
                                     dvk_yaml::read_string),
            dvk_yaml::required_field("product_name", info.product_name, dvk_yaml::read_string),
            dvk_yaml::required_field("software_version", info.software_version,
                                     dvk_yaml::read_string),
            dvk_yaml::required_field("build_number", info.build_number, dvk_yaml::read_string),
        }));
    return info;
}

dvk_yaml::Result<ApplicationConfig> read_application(const dvk_yaml::Node& node) {
    ApplicationConfig application;
    DVK_TRY(dvk_yaml::read_record(
        node, record_form("struct ApplicationConfig"),
        {
            dvk_yaml::required_field("uri", application.uri, dvk_yaml::read_string),
            dvk_yaml::required_field("name", application.name, dvk_yaml::read_string),
        }));
    return application;
}

// The inverse of enum_reader: the enumerator's number picks the name, and the order of the list is
// kept. A value beyond the end of the table makes at() throw std::out_of_range instead of reading
// past it.
template <class Enum, std::size_t N>
dvk_yaml::Node name_list(const std::vector<Enum>& values,
                         const std::array<std::string_view, N>& names) {
    dvk_yaml::Node list = dvk_yaml::Node::sequence();
    for (Enum value : values) {
        list.push_back(
            dvk_yaml::Node::string(std::string(names.at(static_cast<std::size_t>(value)))));
    }
    return list;
}

// Writes the shapes that read_certificate recognises: null for the self-signed choice, otherwise a
// mapping with the three keys of the store record. The key names must stay equal to those in
// read_load_from_store, since that reader refuses unknown ones.
dvk_yaml::Node write_certificate(const CertificateConfig& certificate) {
    const auto* store = std::get_if<LoadFromStore>(&certificate);
    if (store == nullptr) {
        return dvk_yaml::Node::null();
    }
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mapping.append("path", dvk_yaml::Node::string(to_string(store->path)));
    mapping.append("fingerprint", dvk_yaml::Node::string(fingerprint_text(store->fingerprint)));
    mapping.append("accept_all_client_certificates",
                   dvk_yaml::Node::boolean(store->accept_all_client_certificates));
    return mapping;
}

dvk_yaml::Node write_build_info(const BuildInfo& info) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mapping.append("product_uri", dvk_yaml::Node::string(info.product_uri));
    mapping.append("manufacturer_name", dvk_yaml::Node::string(info.manufacturer_name));
    mapping.append("product_name", dvk_yaml::Node::string(info.product_name));
    mapping.append("software_version", dvk_yaml::Node::string(info.software_version));
    mapping.append("build_number", dvk_yaml::Node::string(info.build_number));
    return mapping;
}

// Uses the same tables as name_list, so a policy is called the same in the log as in the
// configuration.
template <class Enum, std::size_t N>
std::string debug_names(const std::vector<Enum>& values,
                        const std::array<std::string_view, N>& names) {
    return dvk_common::debug_list(values, [&names](Enum value) {
        return std::string(names.at(static_cast<std::size_t>(value)));
    });
}

}  // namespace

// The values are given by position: certificate, policies, modes, DNS name. Neither None nor the
// older Basic policies are among the defaults, so a configuration has to list them to get them.
// Both deserialize and read_security start from this value.
SecurityConfig SecurityConfig::make_default() {
    return {CreateInMemorySelfSignedCertificate{},
            {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128Sha256RsaOaep},
            {SecurityMode::Sign, SecurityMode::SignAndEncrypt},
            std::nullopt};
}

// Takes its own keys out of entries and hands the rest back through left, so that a caller can go
// on reading other settings from the same mapping. A null left drops the rest. On an error left is
// not touched, as it is assigned only after the fields were read.
dvk_yaml::Result<ServerConfig> ServerConfig::deserialize(const dvk_yaml::Remaining& entries,
                                                         std::optional<dvk_yaml::Remaining>* left) {
    std::uint16_t port = kDefaultPort;
    // Used as it stands when the whole security key is absent; when the key is present,
    // read_security starts again from the same defaults.
    SecurityConfig security = SecurityConfig::make_default();
    std::optional<BuildInfo> build_info;
    std::optional<ApplicationConfig> application_info;
    DVK_TRY_ASSIGN(
        dvk_yaml::Remaining untaken,
        dvk_yaml::read_fields(
            entries,
            {
                dvk_yaml::optional_field("port", port, dvk_yaml::read_resolved_int<std::uint16_t>),
                dvk_yaml::optional_field("security", security, read_security),
                dvk_yaml::required_field("build_info", build_info, read_build_info),
                dvk_yaml::required_field("application_info", application_info, read_application),
            }));
    if (left != nullptr) {
        *left = std::move(untaken);
    }
    // Both optionals were filled by required fields, and a failed read has returned before this
    // line, so they can be dereferenced.
    return ServerConfig{port, std::move(security), std::move(*build_info),
                        std::move(*application_info)};
}

// Appends to the caller's mapping instead of making a new one, so the server's keys end up beside
// whatever it already holds.
void ServerConfig::serialize(dvk_yaml::Node& mapping) const {
    // The default port is left out, and deserialize puts it back when the key is absent. Changing
    // kDefaultPort therefore changes the meaning of configurations written earlier without a port.
    if (port != kDefaultPort) {
        mapping.append("port", dvk_yaml::Node::integer(port));
    }
    // Unlike the port, the security settings are written out in full even when they equal the
    // defaults, so later changes to make_default do not alter a stored configuration.
    dvk_yaml::Node security_node = dvk_yaml::Node::mapping();
    security_node.append("certificate", write_certificate(security.certificate));
    security_node.append("policies", name_list(security.policies, kPolicyNames));
    security_node.append("modes", name_list(security.modes, kModeNames));
    security_node.append("dns_name", security.dns_name ? dvk_yaml::Node::string(*security.dns_name)
                                                       : dvk_yaml::Node::null());
    mapping.append("security", std::move(security_node));
    mapping.append("build_info", write_build_info(build_info));
    dvk_yaml::Node application = dvk_yaml::Node::mapping();
    application.append("uri", dvk_yaml::Node::string(application_info.uri));
    application.append("name", dvk_yaml::Node::string(application_info.name));
    mapping.append("application_info", std::move(application));
}

// Writes two lower-case digits per byte, with a leading zero where needed: 0x1A becomes "1a" and 5
// becomes "05". The fixed width is what lets read_fingerprint split the text into pairs again.
std::string fingerprint_text(const std::vector<std::uint8_t>& fingerprint) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string text;
    text.reserve(fingerprint.size() * 2);
    for (std::uint8_t byte : fingerprint) {
        text += digits[byte >> 4U];
        text += digits[byte & 0x0FU];
    }
    return text;
}

// A choice without fields is rendered as its bare name, one with fields as a struct. The
// fingerprint appears as hexadecimal text, as in the configuration, so the two can be compared
// directly.
std::string to_debug_string(const CertificateConfig& certificate) {
    const auto* store = std::get_if<LoadFromStore>(&certificate);
    if (store == nullptr) {
        return "CreateInMemorySelfSignedCertificate";
    }
    return dvk_common::DebugStruct("LoadFromStore")
        .field("path", dvk_common::debug_quoted(to_string(store->path)))
        .field("fingerprint", dvk_common::debug_quoted(fingerprint_text(store->fingerprint)))
        .field("accept_all_client_certificates",
               dvk_common::debug_bool(store->accept_all_client_certificates))
        .finish();
}

std::string to_debug_string(const SecurityConfig& security) {
    return dvk_common::DebugStruct("SecurityConfig")
        .field("certificate", to_debug_string(security.certificate))
        .field("policies", debug_names(security.policies, kPolicyNames))
        .field("modes", debug_names(security.modes, kModeNames))
        .field("dns_name", dvk_common::debug_optional(security.dns_name, dvk_common::debug_quoted))
        .finish();
}

std::string to_debug_string(const BuildInfo& info) {
    return dvk_common::DebugStruct("BuildInfo")
        .field("product_uri", dvk_common::debug_quoted(info.product_uri))
        .field("manufacturer_name", dvk_common::debug_quoted(info.manufacturer_name))
        .field("product_name", dvk_common::debug_quoted(info.product_name))
        .field("software_version", dvk_common::debug_quoted(info.software_version))
        .field("build_number", dvk_common::debug_quoted(info.build_number))
        .finish();
}

std::string to_debug_string(const ApplicationConfig& application) {
    return dvk_common::DebugStruct("ApplicationConfig")
        .field("uri", dvk_common::debug_quoted(application.uri))
        .field("name", dvk_common::debug_quoted(application.name))
        .finish();
}

// Builds the text from the overloads above; the nested texts go in unquoted because they are
// already rendered. The server pool logs it when it starts a server.
std::string to_debug_string(const ServerConfig& config) {
    return dvk_common::DebugStruct("ServerConfig")
        .field("port", std::to_string(config.port))
        .field("security", to_debug_string(config.security))
        .field("build_info", to_debug_string(config.build_info))
        .field("application_info", to_debug_string(config.application_info))
        .finish();
}

}  // namespace vantic_sink_opcua
