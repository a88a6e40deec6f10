/*
 * Builds a tree of monitored objects from API overviews, with children keyed by id under their
 * parent. add_tagged_object and add_tagged_sensors turn an overview into a node carrying one tag,
 * drop the root from its path and let insert_along_path walk down, creating missing ancestors.
 * add_child then places the node or merges it into one already there, so an object found under
 * several tags at the same place becomes one node with several tags. Id parsing decides which
 * texts count as the same node.
 */
#include "mevra_opcua_server/monitoring_tree.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"

namespace mevra_opcua_server {

// String ids sort before numbers. Strings compare bytewise and numbers by value, so "b" comes
// before 2, and 2 before 10.
std::strong_ordering operator<=>(const MevraId& a, const MevraId& b) {
    const std::string* text_a = a.as_string();
    const std::string* text_b = b.as_string();
    if (text_a != nullptr && text_b != nullptr) {
        // std::string compares as unsigned bytes (char_traits<char>::compare).
        const int order = text_a->compare(*text_b);
        return order < 0
                   ? std::strong_ordering::less
                   : (order > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
    }
    if (text_a != nullptr) {
        return std::strong_ordering::less;
    }
    if (text_b != nullptr) {
        return std::strong_ordering::greater;
    }
    return *a.as_number() <=> *b.as_number();
}

// Text that is a whole decimal number in the int32 range, with at most one sign, becomes a number;
// other text, the empty one included, stays a string unchanged. So "007", "+7" and "7" give the
// same id, while "7a" and "--7" stay text.
MevraId mevra_id_from_text(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') {
        return MevraId::string(std::string(text));
    }
    // Read the magnitude as 64 bits, so that -2147483648 fits before the sign.
    std::uint64_t magnitude = 0;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) {
        return MevraId::string(std::string(text));
    }
    // The bound lets 2147483648 through for either sign: negated it is the smallest int32,
    // otherwise the maximum check below turns it into text. It also keeps the cast to int64 in
    // range.
    constexpr std::uint64_t kLargestMagnitude = std::uint64_t{1} << 31U;  // of -2147483648
    if (magnitude > kLargestMagnitude) {
        return MevraId::string(std::string(text));
    }
    const std::int64_t value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value > std::numeric_limits<std::int32_t>::max()) {
        return MevraId::string(std::string(text));
    }
    return MevraId::number(static_cast<std::int32_t>(value));
}

// A number loses its original spelling: an id read from "+7" comes back as "7".
std::string to_string(const MevraId& id) {
    if (const std::int32_t* number = id.as_number()) {
        return std::to_string(*number);
    }
    return *id.as_string();
}

std::string to_debug_string(const MevraId& id) {
    if (const std::int32_t* number = id.as_number()) {
        return dvk_common::debug_tuple("Number", std::to_string(*number));
    }
    return dvk_common::debug_tuple("String", dvk_common::debug_quoted(*id.as_string()));
}

namespace {
// Indexed by the tag's numeric value, so the order must match the enumerators of
// MevraNodeKind::Tag.
constexpr std::array<std::string_view, 6> kKindNames = {"Probe",  "Root",  "Sensor",
                                                        "Device", "Group", "Channel"};
}

std::string_view kind_name(MevraNodeKind::Tag tag) noexcept {
    // at() throws for a tag beyond the table, which ends the program because the function is
    // noexcept.
    return kKindNames.at(static_cast<std::size_t>(tag));
}

MevraNodeKind MevraNodeKind::from_object_kind(mevra_api::ObjectKind kind) {
    using mevra_api::ObjectKind;
    switch (kind) {
        case ObjectKind::Root:
            return MevraNodeKind(Tag::Root);
        case ObjectKind::Probe:
            return MevraNodeKind(Tag::Probe);
        case ObjectKind::Device:
            return MevraNodeKind(Tag::Device);
        case ObjectKind::Group:
            return MevraNodeKind(Tag::Group);
        case ObjectKind::Sensor:
            // The object kind alone carries no sensor type or channels, so the details stay empty;
            // from_sensor is the way to fill them.
            return sensor({});
        case ObjectKind::Channel:
            return MevraNodeKind(Tag::Channel);
    }
    return MevraNodeKind(Tag::Root);
}

std::string to_debug_string(const MevraNodeKind& kind) {
    return std::string(kind_name(kind.tag()));
}

SensorKind sensor_kind_from_overview(const mevra_api::SensorOverview& sensor) {
    SensorKind kind{sensor.kind_name, {}};
    kind.channels.reserve(sensor.channels.size());
    for (const mevra_api::ChannelValue& channel : sensor.channels) {
        kind.channels.push_back(Channel{MevraId::number(channel.number), channel.name});
    }
    return kind;
}

MevraNode MevraNode::root() {
    return MevraNode{
        MevraId::string("root"), MevraNodeKind(MevraNodeKind::Tag::Root), "Root", {}, {}};
}

// An ancestor created on the way has no tags; it gains some only when it is later added itself.
MevraNode MevraNode::from_path_element(const mevra_api::ReferencedObject& element) {
    return MevraNode{mevra_id_from_text(element.id),
                     MevraNodeKind::from_object_kind(element.type),
                     element.name,
                     {},
                     {}};
}

MevraNode MevraNode::from_object(const mevra_api::ObjectOverview& object, std::string tag) {
    return MevraNode{mevra_id_from_text(object.id),
                     MevraNodeKind::from_object_kind(object.reference.type),
                     object.name,
                     {std::move(tag)},
                     {}};
}

MevraNode MevraNode::from_sensor(const mevra_api::SensorOverview& sensor, std::string tag) {
    return MevraNode{mevra_id_from_text(sensor.id),
                     MevraNodeKind::sensor(sensor_kind_from_overview(sensor)),
                     sensor.name,
                     {std::move(tag)},
                     {}};
}

// The path leads from just below parent to the node's direct parent and may be empty. With the
// path [A, B], A is found or created under parent, B under A, and the node is added under B.
void MevraNode::insert_along_path(MevraNode& parent, MevraNode node,
                                  std::span<const mevra_api::ReferencedObject> path) {
    MevraNode* level = &parent;
    for (const mevra_api::ReferencedObject& element : path) {
        MevraId id = mevra_id_from_text(element.id);
        auto found = level->children.find(id);
        if (found == level->children.end()) {
            found = level->children.emplace(std::move(id), from_path_element(element)).first;
        }
        level = &found->second;
    }
    add_child(*level, std::move(node));
}

// On a duplicate id the existing node keeps its name and kind. Tags are appended without a check
// for repeats, so ["x"] and ["y"] give ["x", "y"]. A grandchild whose id is already present is
// replaced whole, not merged.
void MevraNode::add_child(MevraNode& parent, MevraNode node) {
    auto found = parent.children.find(node.id);
    if (found == parent.children.end()) {
        // The key needs its own copy, since the node itself is moved into the map in the same
        // call.
        MevraId id = node.id;
        parent.children.emplace(std::move(id), std::move(node));
        return;
    }
    MevraNode& existing = found->second;
    existing.tags.insert(existing.tags.end(), std::make_move_iterator(node.tags.begin()),
                         std::make_move_iterator(node.tags.end()));
    for (auto& [id, child] : node.children) {
        existing.children.insert_or_assign(id, std::move(child));
    }
}

std::string to_debug_string(const MevraNode& node) {
    return dvk_common::DebugStruct("MevraNode")
        .field("id", to_debug_string(node.id))
        .field("kind", to_debug_string(node.kind))
        .field("name", dvk_common::debug_quoted(node.name))
        .field("tags",
               dvk_common::debug_list(
                   node.tags, [](const std::string& tag) { return dvk_common::debug_quoted(tag); }))
        .field("children", dvk_common::debug_map(
                               node.children, [](const MevraId& id) { return to_debug_string(id); },
                               [](const MevraNode& child) { return to_debug_string(child); }))
        .finish();
}

namespace {
// The API's paths begin with its own root, which the tree's root stands for.
std::span<const mevra_api::ReferencedObject> below_root(
    const std::vector<mevra_api::ReferencedObject>& path) {
    std::span<const mevra_api::ReferencedObject> elements(path);
    // subspan(1) is undefined on an empty span, hence the check. A path holding only the root
    // becomes empty too, which puts the node directly under the tree's root.
    return elements.empty() ? elements : elements.subspan(1);
}
}  // namespace

void add_tagged_object(MevraNode& root, const mevra_api::ObjectOverview& object,
                       const std::string& tag) {
    MevraNode::insert_along_path(root, MevraNode::from_object(object, tag),
                                 below_root(object.path));
}

std::size_t add_tagged_sensors(MevraNode& root, std::vector<mevra_api::SensorOverview> sensors,
                               const std::string& tag) {
    for (mevra_api::SensorOverview& sensor : sensors) {
        MevraNode node = MevraNode::from_sensor(sensor, tag);
        // The list is consumed: the node takes the texts over.
        node.name = std::move(sensor.name);
        MevraNode::insert_along_path(root, std::move(node), below_root(sensor.path));
    }
    // Moving the names out leaves the vector's length unchanged, so this is the number of sensors
    // given.
    return sensors.size();
}

}  // namespace mevra_opcua_server
