#pragma once

// The tree of the monitored objects that carry a configured tag, with every
// ancestor named in their paths, so that an object always hangs below its real
// parents. Built from nothing on every tag check and owned by its builder.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mevra_api/records.hpp"
#include "mevra_api/status.hpp"

namespace mevra_opcua_server {

// An object's id within its parent: a number when the whole id text is a
// signed 32-bit decimal number (an optional single sign, then digits), the
// text itself otherwise. Every text sorts before every number; texts compare
// byte by byte, numbers by value.
class MevraId {
  public:
    using String = std::string;
    using Number = std::int32_t;

    [[nodiscard]] static MevraId string(std::string text) { return MevraId(std::move(text)); }
    [[nodiscard]] static MevraId number(std::int32_t value) { return MevraId(value); }

    [[nodiscard]] bool is_number() const noexcept { return value_.index() == 1; }
    // Null for a text.
    [[nodiscard]] const std::int32_t* as_number() const noexcept {
        return std::get_if<Number>(&value_);
    }
    // Null for a number.
    [[nodiscard]] const std::string* as_string() const noexcept {
        return std::get_if<String>(&value_);
    }

    friend bool operator==(const MevraId&, const MevraId&) = default;
    friend std::strong_ordering operator<=>(const MevraId& a, const MevraId& b);

  private:
    explicit MevraId(std::variant<String, Number> value) : value_(std::move(value)) {}
    std::variant<String, Number> value_;
};

[[nodiscard]] MevraId mevra_id_from_text(std::string_view text);
// The decimal number, or the text itself.
[[nodiscard]] std::string to_string(const MevraId& id);
// String("a") or Number(42).
[[nodiscard]] std::string to_debug_string(const MevraId& id);

struct Channel {
    MevraId id = MevraId::number(0);  // always the channel number
    std::string name;

    friend bool operator==(const Channel&, const Channel&) = default;
};

struct SensorKind {
    // The kind name the API reports; empty for a sensor not made from a sensor record.
    std::string kind;
    // Carried along for the file export only.
    std::vector<Channel> channels;

    [[nodiscard]] bool empty() const noexcept { return kind.empty() && channels.empty(); }
    friend bool operator==(const SensorKind&, const SensorKind&) = default;
};

// The kind of a node; a sensor carries its SensorKind.
class MevraNodeKind {
  public:
    enum class Tag : std::uint8_t { Probe, Root, Sensor, Device, Group, Channel };

    MevraNodeKind() = default;
    explicit MevraNodeKind(Tag tag) : tag_(tag) {}
    [[nodiscard]] static MevraNodeKind sensor(SensorKind kind) {
        MevraNodeKind result(Tag::Sensor);
        result.sensor_ = std::move(kind);
        return result;
    }
    // The same names, one to one; a sensor gets an empty SensorKind.
    [[nodiscard]] static MevraNodeKind from_object_kind(mevra_api::ObjectKind kind);

    [[nodiscard]] Tag tag() const noexcept { return tag_; }
    // Empty for the other kinds.
    [[nodiscard]] const SensorKind& sensor_kind() const noexcept { return sensor_; }

    friend bool operator==(const MevraNodeKind&, const MevraNodeKind&) = default;

  private:
    Tag tag_ = Tag::Root;
    SensorKind sensor_;
};

// The variant name: "Probe", "Root", "Sensor", "Device", "Group", "Channel".
[[nodiscard]] std::string_view kind_name(MevraNodeKind::Tag tag) noexcept;
[[nodiscard]] std::string to_debug_string(const MevraNodeKind& kind);

struct MevraNode {
    MevraId id = MevraId::string("root");
    MevraNodeKind kind;
    std::string name;
    // The configured tags under which this object itself was read, in the
    // order of reading; empty for a node that only stands for an ancestor.
    std::vector<std::string> tags;
    std::map<MevraId, MevraNode> children;

    // Name "Root", id "root", kind Root, no tags.
    [[nodiscard]] static MevraNode root();
    [[nodiscard]] static MevraNode from_path_element(const mevra_api::ReferencedObject& element);
    [[nodiscard]] static MevraNode from_object(const mevra_api::ObjectOverview& object,
                                               std::string tag);
    [[nodiscard]] static MevraNode from_sensor(const mevra_api::SensorOverview& sensor,
                                               std::string tag);

    // Places `node` below the nodes that `path` names, creating those that do
    // not exist yet; an existing path node is used unchanged.
    static void insert_along_path(MevraNode& parent, MevraNode node,
                                  std::span<const mevra_api::ReferencedObject> path);
    // Adds `node` to the children, or merges it into the child with its id:
    // its tags are appended, its children replace those of the same id.
    static void add_child(MevraNode& parent, MevraNode node);

    [[nodiscard]] bool tagged() const noexcept { return !tags.empty(); }

    friend bool operator==(const MevraNode&, const MevraNode&) = default;
};

[[nodiscard]] SensorKind sensor_kind_from_overview(const mevra_api::SensorOverview& sensor);

// MevraNode { id: .., kind: .., name: "..", tags: [..], children: {..} }.
[[nodiscard]] std::string to_debug_string(const MevraNode& node);

// The object below the root, along its path without the path's first element
// (the API's root).
void add_tagged_object(MevraNode& root, const mevra_api::ObjectOverview& object,
                       const std::string& tag);
// Each sensor in order, as add_tagged_object does; returns the number added.
std::size_t add_tagged_sensors(MevraNode& root, std::vector<mevra_api::SensorOverview> sensors,
                               const std::string& tag);

}  // namespace mevra_opcua_server
