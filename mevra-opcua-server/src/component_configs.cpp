/*
 * Turns typed settings into the YAML text that configures single components, one function per kind
 * of component. Except for the sink configuration, which goes straight to its own serializer, a
 * function fills a fresh mapping node key by key and hands it to the emitter. Keys are appended in
 * the order written here, and the shared API settings are written into the same mapping as the
 * component's own keys. The functions keep no state, so they can be called in any order, and a
 * failure to emit comes back in the result.
 */
#include "mevra_opcua_server/component_configs.hpp"

#include "dvk_yaml/emit.hpp"
#include "dvk_yaml/node.hpp"
#include "mevra_api/config_yaml.hpp"

namespace mevra_opcua_server {

namespace {

// Keeps the type of the id in the YAML: an id held as the number 2001 becomes an integer node, one
// held as text stays a string node. An id that is not a number must hold a string, because the
// second return dereferences it unchecked.
dvk_yaml::Node id_value(const MevraId& id) {
    if (const std::int32_t* number = id.as_number()) {
        return dvk_yaml::Node::integer(*number);
    }
    return dvk_yaml::Node::string(*id.as_string());
}

// A constant ("!const value") or a field reference ("!ref component/field").
dvk_yaml::Node tagged(dvk_yaml::Node value, std::string tag) {
    value.set_tag(std::move(tag));
    return value;
}

// Refers to an output field of another component: the reference is written as text, and the tag is
// what tells it apart from a plain string of the same content.
dvk_yaml::Node field_ref(const vantic_core_job::ComponentId& component, std::string field) {
    return tagged(dvk_yaml::Node::string(
                      vantic_core_job::ComponentFieldRef{component, std::move(field)}.to_text()),
                  "!ref");
}

}  // namespace

dvk_yaml::Result<std::string> api_config_yaml(const mevra_api::ApiConfig& api) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mevra_api::write_api_config(api, mapping);
    return dvk_yaml::emit(mapping);
}

dvk_yaml::Result<std::string> sink_config_yaml(const vantic_sink_opcua::Config& config) {
    return vantic_sink_opcua::serialize_opcua_sink_config(config);
}

dvk_yaml::Result<std::string> object_source_config_yaml(const mevra_api::ApiConfig& api,
                                                        std::string_view id_key,
                                                        const MevraId& id) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mevra_api::write_api_config(api, mapping);
    // The caller names the key, so one function serves object sources whose id goes by different
    // names. It lands beside the API keys, not in a mapping of its own.
    mapping.append(std::string(id_key), id_value(id));
    return dvk_yaml::emit(mapping);
}

// The source connects to a server on this same host, so only the port varies and the address is
// fixed to loopback. No API settings are written here.
dvk_yaml::Result<std::string> alarm_source_config_yaml(std::uint16_t port, const MevraId& sensor_id,
                                                       const opcua_binding::NodeId& node) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mapping.append("address", dvk_yaml::Node::string(std::string(kLoopbackHost)));
    mapping.append("port", dvk_yaml::Node::integer(port));
    mapping.append("sensor_id", id_value(sensor_id));
    mapping.append("condition_source",
                   dvk_yaml::Node::string("NodeId(" + opcua_binding::to_string(node) + ")"));
    return dvk_yaml::emit(mapping);
}

// Mixes two kinds of input: the sensor id is a constant fixed when the configuration is built,
// while message, do_ack and acknowledged_at are references to the alarm component's comment,
// acknowledge and time fields. The component id passed as alarm must therefore be the one under
// which that source runs.
dvk_yaml::Result<std::string> ack_sink_config_yaml(const MevraId& sensor_id,
                                                   const vantic_core_job::ComponentId& alarm,
                                                   const mevra_api::ApiConfig& api,
                                                   std::chrono::milliseconds in_flight) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mapping.append("sensor_id", tagged(id_value(sensor_id), "!const"));
    mapping.append("message", field_ref(alarm, "comment"));
    mapping.append("do_ack", field_ref(alarm, "acknowledge"));
    mapping.append("acknowledged_at", field_ref(alarm, "time"));
    // A plain integer in milliseconds, without the constant tag: a duration of 2 s is written as
    // 2000.
    mapping.append("in_flight_ms", dvk_yaml::Node::integer(in_flight.count()));
    mevra_api::write_api_config(api, mapping);
    return dvk_yaml::emit(mapping);
}

dvk_yaml::Result<std::string> tag_status_summary_config_yaml(
    const vantic_source_mevra::TagStatusSummarySourceType& config) {
    dvk_yaml::Node mapping = dvk_yaml::Node::mapping();
    mevra_api::write_api_config(config.api, mapping);
    // Without tags this stays an empty sequence, so the key is still present.
    dvk_yaml::Node tags = dvk_yaml::Node::sequence();
    for (const std::string& tag : config.tags) {
        tags.push_back(dvk_yaml::Node::string(tag));
    }
    mapping.append("tags", std::move(tags));
    mapping.append("separator", dvk_yaml::Node::string(config.separator));
    return dvk_yaml::emit(mapping);
}

}  // namespace mevra_opcua_server
