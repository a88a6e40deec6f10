#include "dvk_logger/config_yaml.hpp"

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"
#include "dvk_logger/byte_size.hpp"
#include "dvk_logger/filter.hpp"
#include "dvk_yaml/kind_only.hpp"
#include "dvk_yaml/read.hpp"

namespace dvk_logger {
namespace {

using dvk_yaml::Error;
using dvk_yaml::Node;
template <class T>
using Result = dvk_yaml::Result<T>;

constexpr std::string_view kLevelMessage =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";
constexpr std::string_view kByteSizeExpectation =
    "a string such as \"123\", \"123KiB\", \"50.84 MB\", or a positive integer smaller than "
    "18446744073709551616";

// A record value must be a mapping; an empty value (null) is a wrong type, not
// an empty record.
Result<void> require_mapping(const Node& node, std::string_view expected) {
    if (!node.is_mapping()) {
        return dvk_common::unexpected(Error::invalid_type(node, expected));
    }
    return {};
}

// A record as a mapping, or as a sequence of its fields in declaration order
// (`keys`), which is read as the mapping of those keys.
Result<Node> record_node(const Node& node, std::initializer_list<std::string_view> keys) {
    constexpr std::string_view kExpected = "struct Config";
    if (!node.is_sequence()) {
        DVK_TRY(require_mapping(node, kExpected));
        return node;
    }
    if (node.items().size() > keys.size()) {
        return dvk_common::unexpected(
            Error::invalid_length(node.items().size(),
                                  "struct Config with " + std::to_string(keys.size()) + " elements")
                .at(node));
    }
    Node mapping = Node::mapping();
    mapping.set_mark(node.mark());
    auto key = keys.begin();
    for (const Node& item : node.items()) {
        mapping.append(std::string(*key++), item);
    }
    return mapping;
}

Result<dvk_tracing::LevelFilter> read_level(const Node& node) {
    DVK_TRY_ASSIGN(const std::string text, dvk_yaml::read_string(node));
    auto level = parse_level_filter(text);
    if (!level) {
        return dvk_common::unexpected(Error::custom(std::move(level).error()).at(node));
    }
    return *level;
}

Result<std::uint64_t> read_max_size(const Node& node) {
    if (node.is_scalar() && node.type() == dvk_yaml::ScalarType::String) {
        auto bytes = parse_byte_size(node.text(), BitLetter::CaseSensitive);
        if (!bytes) {
            return dvk_common::unexpected(Error::custom(std::move(bytes).error()).at(node));
        }
        return *bytes;
    }
    auto count = dvk_yaml::read_int<std::uint64_t>(node);
    if (!count) {
        return dvk_common::unexpected(Error::invalid_type(node, kByteSizeExpectation));
    }
    return *count;
}

Result<std::uint64_t> read_files_kept(const Node& node) {
    auto count = dvk_yaml::read_resolved_int<std::uint64_t>(node);
    if (count && *count == 0) {
        return dvk_common::unexpected(Error::invalid_value(node, "a non-zero u64"));
    }
    if (!count && count.error().kind() == Error::Kind::InvalidValue) {
        return dvk_common::unexpected(Error::invalid_value(node, "a non-zero u64"));
    }
    return count;
}

Result<std::string> read_global_filter(const Node& node) {
    DVK_TRY_ASSIGN(std::string text, dvk_yaml::read_string(node));
    if (auto ok = check_filter_directives(text); !ok) {
        return dvk_common::unexpected(Error::custom(std::move(ok).error()).at(node));
    }
    return text;
}

Result<console::Config> read_console(const Node& node) {
    DVK_TRY_ASSIGN(const Node record, record_node(node, {"level", "without_time"}));
    console::Config config;
    DVK_TRY(dvk_yaml::read_fields(
        record, "struct Config",
        {dvk_yaml::optional_field("level", config.level, dvk_yaml::kind_only(read_level)),
         dvk_yaml::optional_field("without_time", config.without_time,
                                  dvk_yaml::kind_only(dvk_yaml::read_bool))}));
    return config;
}

// Any scalar as written, so that a folder named 2024 stays one, but not null:
// the path is required, and "null" is no folder anyone meant.
Result<std::string> read_directory(const Node& node) {
    if (node.is_null()) {
        return dvk_common::unexpected(Error::invalid_type(node, "a string"));
    }
    return dvk_yaml::read_text(node);
}

Result<std::optional<file::Config>> read_file(const Node& node) {
    if (dvk_yaml::is_none(node)) {
        return std::nullopt;
    }
    DVK_TRY_ASSIGN(const Node record,
                   record_node(node, {"level", "directory", "max_size", "max_files_kept"}));
    file::Config config;
    DVK_TRY(dvk_yaml::read_fields(
        record, "struct Config",
        {dvk_yaml::optional_field("level", config.level, dvk_yaml::kind_only(read_level)),
         dvk_yaml::required_field("directory", config.directory,
                                  dvk_yaml::kind_only(read_directory)),
         dvk_yaml::optional_field("max_size", config.max_size, dvk_yaml::kind_only(read_max_size)),
         dvk_yaml::optional_field("max_files_kept", config.max_files_kept,
                                  dvk_yaml::kind_only(read_files_kept))}));
    return std::optional(std::move(config));
}

Result<otel::Config> read_otel(const Node& node) {
    DVK_TRY_ASSIGN(const Node record, record_node(node, {"enabled"}));
    otel::Config config;
    DVK_TRY(dvk_yaml::read_fields(
        record, "struct Config",
        {dvk_yaml::required_field("enabled", config.enabled,
                                  dvk_yaml::kind_only(dvk_yaml::read_bool))}));
    return config;
}

Node level_node(dvk_tracing::LevelFilter level) {
    return Node::string(std::string(dvk_tracing::to_string(level)));
}

}  // namespace

dvk_common::Result<dvk_tracing::LevelFilter, std::string> parse_level_filter(
    std::string_view text) {
    if (text.empty()) {
        return dvk_tracing::LevelFilter::Error;
    }
    if (auto level = parse_level(text)) {
        return *level;
    }
    return dvk_common::unexpected(std::string(kLevelMessage));
}

dvk_common::Result<void, std::string> check_filter_directives(std::string_view text) {
    auto filter = parse_filter(text);
    if (!filter) {
        return dvk_common::unexpected(to_string(filter.error()));
    }
    return {};
}

dvk_yaml::Result<void> check_path_text(std::string_view path) {
    if (dvk_common::find_utf8_defect(path)) {
        return dvk_common::unexpected(Error::custom("path contains invalid UTF-8 characters"));
    }
    return {};
}

dvk_yaml::Result<Config> read_config(const Node& node) {
    DVK_TRY_ASSIGN(const Node record,
                   record_node(node, {"console", "global_filter", "file", "otel"}));
    Config config;
    DVK_TRY(dvk_yaml::read_fields(
        record, "struct Config",
        {dvk_yaml::optional_field("console", config.console, read_console),
         dvk_yaml::optional_field("global_filter", config.global_filter,
                                  dvk_yaml::or_none(dvk_yaml::kind_only(read_global_filter))),
         dvk_yaml::optional_field("file", config.file, read_file),
         dvk_yaml::optional_field("otel", config.otel, read_otel)}));
    return config;
}

dvk_yaml::Result<Config> read_nested_logging(const Node& root) {
    DVK_TRY(require_mapping(root, "struct NestedLogging"));
    Config config;
    DVK_TRY(dvk_yaml::read_fields(root, "struct NestedLogging",
                                  {dvk_yaml::optional_field("logging", config, read_config)}));
    return config;
}

dvk_yaml::Result<Node> write_config(const Config& config) {
    Node root = Node::mapping();
    Node console = Node::mapping();
    console.append("level", level_node(config.console.level));
    console.append("without_time", Node::boolean(config.console.without_time));
    root.append("console", std::move(console));
    if (config.global_filter) {
        root.append("global_filter", Node::string(*config.global_filter));
    }
    if (config.file) {
        DVK_TRY(check_path_text(config.file->directory));
        Node file = Node::mapping();
        file.append("level", level_node(config.file->level));
        file.append("directory", Node::string(config.file->directory));
        file.append("max_size", Node::string(format_byte_size(config.file->max_size)));
        file.append("max_files_kept", Node::integer(config.file->max_files_kept));
        root.append("file", std::move(file));
    }
    Node otel = Node::mapping();
    otel.append("enabled", Node::boolean(config.otel.enabled));
    root.append("otel", std::move(otel));
    return root;
}

std::string to_debug_string(const console::Config& config) {
    return dvk_common::DebugStruct("Config")
        .field("level", dvk_tracing::to_string(config.level))
        .field("without_time", dvk_common::debug_bool(config.without_time))
        .finish();
}

std::string to_debug_string(const file::Config& config) {
    return dvk_common::DebugStruct("Config")
        .field("level", dvk_tracing::to_string(config.level))
        .field("directory", dvk_common::debug_quoted(config.directory))
        .field("max_size", std::to_string(config.max_size))
        .field("max_files_kept", std::to_string(config.max_files_kept))
        .finish();
}

std::string to_debug_string(const otel::Config& config) {
    return dvk_common::DebugStruct("Config")
        .field("enabled", dvk_common::debug_bool(config.enabled))
        .finish();
}

std::string to_debug_string(const Config& config) {
    return dvk_common::DebugStruct("Config")
        .field("console", to_debug_string(config.console))
        .field("global_filter",
               dvk_common::debug_optional(
                   config.global_filter,
                   [](const std::string& text) { return dvk_common::debug_quoted(text); }))
        .field("file",
               dvk_common::debug_optional(
                   config.file, [](const file::Config& file) { return to_debug_string(file); }))
        .field("otel", to_debug_string(config.otel))
        .finish();
}

}  // namespace dvk_logger
