#pragma once

// The sink component type "opcua_sink": an actor that publishes its job's
// data on the OPC UA server of its port. Data descriptions become an object
// node, an optional subfolder, the alarm condition and one variable node per
// field; data points become value writes and condition updates. On stop
// every value keeps its last value with the status UncertainLastUsableValue
// and the server goes back to the pool; no node is deleted.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/variant.hpp"
#include "vantic_core_job/component.hpp"
#include "vantic_core_job/ids.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_core_job/registry.hpp"
#include "vantic_sink_opcua/config.hpp"
#include "vantic_sink_opcua/managed_condition.hpp"
#include "vantic_sink_opcua/retry.hpp"
#include "vantic_sink_opcua/server_pool.hpp"

namespace vantic_sink_opcua {

inline constexpr std::string_view kSinkComponentType = "opcua_sink";
// The log target of the sink's events.
inline constexpr std::string_view kSinkTarget = "vantic_sink_opcua";

// One variable node the sink writes. A sink keeps one for each field for
// as long as it lives, so the record is small: the source and the array
// configuration are places in the sink's lists, and the last value written
// lives only in the node, where the marks of a failed reading or of the stop
// read it back.
struct FieldNode {
    // The place of the field's source in `OpcUaSink::field_sources`.
    std::uint32_t source = 0;
    vantic_core_job::FieldId field_id;
    opcua_binding::NodeId node_id;
    // The place in the configuration's `array_fields` of a field published
    // as an array.
    std::optional<std::uint32_t> array_field;
};

// The fields of one sink whose fault has been told: values for a field
// without a node, or a field refused the node of another. A system that
// does not change would bring the fault with every data point or
// description; it is told once, until the field gets its node.
class ToldFields {
  public:
    // True only the first time it is asked about a field: its fault is to be told.
    [[nodiscard]] bool first_time(const vantic_core_job::FqComponentId& source,
                                  vantic_core_job::FieldId field);
    // The field has its node: its fault is over.
    void forget(const vantic_core_job::FqComponentId& source, vantic_core_job::FieldId field);

  private:
    std::vector<std::pair<vantic_core_job::FqComponentId, vantic_core_job::FieldId>> told_;
};

// The state of one sink actor.
class OpcUaSink {
  public:
    static constexpr std::string_view actor_name = "OpcUaSink";
    static constexpr std::string_view module_path = "vantic_sink_opcua";
    using Messages =
        dvk_actors::Messages<vantic_core_job::DataPointMsg, vantic_core_job::DataDescriptionMsg>;
    using Context = dvk_actors::ActorContext<OpcUaSink>;

    OpcUaSink(vantic_core_job::FqComponentId id_in, Config config_in, SharedServer server_in,
              ServerPoolHandle pool_in, Clock clock_in = steady_clock());

    // Both write under the server's lock and never wait: handled in place.
    vantic_core_job::DataPointMsg::Result handle(const vantic_core_job::DataPointMsg& msg,
                                                 Context& ctx);
    vantic_core_job::DataDescriptionMsg::Result handle(
        const vantic_core_job::DataDescriptionMsg& msg, Context& ctx);
    // Marks the values uncertain, then gives the server back.
    dvk_runtime::Task<void> on_stop(Context& ctx);

    vantic_core_job::FqComponentId id;
    KeptConfig config;
    // The configuration's alarm until its condition exists (one per sink).
    // On the heap, so that the room it takes is given back then.
    std::unique_ptr<const AlarmConfig> alarm;
    // The sources of the registered fields, each once.
    std::vector<vantic_core_job::FqComponentId> field_sources;
    std::vector<FieldNode> field_nodes;
    std::optional<ManagedCondition> managed_condition;
    ToldFields unknown_fields;
    ToldFields refused_fields;
    // A condition that cannot be made is told once, not with every
    // description; an attempt that meets a description without the alarm's
    // fields ends the episode.
    FaultNotice condition_failure;
    // A condition that cannot be updated is told once, not with every data point.
    FaultNotice condition_check_failure;
    // The last description, while its nodes could not all be made: a source
    // describes again only when its fields change, so it is tried again
    // before data points, on a back-off, until it succeeds. Its failure is
    // told once, until a description's nodes are all made.
    std::shared_ptr<const vantic_core_job::DataPointDescription> unfinished_description;
    RetryBackoff description_retry;
    FaultNotice description_failure;
    Clock clock;
    SharedServer server;
    ServerPoolHandle pool;
    std::uint16_t server_port;
};

// The place of a source in `field_sources`, when a field of it is registered.
[[nodiscard]] std::optional<std::uint32_t> field_source_place(
    const OpcUaSink& sink, const vantic_core_job::FqComponentId& source);

// The registered node of a source's field, or null.
[[nodiscard]] const FieldNode* find_field_node(const OpcUaSink& sink,
                                               const vantic_core_job::FqComponentId& source,
                                               vantic_core_job::FieldId field);

// The array configuration of a field published as an array, or null.
[[nodiscard]] const ArrayFieldConfig* array_config(const OpcUaSink& sink, const FieldNode& node);

// Nodes from a description (the main node, subfolder, condition, fields not
// registered yet). Logs the first failure of an episode at ERROR, as a failed
// message, and returns every failure.
[[nodiscard]] dvk_common::Result<void, dvk_common::Cause> handle_data_description_msg(
    OpcUaSink& sink, const vantic_core_job::DataPointDescription& description);
// The same without a log event, for a description tried again.
[[nodiscard]] dvk_common::Result<void, dvk_common::Cause> add_description_nodes(
    OpcUaSink& sink, const vantic_core_job::DataPointDescription& description);

// What the sink's handlers do with a description: a description whose nodes
// could not all be made is kept and tried again on the back-off; the same
// description again waits for its turn, another one is tried at once.
void on_receive_description(
    OpcUaSink& sink, std::shared_ptr<const vantic_core_job::DataPointDescription> description);
// ... and with a data point: the kept description first, when its turn has come.
void on_receive_data_point(OpcUaSink& sink, const vantic_core_job::DataPoint& data_point);

// The condition update, then every registered field's value; never fails,
// every fault of a field is logged and affects only that field. The values
// of a source whose reading failed keep their last value with
// UncertainLastUsableValue until it reads again.
void handle_data_point_msg(OpcUaSink& sink, const vantic_core_job::DataPoint& data_point);

// Every registered value keeps its last value with UncertainLastUsableValue;
// the table is empty afterwards. One hold of the server's lock for all.
void mark_nodes_uncertain(OpcUaSink& sink);

class OpcUaSinkFactory final : public vantic_core_job::ComponentFactory<vantic_core_job::Consumer> {
  public:
    explicit OpcUaSinkFactory(ServerPoolHandle pool_in, Clock clock_in = steady_clock())
        : pool(std::move(pool_in)), clock(std::move(clock_in)) {}

    [[nodiscard]] std::string debug_string() const override;
    [[nodiscard]] std::string_view component_type() const override { return kSinkComponentType; }
    // Reads the configuration, asks the pool for the server, checks that the
    // parent node exists and starts the sink actor. A failed parent check
    // gives the server back, so that an unused server does not stay on its port.
    [[nodiscard]] dvk_runtime::Task<dvk_common::Result<std::shared_ptr<vantic_core_job::Consumer>,
                                                       vantic_core_job::ComponentError>>
    create(std::string config, vantic_core_job::FqComponentId id) const override;

    ServerPoolHandle pool;
    // The time of every sink's waits.
    Clock clock;
};

}  // namespace vantic_sink_opcua
