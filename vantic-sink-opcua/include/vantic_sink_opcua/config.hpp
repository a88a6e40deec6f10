#pragma once

// The configuration of one OPC UA sink (component type "opcua_sink"), read
// from the YAML text of its job request. The keys of its ServerConfig stand
// at the top level of the same mapping as the sink's own keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dvk_yaml/error.hpp"
#include "opcua_binding/node_id.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_sink_opcua/server_config.hpp"

namespace vantic_sink_opcua {

// The fields whose names begin with `prefix` go into a sub-folder.
struct SubFolderConfig {
    std::string prefix;
    // Kept exactly as written; derived from the prefix when absent.
    std::optional<std::string> browse_name;
    std::optional<std::string> display_name;

    friend bool operator==(const SubFolderConfig&, const SubFolderConfig&) = default;
};

// The type of the elements of a published array.
enum class SupportedDataType : std::uint8_t { String, NodeId };

// A text field whose name begins with `prefix` is published as an array.
struct ArrayFieldConfig {
    std::string prefix;
    // Splits the field's text into elements.
    std::string separator = "|";
    // Every "${}" in it is replaced by the element.
    std::string format = "${}";
    SupportedDataType data_type = SupportedDataType::String;

    friend bool operator==(const ArrayFieldConfig&, const ArrayFieldConfig&) = default;
};

// Where the alarm condition's message comes from: a fixed text (written
// "!const text") or the value of a field (written "!ref component/field").
struct MessageSource {
    std::variant<std::string, vantic_core_job::ComponentFieldRef> value;

    [[nodiscard]] static MessageSource constant(std::string text);
    [[nodiscard]] static MessageSource ref(vantic_core_job::ComponentFieldRef field);

    // The fixed text, or null for a reference.
    [[nodiscard]] const std::string* const_text() const noexcept;
    // The referenced field, or null for a fixed text.
    [[nodiscard]] const vantic_core_job::ComponentFieldRef* field_ref() const noexcept;

    friend bool operator==(const MessageSource&, const MessageSource&) = default;
};

struct AlarmConfig {
    // The field whose text value drives the condition.
    vantic_core_job::ComponentFieldRef observe;
    // The value of the observed field at which the alarm is active.
    std::string condition;
    // The value at which the alarm counts as acknowledged.
    std::string acknowledged_condition;
    std::uint16_t severity = 0;
    MessageSource message;

    friend bool operator==(const AlarmConfig&, const AlarmConfig&) = default;
};

// All of a sink's configuration but its server's settings and its alarm:
// what a sink keeps for its whole life, since the pool holds the server's
// settings once per server and the alarm serves only until its condition
// exists.
struct KeptConfig {
    // Requested node id of the sink's main object node.
    opcua_binding::NodeId node;
    std::optional<SubFolderConfig> subfolder;
    // Must exist in the server already.
    opcua_binding::NodeId parent_node;
    // Held in identifier form (to_node_identifier).
    std::string browse_name;
    std::string display_name;
    std::optional<std::string> description;
    std::vector<ArrayFieldConfig> array_fields;

    friend bool operator==(const KeptConfig&, const KeptConfig&) = default;
};

struct Config : KeptConfig {
    std::optional<AlarmConfig> alarm;
    ServerConfig server;

    friend bool operator==(const Config&, const Config&) = default;
};

// The Objects folder (namespace 0, numeric identifier 85).
[[nodiscard]] opcua_binding::NodeId default_parent_node();

// Reads the one YAML document of `text`. Own keys are read as they are met
// (the first fault in document order ends the read); missing keys, the server
// keys and unknown keys are judged after the whole mapping, in this order.
// The error carries the reader's message, the key path and the position.
[[nodiscard]] dvk_yaml::Result<Config> parse_opcua_sink_config(std::string_view text);

// One block mapping with every key (port only when it is not 4840), texts
// quoted where YAML would read them as something else, so that the text
// reads back as an equal Config.
[[nodiscard]] dvk_yaml::Result<std::string> serialize_opcua_sink_config(const Config& config);

}  // namespace vantic_sink_opcua
