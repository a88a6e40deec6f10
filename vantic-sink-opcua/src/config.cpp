/*
 * Translates the sink's settings between YAML text and the Config struct, in both directions. On
 * parsing, the small readers for the alarm, the subfolder, the array fields and the browse name
 * are handed to read_fields, which fills local variables through references. Keys that the sink
 * does not know go on to ServerConfig, and a key that is left over after that makes the parse
 * fail. On writing, the matching writers append to one mapping, which is then emitted as text; an
 * absent optional part is written as null, so each key that the parser reads for the sink itself
 * appears in the output.
 */
#include "vantic_sink_opcua/config.hpp"

#include <array>
#include <utility>

#include "dvk_common/try.hpp"
#include "dvk_yaml/emit.hpp"
#include "dvk_yaml/enum.hpp"
#include "dvk_yaml/parse.hpp"
#include "dvk_yaml/read.hpp"
#include "opcua_binding/node_id_yaml.hpp"
#include "vantic_core_job/field_ref_yaml.hpp"
#include "vantic_sink_opcua/node_identifier.hpp"

namespace vantic_sink_opcua {
namespace {

using vantic_core_job::ComponentFieldRef;

constexpr std::uint32_t kObjectsFolder = 85;

// The position of an entry matters: the index of the tag that was found is cast to
// SupportedDataType, so the order here must agree with the enumerators.
constexpr std::array<dvk_yaml::TaggedVariant, 2> kDataTypes = {
    {{"String", false}, {"NodeId", false}}};
// Indexed by the enumerator's numeric value when writing, so it must keep the order of kDataTypes.
// With both in step, "NodeId" is read as index 1 and written back from index 1.
constexpr std::array<std::string_view, 2> kDataTypeNames = {"String", "NodeId"};
using vantic_core_job::read_field_ref;

dvk_yaml::Result<SupportedDataType> read_data_type(const dvk_yaml::Node& node) {
    // The index is cast to the enum without a further check, so "NodeId" at index 1 gives the
    // right type as long as that enumerator has the value 1.
    return dvk_yaml::read_tagged_variant(node, kDataTypes).transform([](std::size_t index) {
        return static_cast<SupportedDataType>(index);
    });
}

dvk_yaml::Result<MessageSource> read_message(const dvk_yaml::Node& node) {
    return vantic_core_job::read_const_or_ref<MessageSource>(node, dvk_yaml::read_text);
}

dvk_yaml::Result<SubFolderConfig> read_subfolder(const dvk_yaml::Node& node) {
    SubFolderConfig subfolder;
    // DVK_TRY returns the error at once, so a half-filled subfolder does not reach the caller. The
    // two names are std::optional members, hence the or_none wrapper around the text reader.
    DVK_TRY(dvk_yaml::read_fields(
        node, "struct SubFolderConfig",
        {
            dvk_yaml::required_field("prefix", subfolder.prefix, dvk_yaml::read_text),
            dvk_yaml::optional_field("browse_name", subfolder.browse_name,
                                     dvk_yaml::or_none(dvk_yaml::read_text)),
            dvk_yaml::optional_field("display_name", subfolder.display_name,
                                     dvk_yaml::or_none(dvk_yaml::read_text)),
        }));
    return subfolder;
}

dvk_yaml::Result<ArrayFieldConfig> read_array_field(const dvk_yaml::Node& node) {
    ArrayFieldConfig field;
    // The three optional keys are read straight into the struct's members, so a key that is
    // missing leaves the value that a fresh ArrayFieldConfig starts with.
    DVK_TRY(dvk_yaml::read_fields(
        node, "struct ArrayFieldConfig",
        {
            dvk_yaml::required_field("prefix", field.prefix, dvk_yaml::read_text),
            dvk_yaml::optional_field("separator", field.separator, dvk_yaml::read_text),
            dvk_yaml::optional_field("format", field.format, dvk_yaml::read_text),
            dvk_yaml::optional_field("data_type", field.data_type, read_data_type),
        }));
    return field;
}

dvk_yaml::Result<AlarmConfig> read_alarm(const dvk_yaml::Node& node) {
    // The parts are collected in locals first and AlarmConfig is built in one go at the end. The
    // observed field and the message start as empty optionals because there is no sensible value
    // for them before reading.
    std::optional<ComponentFieldRef> observe;
    std::string condition;
    std::string acknowledged_condition;
    std::uint16_t severity = 0;
    std::optional<MessageSource> message;
    DVK_TRY(dvk_yaml::read_fields(
        node, "struct AlarmConfig",
        {
            dvk_yaml::required_field("observe", observe, read_field_ref),
            dvk_yaml::required_field("condition", condition, dvk_yaml::read_text),
            dvk_yaml::required_field("acknowledged_condition", acknowledged_condition,
                                     dvk_yaml::read_text),
            dvk_yaml::required_field("severity", severity, dvk_yaml::read_u16),
            dvk_yaml::required_field("message", message, read_message),
        }));
    // Both optionals can be dereferenced here because their fields are required: if one were
    // missing, DVK_TRY would already have returned.
    return AlarmConfig{std::move(*observe), std::move(condition), std::move(acknowledged_condition),
                       severity, std::move(*message)};
}

// The conversion happens while parsing, so Config holds the converted name. Serializing such a
// config writes that form and not the text that was typed.
dvk_yaml::Result<std::string> read_browse_name(const dvk_yaml::Node& node) {
    return dvk_yaml::read_text(node).transform(
        [](const std::string& text) { return to_node_identifier(text); });
}

// An empty optional becomes an explicit null, while an empty string stays a string, so the two
// remain distinct in the output.
dvk_yaml::Node optional_text(const std::optional<std::string>& text) {
    return text ? dvk_yaml::Node::string(*text) : dvk_yaml::Node::null();
}

dvk_yaml::Node write_alarm(const AlarmConfig& alarm) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mapping.append("observe", dvk_yaml::Node::string(alarm.observe.to_text()));
    mapping.append("condition", dvk_yaml::Node::string(alarm.condition));
    mapping.append("acknowledged_condition", dvk_yaml::Node::string(alarm.acknowledged_condition));
    mapping.append("severity", dvk_yaml::Node::integer(alarm.severity));
    dvk_yaml::Node message;
    // The variant holds either a text or a field reference, so when const_text() gives null,
    // field_ref() does not. The else branch relies on this when it dereferences without a check.
    if (const std::string* text = alarm.message.const_text()) {
        message = dvk_yaml::Node::string(*text);
        // Both forms are written as a string, so the tag is what tells a fixed message from a
        // field reference when the text is read again.
        message.set_tag("!const");
    } else {
        message = dvk_yaml::Node::string(alarm.message.field_ref()->to_text());
        message.set_tag("!ref");
    }
    mapping.append("message", std::move(message));
    return mapping;
}

dvk_yaml::Node write_subfolder(const SubFolderConfig& subfolder) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mapping.append("prefix", dvk_yaml::Node::string(subfolder.prefix));
    mapping.append("browse_name", optional_text(subfolder.browse_name));
    mapping.append("display_name", optional_text(subfolder.display_name));
    return mapping;
}

dvk_yaml::Node write_array_field(const ArrayFieldConfig& field) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mapping.append("prefix", dvk_yaml::Node::string(field.prefix));
    mapping.append("separator", dvk_yaml::Node::string(field.separator));
    mapping.append("format", dvk_yaml::Node::string(field.format));
    // at() throws std::out_of_range for a value beyond the table, so a new enumerator needs its
    // name in kDataTypeNames before it can be written.
    mapping.append("data_type", dvk_yaml::Node::scalar(std::string(
                                    kDataTypeNames.at(static_cast<std::size_t>(field.data_type)))));
    return mapping;
}

}  // namespace

MessageSource MessageSource::constant(std::string text) {
    // Index 0 is the fixed text and index 1 the field reference; const_text() and field_ref() test
    // for the same numbers, so all four places must change together.
    return {std::variant<std::string, ComponentFieldRef>(std::in_place_index<0>, std::move(text))};
}

MessageSource MessageSource::ref(ComponentFieldRef field) {
    return {std::variant<std::string, ComponentFieldRef>(std::in_place_index<1>, std::move(field))};
}

const std::string* MessageSource::const_text() const noexcept {
    // Points into this object, so the result must not outlive it or a change of its value. Null
    // means that a field reference is held.
    return std::get_if<0>(&value);
}

const ComponentFieldRef* MessageSource::field_ref() const noexcept {
    return std::get_if<1>(&value);
}

opcua_binding::NodeId default_parent_node() {
    return opcua_binding::ns0_node_id(kObjectsFolder);
}

dvk_yaml::Result<Config> parse_opcua_sink_config(std::string_view text) {
    DVK_TRY_ASSIGN(const dvk_yaml::Node root, dvk_yaml::parse(text));
    std::optional<opcua_binding::NodeId> node;
    Config config;
    // Must be set before the fields are read: parent_node is optional, so a key in the text
    // overwrites this value and without one it stays.
    config.parent_node = default_parent_node();
    // The server's keys sit at the same level as the sink's own, so unknown keys are no error yet.
    // read_fields hands them back for ServerConfig to look through.
    DVK_TRY_ASSIGN(
        const dvk_yaml::Remaining rest,
        dvk_yaml::read_fields(
            root, "struct Config",
            {
                dvk_yaml::required_field("node", node, opcua_binding::read_node_id),
                dvk_yaml::optional_field("alarm", config.alarm, dvk_yaml::or_none(read_alarm)),
                dvk_yaml::optional_field("subfolder", config.subfolder,
                                         dvk_yaml::or_none(read_subfolder)),
                dvk_yaml::optional_field("parent_node", config.parent_node,
                                         opcua_binding::read_node_id),
                dvk_yaml::required_field("browse_name", config.browse_name, read_browse_name),
                dvk_yaml::required_field("display_name", config.display_name, dvk_yaml::read_text),
                dvk_yaml::optional_field("description", config.description,
                                         dvk_yaml::or_none(dvk_yaml::read_text)),
                dvk_yaml::optional_field("array_fields", config.array_fields,
                                         dvk_yaml::list_of(read_array_field)),
            },
            dvk_yaml::refuse_local_tags));
    // The field is required, so the optional has a value once read_fields has succeeded.
    config.node = std::move(*node);
    std::optional<dvk_yaml::Remaining> left;
    DVK_TRY_ASSIGN(config.server, ServerConfig::deserialize(rest, &left));
    // What the server keys left over belongs nowhere.
    if (left && !left->empty()) {
        // The first leftover key is the one reported, together with its place in the text. With
        // two unknown keys, the second shows up after the first has been removed.
        const dvk_yaml::Node& key = left->entries().front()->key;
        return dvk_common::unexpected(dvk_yaml::Error::unknown_field(key.text()).at(key));
    }
    return config;
}

dvk_yaml::Result<std::string> serialize_opcua_sink_config(const Config& config) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    // Writes into the same mapping and not into a nested one, which mirrors the parser, where the
    // server's keys are what the sink's own fields leave over.
    config.server.serialize(mapping);
    mapping.append("node", opcua_binding::write_node_id(config.node));
    mapping.append("alarm", config.alarm ? write_alarm(*config.alarm) : dvk_yaml::Node::null());
    mapping.append("subfolder",
                   config.subfolder ? write_subfolder(*config.subfolder) : dvk_yaml::Node::null());
    mapping.append("parent_node", opcua_binding::write_node_id(config.parent_node));
    mapping.append("browse_name", dvk_yaml::Node::string(config.browse_name));
    mapping.append("display_name", dvk_yaml::Node::string(config.display_name));
    mapping.append("description", optional_text(config.description));
    // Written as a sequence also when there are no array fields, so the key is present in any
    // case.
    dvk_yaml::Node array_fields = dvk_yaml::Node::sequence();
    for (const ArrayFieldConfig& field : config.array_fields) {
        array_fields.push_back(write_array_field(field));
    }
    mapping.append("array_fields", std::move(array_fields));
    return dvk_yaml::emit(mapping);
}

}  // namespace vantic_sink_opcua
