/*
 * Flattens an OPC UA node tree into export records in two passes over the same tree. The first
 * pass counts the sensors, which fixes the storage for their channel lists; the second describes
 * each node as a lightweight view and fills one channel list per sensor. The finished views then
 * go to the overload that builds the records.
 */
#include "mevra_opcua_server/tree_export.hpp"

#include <cstddef>
#include <string_view>

namespace mevra_opcua_server {

namespace {

ExportChannel export_channel(const Channel& channel) {
    if (const std::int32_t* number = channel.id.as_number()) {
        return ExportChannel{channel.name, *number};
    }
    // A channel id is a number or a string, so a null from as_number() means as_string() has the
    // value.
    return ExportChannel{channel.name, *channel.id.as_string()};
}

}  // namespace

mevra_api::ObjectKind export_kind(MevraNodeKind::Tag kind) noexcept {
    using mevra_api::ObjectKind;
    switch (kind) {
        case MevraNodeKind::Tag::Probe:
            return ObjectKind::Probe;
        case MevraNodeKind::Tag::Root:
            return ObjectKind::Root;
        case MevraNodeKind::Tag::Sensor:
            return ObjectKind::Sensor;
        case MevraNodeKind::Tag::Device:
            return ObjectKind::Device;
        case MevraNodeKind::Tag::Group:
            return ObjectKind::Group;
        case MevraNodeKind::Tag::Channel:
            return ObjectKind::Channel;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers can
    // warn when a new tag is left out.
    return ObjectKind::Root;
}

std::vector<ExportInformation> collect_export_information(const OpcUaNode& root) {
    // The views refer into the tree and into `channels`; both stay unchanged
    // until the records are built. The channel lists are reserved up front so
    // that no view's span is moved away under it.
    std::size_t sensors = 0;
    for_each_node(root, [&](const OpcUaNode& node) {
        // Must test the same condition as the second pass: each node counted here gets one
        // emplace_back into the reserved space there.
        sensors += node.kind.tag() == MevraNodeKind::Tag::Sensor ? 1 : 0;
    });
    std::vector<std::vector<ExportChannel>> channels;
    channels.reserve(sensors);
    std::vector<ExportNode> views;
    for_each_node(root, [&](const OpcUaNode& node) {
        ExportNode view{
            .display_name = node.display_name.text,
            .parent_display_name = node.parent_name,
            .kind = export_kind(node.kind.tag()),
            .node_id = &node.node_id.id,
            .parent_node_id = &node.parent_id.id,
            .sensor_kind = std::nullopt,
            .channels = {},
        };
        if (node.kind.tag() == MevraNodeKind::Tag::Sensor) {
            const SensorKind& sensor = node.kind.sensor_kind();
            auto& own = channels.emplace_back();
            own.reserve(sensor.channels.size());
            for (const Channel& channel : sensor.channels) {
                own.push_back(export_channel(channel));
            }
            // Other nodes keep nullopt here, which tells them apart from a sensor without
            // channels.
            view.sensor_kind = std::string_view(sensor.kind);
            // Taken only after the last push_back, because a span does not follow a list that
            // grows later.
            view.channels = own;
        }
        views.push_back(view);
    });
    return collect_export_information(views);
}

}  // namespace mevra_opcua_server
