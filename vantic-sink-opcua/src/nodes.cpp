// Nodes from data descriptions: the main node, the subfolder, the alarm
// condition and one variable node per described field.

#include <string>
#include <utility>

#include "dvk_common/try.hpp"
#include "dvk_tracing.hpp"
#include "opcua_binding/node_access.hpp"
#include "opcua_binding/server.hpp"
#include "vantic_sink_opcua/field_value.hpp"
#include "vantic_sink_opcua/node_identifier.hpp"
#include "vantic_sink_opcua/sink.hpp"

namespace vantic_sink_opcua {

namespace {

namespace ua = opcua_binding;
namespace job = vantic_core_job;
using Failure = dvk_common::Cause;

// Namespace index for the identifiers built by string_node_id; the main node brings its own with
// its configured node id.
constexpr std::uint16_t kFieldNamespace = 1;

// A configured name is taken as it stands. Otherwise the prefix supplies it, and trimming matters
// because prefixes often end in a separator: "motor_" becomes "Motor " and then "Motor". The copy
// into a std::string has to happen in this same expression, as the trimmed view points into the
// temporary title text.
std::string subfolder_display_name(const SubFolderConfig& subfolder) {
    return subfolder.display_name ? *subfolder.display_name
                                  : std::string(trim_white_space(to_title_case(subfolder.prefix)));
}

// Joins the parts with a dot, so base "Plant" and suffix "Speed" give "Plant.Speed". A null
// character in either part makes the conversion fail and comes back as a string parsing error.
dvk_common::Result<ua::NodeId, OpcUaSinkError> string_node_id(std::string_view base,
                                                              std::string_view suffix) {
    std::string text;
    text.reserve(base.size() + 1 + suffix.size());
    text.append(base).append(".").append(suffix);
    return ua::node_id_string(kFieldNamespace, text).transform_error([](ua::NulError error) {
        return OpcUaSinkError::parsing_string(ua::StringError::null_in_string(std::move(error)));
    });
}

// The base of the identifiers of the sink's other nodes.
std::string base_text(const OpcUaSink& sink) {
    // Prefers the main node's own string identifier, so that the other nodes read as its children;
    // when there is none, the job's id stands in.
    if (auto identifier = ua::node_id_identifier_string(sink.config.node)) {
        return std::move(*identifier);
    }
    return job::to_string(sink.id.job);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr stops at the end of the text, so a prefix longer than the text simply compares
    // unequal. An empty prefix matches every text.
    return text.substr(0, prefix.size()) == prefix;
}

// Checks the node and adds it when it is missing, each under a lock of its own.
// A missing parent is found by a read first, with the library's own answer:
// the library logs every add it refuses at INFO, and a description that keeps
// failing is tried again and again.
template <class Add>
dvk_common::Result<void, ua::Error> ensure_node(const SharedServer& server, const ua::NodeId& node,
                                                const ua::NodeId& parent, Add add) {
    // The lambda's scope releases this first lock before the second one is taken below.
    dvk_common::Result<bool, ua::Error> exists = [&] {
        ua::ServerLock lock = server->lock();
        return ua::node_exists(lock, node);
    }();
    if (!exists) {
        return dvk_common::unexpected(std::move(exists).error());
    }
    // An existing node is a success whatever its kind or content, and add is not called. This is
    // what lets the same description be handled repeatedly.
    if (*exists) {
        return {};
    }
    // The parent check and the add share this lock, so no other holder of the lock can remove the
    // parent between the two steps.
    ua::ServerLock lock = server->lock();
    auto parent_exists = ua::node_exists(lock, parent);
    if (!parent_exists) {
        return dvk_common::unexpected(std::move(parent_exists).error());
    }
    if (!*parent_exists) {
        return dvk_common::unexpected(
            ua::Error::bad_or_uncertain_sc(ua::StatusCode::Badparentnodeidinvalid));
    }
    return add(lock);
}

dvk_common::Result<std::optional<ua::NodeId>, OpcUaSinkError> ensure_subfolder(
    const OpcUaSink& sink, std::string_view base) {
    const auto& subfolder = sink.config.subfolder;
    // No configured subfolder is a success with an empty optional; add_field reads that as
    // "everything goes below the main node".
    if (!subfolder) {
        return std::optional<ua::NodeId>();
    }
    // The same text serves as the suffix of the node id and as the browse name. A configured
    // browse name is used unchanged, otherwise the prefix "motor_" gives "Motor".
    const std::string identifier =
        subfolder->browse_name ? *subfolder->browse_name : to_node_identifier(subfolder->prefix);
    const std::string display = subfolder_display_name(*subfolder);
    auto id = string_node_id(base, identifier);
    if (!id) {
        return dvk_common::unexpected(std::move(id).error());
    }
    // The add callback reads *id by reference, so the id may only be moved out in the last step,
    // after ensure_node has returned.
    return ensure_node(sink.server, *id, sink.config.node,
                       [&](ua::ServerLock& lock) {
                           return ua::add_object_node(lock, *id, sink.config.node, identifier,
                                                      display, display);
                       })
        .transform_error(OpcUaSinkError::opcua_failure)
        .transform([&] { return std::optional<ua::NodeId>(std::move(*id)); });
}

// The place of the array configuration of a text field published as an array.
std::optional<std::uint32_t> find_array_field(const std::vector<ArrayFieldConfig>& arrays,
                                              const job::FieldDescription& field) {
    // Only text fields can be published as arrays. The first matching prefix wins, so the order of
    // the configuration counts: with "a" listed before "ab", the field "abc" takes the entry of
    // "a". The result is a position and not a pointer, because it is kept in the field's record.
    if (field.data_type != job::DataType::String) {
        return std::nullopt;
    }
    for (std::size_t place = 0; place < arrays.size(); ++place) {
        if (starts_with(field.name, arrays[place].prefix)) {
            return static_cast<std::uint32_t>(place);
        }
    }
    return std::nullopt;
}

// Gives a new variable node a value of the field's own type before any data has arrived: zero for
// numbers, an empty text for strings. The string case leaves the switch to share the final return.
job::FieldValue initial_field_value(job::DataType type) {
    switch (type) {
        case job::DataType::Float:
            return job::FieldValue::float_value(0.0);
        case job::DataType::Integer:
            return job::FieldValue::integer(0);
        case job::DataType::UnsignedInteger:
            return job::FieldValue::unsigned_integer(0);
        case job::DataType::String:
            break;
    }
    return job::FieldValue::string({});
}

// The pointer leads into sink.field_nodes and holds only until that vector grows; add_field is
// done with it before it appends a record.
const FieldNode* registered_node(const OpcUaSink& sink, const ua::NodeId& node_id) {
    for (const FieldNode& node : sink.field_nodes) {
        if (node.node_id == node_id) {
            return &node;
        }
    }
    return nullptr;
}

// Nothing is returned to the caller, so a condition that can't be created never keeps the fields
// from getting their nodes.
void try_create_condition(OpcUaSink& sink, const job::DataPointDescription& description) {
    // Empty either because no alarm is configured or because an earlier call created the condition
    // and reset the configuration.
    if (!sink.alarm) {
        return;
    }
    auto created = create_managed_condition(sink.server, sink.config.node, sink.config.display_name,
                                            description, *sink.alarm);
    if (created) {
        sink.managed_condition = std::move(*created);
        sink.alarm.reset();  // one condition per sink
        return;
    }
    // A description without the alarm's fields is no fault: a later one may have them.
    if (created.error().kind() == OpcUaSinkError::Kind::AlarmConfigDoesNotMatch) {
        sink.condition_failure.recovered();
        return;
    }
    if (sink.condition_failure.first_failure()) {
        DVK_WARN(kSinkTarget, "Failed to create the alarm condition",
                 {"error", dvk_common::error_chain_text(created.error())});
    }
}

dvk_common::Result<void, Failure> add_field(OpcUaSink& sink, std::string_view base,
                                            const std::optional<ua::NodeId>& subfolder,
                                            const job::FqComponentId& source, job::FieldId field,
                                            const job::FieldDescription& description) {
    // A field that already has its record is finished, so a repeated description adds neither a
    // second node nor a second record.
    if (find_field_node(sink, source, field) != nullptr) {
        return {};
    }
    // Fields that start with the subfolder's prefix move into the subfolder and lose the prefix:
    // with "motor_", the field "motor_speed" goes on as "speed" and gets the identifier and
    // display name "Speed".
    const bool in_subfolder =
        subfolder && starts_with(description.name, sink.config.subfolder->prefix);
    const std::string_view name_part =
        in_subfolder
            ? std::string_view(description.name).substr(sink.config.subfolder->prefix.size())
            : std::string_view(description.name);
    const std::string identifier = to_node_identifier(name_part);
    const std::string display = to_title_case(name_part);
    // Inside the subfolder the node id ends in the field's number, for example "Plant.7", and the
    // readable identifier serves only as browse name. Outside, the identifier itself ends the node
    // id, so there two names such as "flow-rate" and "flow rate" meet on one "FlowRate".
    auto node_id = in_subfolder ? string_node_id(base, std::to_string(field.value()))
                                : string_node_id(base, identifier);
    if (!node_id) {
        return dvk_common::unexpected(Failure(std::move(node_id).error()));
    }
    // Two fields on one node would overwrite each other's values: the first keeps it.
    if (const FieldNode* other = registered_node(sink, *node_id)) {
        // The refusal is noted per source and field so that repeated descriptions don't repeat the
        // warning. The function still reports success, which lets the remaining fields be added.
        if (sink.refused_fields.first_time(source, field)) {
            DVK_WARN(kSinkTarget, "Field maps to the node of another field",
                     {"source_id", job::to_string(source)}, {"field", job::to_string(field)},
                     {"other_field", job::to_string(sink.field_sources.at(other->source)) + " " +
                                         job::to_string(other->field_id)},
                     {"node_id", ua::to_string(*node_id)});
        }
        return {};
    }
    const std::optional<std::uint32_t> array =
        find_array_field(sink.config.array_fields, description);
    // The conversion needs the array's configuration as well as the value; a null pointer marks a
    // plain field.
    auto initial = field_value_to_variant(initial_field_value(description.data_type),
                                          array ? &sink.config.array_fields[*array] : nullptr);
    if (!initial) {
        return dvk_common::unexpected(Failure(std::move(initial).error()));
    }
    // in_subfolder is true only when the optional holds a node id, so the dereference is valid.
    const ua::NodeId& parent = in_subfolder ? *subfolder : sink.config.node;
    // The callback moves the initial value out, which works because ensure_node calls it at most
    // once. A node already on the server is not added again, yet it is still registered for this
    // field below.
    auto added = ensure_node(sink.server, *node_id, parent, [&](ua::ServerLock& lock) {
        return ua::add_variable_node(lock, *node_id, parent, identifier, display, display,
                                     std::move(*initial));
    });
    if (!added) {
        return dvk_common::unexpected(Failure(std::move(added).error()));
    }
    // Sources are stored once and field records refer to them by position, so entries of
    // field_sources must not be removed or reordered while records exist.
    std::optional<std::uint32_t> place = field_source_place(sink, source);
    if (!place) {
        place = static_cast<std::uint32_t>(sink.field_sources.size());
        sink.field_sources.push_back(source);
    }
    // Registered only after the node is known to exist: a failure above leaves no record, and the
    // next description tries the field again. The node id is moved here, after its last use.
    sink.field_nodes.push_back(FieldNode{*place, field, std::move(*node_id), array});
    sink.unknown_fields.forget(source, field);
    sink.refused_fields.forget(source, field);
    return {};
}

dvk_common::Result<void, Failure> add_component_nodes(OpcUaSink& sink,
                                                      const job::DataPointDescription& whole,
                                                      const job::FqComponentId& source,
                                                      const job::MeasurementDescription& fields) {
    const KeptConfig& config = sink.config;
    // The order of the steps follows the tree: main node, then subfolder, then fields, because
    // ensure_node refuses a node whose parent is missing.
    auto main =
        ensure_node(sink.server, config.node, config.parent_node, [&](ua::ServerLock& lock) {
            // Evaluated only when the main node is really added. Without a configured description
            // the node therefore keeps the name of the component that caused its creation, even
            // when other components follow.
            const std::string description =
                config.description ? *config.description : job::to_string(source);
            return ua::add_object_node(lock, config.node, config.parent_node, config.browse_name,
                                       config.display_name, description);
        });
    if (!main) {
        return dvk_common::unexpected(Failure(std::move(main).error()));
    }
    const std::string base = base_text(sink);
    auto subfolder = ensure_subfolder(sink, base);
    if (!subfolder) {
        return dvk_common::unexpected(Failure(std::move(subfolder).error()));
    }
    // Needs the main node in place, and looks at the whole description rather than at this
    // component's fields alone.
    try_create_condition(sink, whole);
    // Every sink keeps its field records for its whole life: grown one
    // push at a time the vector would keep up to twice the places it needs.
    sink.field_nodes.reserve(sink.field_nodes.size() + fields.descriptions.size());
    for (const auto& [field, description] : fields.descriptions) {
        // The first failing field ends the loop. Fields added before it keep their nodes and
        // records, and the next description skips them. Both ways out give back the places
        // reserved for fields that got no record.
        if (auto added = add_field(sink, base, *subfolder, source, field, description); !added) {
            sink.field_nodes.shrink_to_fit();
            return added;
        }
    }
    sink.field_nodes.shrink_to_fit();
    return {};
}

}  // namespace

dvk_common::Result<void, dvk_common::Cause> add_description_nodes(
    OpcUaSink& sink, const job::DataPointDescription& description) {
    // A description without components succeeds and adds nothing, not even the main node, since
    // that one is created per component.
    for (const auto& [source, fields] : description.descriptions) {
        DVK_TRY(add_component_nodes(sink, description, source, fields));
    }
    return {};
}

dvk_common::Result<void, dvk_common::Cause> handle_data_description_msg(
    OpcUaSink& sink, const job::DataPointDescription& description) {
    DVK_TRACE(kSinkTarget, "received description", {"dp_desc", job::to_debug_string(description)});
    auto done = add_description_nodes(sink, description);
    if (done) {
        // Tells the success to the same failure record whose first_failure() decides below whether
        // a failure is logged.
        sink.description_failure.recovered();
    } else if (sink.description_failure.first_failure()) {
        // A failure is the sink's own and is told here; to its source the
        // description counts as delivered, so that the sink stays with it.
        DVK_ERROR(kSinkTarget, "", {"error", to_string(done.error())});
        dvk_actors::log_failed_message(done);
    }
    return done;
}

}  // namespace vantic_sink_opcua
