/*
 * Runs a sink that shows the fields of data points as nodes on a shared OPC UA server. The
 * factory's create parses the configuration, borrows a server from the pool, checks the parent
 * node and only then spawns the actor. Descriptions set up the nodes; one that fails is kept and
 * tried again when later data points arrive, before their values are written. The nodes refer to
 * their sources by position in field_sources, so those two lists have to change together. On
 * stopping, the nodes are marked as no longer updated and the server goes back to the pool.
 */
#include "vantic_sink_opcua/sink.hpp"

#include <algorithm>
#include <asio/this_coro.hpp>
#include <utility>

#include "dvk_tracing.hpp"
#include "opcua_binding/node_access.hpp"
#include "opcua_binding/server.hpp"

namespace vantic_sink_opcua {

namespace {

namespace ua = opcua_binding;
using vantic_core_job::ComponentError;

// The pool takes a server back by its port alone.
ServerConfig port_only(std::uint16_t port) {
    ServerConfig kept;
    kept.port = port;
    kept.security = {};
    return kept;
}

// The lock lasts only for this lookup and is gone on return, so create does not hold it while it
// waits for the pool.
dvk_common::Result<bool, ua::Error> parent_exists(const SharedServer& server,
                                                  const ua::NodeId& parent) {
    ua::ServerLock lock = server->lock();
    return ua::node_exists(lock, parent);
}

}  // namespace

// The cast moves only the KeptConfig part out of config_in, which is why the alarm and the
// server's port can still be read from it by the other initialisers. Without an alarm in the
// configuration the pointer stays null.
OpcUaSink::OpcUaSink(vantic_core_job::FqComponentId id_in, Config config_in, SharedServer server_in,
                     ServerPoolHandle pool_in, Clock clock_in)
    : id(std::move(id_in)),
      config(static_cast<KeptConfig&&>(config_in)),
      alarm(config_in.alarm ? std::make_unique<const AlarmConfig>(std::move(*config_in.alarm))
                            : nullptr),
      clock(std::move(clock_in)),
      server(std::move(server_in)),
      pool(std::move(pool_in)),
      server_port(config_in.server.port) {}

vantic_core_job::DataPointMsg::Result OpcUaSink::handle(const vantic_core_job::DataPointMsg& msg,
                                                        Context& /*ctx*/) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, kSinkTarget,
                                      "handle_data_point_msg", {{"id", id}});
    on_receive_data_point(*this, *msg.data_point);
    return {};
}

vantic_core_job::DataDescriptionMsg::Result OpcUaSink::handle(
    const vantic_core_job::DataDescriptionMsg& msg, Context& /*ctx*/) {
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, kSinkTarget,
                                      "handle_data_description_msg", {{"id", id}});
    on_receive_description(*this, msg.description);
    return {};
}

dvk_runtime::Task<void> OpcUaSink::on_stop(Context& /*ctx*/) {
    // Has to come first: marking locks the server through the sink's reference, which the next
    // statement moves away.
    mark_nodes_uncertain(*this);
    // The lock is released before the pool is asked.
    co_await return_server(pool, port_only(server_port), std::move(server));
}

// Keeps at most one unfinished description, the latest that failed. Success clears it; a different
// description is handled at once and, if it fails too, takes its place and is noted with the retry
// timer.
void on_receive_description(
    OpcUaSink& sink, std::shared_ptr<const vantic_core_job::DataPointDescription> description) {
    // A source of a device describes with every reading: the same
    // description again is no change that could make it succeed now.
    if (sink.unfinished_description && *sink.unfinished_description == *description) {
        return;
    }
    if (handle_data_description_msg(sink, *description)) {
        sink.unfinished_description.reset();
        return;
    }
    sink.unfinished_description = std::move(description);
    sink.description_retry.failed_at_description(sink.clock());
}

void on_receive_data_point(OpcUaSink& sink, const vantic_core_job::DataPoint& data_point) {
    // The retry runs before the point is handled, so that nodes it manages to add already receive
    // this point's values. If it fails or is not due yet, the point is still handled with the
    // nodes there are.
    if (sink.unfinished_description && sink.description_retry.due_at_data_point(sink.clock)) {
        if (add_description_nodes(sink, *sink.unfinished_description)) {
            sink.unfinished_description.reset();
            sink.description_failure.recovered();
        } else {
            sink.description_retry.failed_at_data_point(sink.clock());
        }
    }
    handle_data_point_msg(sink, data_point);
}

// Gives true once per pair of source and field and false after that, until forget removes the
// pair. The writing of values uses it to warn of an unknown field at its first value and not with
// every data point.
bool ToldFields::first_time(const vantic_core_job::FqComponentId& source,
                            vantic_core_job::FieldId field) {
    const auto key = std::pair(source, field);
    if (std::find(told_.begin(), told_.end(), key) != told_.end()) {
        return false;
    }
    told_.push_back(key);
    return true;
}

// Lets the next first_time for this pair give true again; a pair that was never told is no error.
void ToldFields::forget(const vantic_core_job::FqComponentId& source,
                        vantic_core_job::FieldId field) {
    std::erase(told_, std::pair(source, field));
}

// With the sources a, b, c the place of b is 1, and each FieldNode stores such a number in its
// source. Removing or reordering entries of field_sources would thus silently assign nodes to
// other sources.
std::optional<std::uint32_t> field_source_place(const OpcUaSink& sink,
                                                const vantic_core_job::FqComponentId& source) {
    const auto& sources = sink.field_sources;
    const auto found = std::find(sources.begin(), sources.end(), source);
    if (found == sources.end()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(found - sources.begin());
}

// Resolves the source once, so the loop compares numbers instead of component ids. The pointer
// leads into sink.field_nodes and is valid only until that list changes; null means that the
// source or the field has no node.
const FieldNode* find_field_node(const OpcUaSink& sink,
                                 const vantic_core_job::FqComponentId& source,
                                 vantic_core_job::FieldId field) {
    const auto place = field_source_place(sink, source);
    if (!place) {
        return nullptr;
    }
    for (const FieldNode& node : sink.field_nodes) {
        if (node.field_id == field && node.source == *place) {
            return &node;
        }
    }
    return nullptr;
}

// Null for a field that is not configured as an array. An index outside the configured array
// fields makes at() throw.
const ArrayFieldConfig* array_config(const OpcUaSink& sink, const FieldNode& node) {
    return node.array_field ? &sink.config.array_fields.at(*node.array_field) : nullptr;
}

void mark_nodes_uncertain(OpcUaSink& sink) {
    // Returns without taking the server's lock, which also makes a second call harmless since the
    // first one empties the list.
    if (sink.field_nodes.empty()) {
        return;
    }
    // Moved out before marking, so the sink forgets its nodes even where marking fails. Values
    // that arrive afterwards find no node until a description adds them again.
    std::vector<FieldNode> nodes = std::exchange(sink.field_nodes, {});
    // Emptied together with the nodes, whose source numbers mean nothing without it.
    sink.field_sources.clear();
    ua::ServerLock lock = sink.server->lock();
    for (const FieldNode& node : nodes) {
        auto marked =
            ua::mark_value_status(lock, node.node_id, ua::StatusCode::Uncertainlastusablevalue);
        // A failure is logged and the loop goes on, so one bad node does not leave the others
        // looking current.
        if (!marked) {
            DVK_WARN(kSinkTarget, "Failed to set Uncertain status for node",
                     {"error", to_string(marked.error())},
                     {"node_id", ua::to_string(node.node_id)});
        }
    }
}

std::string OpcUaSinkFactory::debug_string() const {
    return "OpcUaSinkFactory { pool: " + dvk_actors::to_debug_string(pool) + " }";
}

// Each step that can fail comes before the actor exists. Errors up to the parsed text count as an
// invalid configuration, later ones as a failed creation.
dvk_runtime::Task<
    dvk_common::Result<std::shared_ptr<vantic_core_job::Consumer>, vantic_core_job::ComponentError>>
OpcUaSinkFactory::create(std::string config_text, vantic_core_job::FqComponentId id) const {
    auto config = parse_opcua_sink_config(config_text);
    if (!config) {
        co_return dvk_common::unexpected(ComponentError::configuration_invalid(config.error()));
    }
    // A copy, because this method is const and the factory's own handle must remain for further
    // sinks.
    ServerPoolHandle own_pool = pool;
    // The full server settings move into the request, and only the port stays in the config,
    // enough for return_server below and for the sink's constructor. The replacement is built
    // before the exchange happens, so it still reads the configured port.
    auto server = co_await request_server(
        own_pool, std::exchange(config->server, port_only(config->server.port)));
    if (!server) {
        co_return dvk_common::unexpected(ComponentError::creation_failed(server.error()));
    }
    auto parent = parent_exists(*server, config->parent_node);
    // Covers two cases, told apart below: the lookup itself failed, or it worked and found no such
    // node.
    if (!parent || !*parent) {
        auto error = parent ? OpcUaSinkError::parent_node_does_not_exist(config->parent_node)
                            : OpcUaSinkError::opcua_failure(std::move(parent).error());
        // Gives the server back before reporting the error, so that a server started just for this
        // sink does not keep its port.
        co_await return_server(own_pool, config->server, std::move(*server));
        co_return dvk_common::unexpected(ComponentError::creation_failed(std::move(error)));
    }
    // Named only now, so that a failed creation uses up no number.
    auto options = dvk_actors::ActorOptions<OpcUaSink>{
        dvk_actors::next_actor_name<OpcUaSink>(), {}, dvk_actors::default_mailbox_capacity};
    auto handle = dvk_actors::ActorBuilder<OpcUaSink>(
                      OpcUaSink(std::move(id), std::move(*config), std::move(*server),
                                std::move(own_pool), clock),
                      std::move(options))
                      .spawn(co_await asio::this_coro::executor);
    co_return vantic_core_job::make_consumer(std::move(handle));
}

}  // namespace vantic_sink_opcua
