#pragma once

// The CSV export of the node ids of every exported object: the records built
// from the node tree, the file format, and the FileExporter actor that writes
// the newest list off its own thread.
//
// The file is replaced whole: every export writes a temporary file next to it
// and renames it over the old one, so a reader sees either the previous or
// the new list, never a part of one.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dvk_actors.hpp"
#include "dvk_common/error.hpp"
#include "dvk_common/result.hpp"
#include "dvk_runtime/spawn.hpp"
#include "mevra_api/status.hpp"
#include "mevra_opcua_server/settings.hpp"
#include "opcua_binding/node_id.hpp"

namespace mevra_opcua_server {

// One row of the export file; the members are the columns, in order.
struct ExportInformation {
    std::string name;
    std::optional<opcua_binding::NodeId> name_node_id;
    opcua_binding::NodeId node_id;
    std::string parent_name;
    opcua_binding::NodeId parent_node_id;
    mevra_api::ObjectKind kind = mevra_api::ObjectKind::Root;
    std::optional<opcua_binding::NodeId> status_node_id;
    std::optional<opcua_binding::NodeId> status_display_node_id;
    std::optional<std::string> sensor_kind;
    std::optional<opcua_binding::NodeId> message_id;

    friend bool operator==(const ExportInformation&, const ExportInformation&) = default;
};

// The first row of a file with records.
inline constexpr std::string_view kExportHeader =
    "Name,NameNodeId,NodeId,ParentName,ParentNodeId,Kind,StatusNodeId,StatusDisplayNodeId,"
    "SensorKind,MessageId";

// A channel of a sensor; its id is a text or a number.
struct ExportChannel {
    std::string name;
    std::variant<std::string, std::int32_t> id;
};

// What the record builders read of one node of the node tree. It refers to
// the tree's own values, which must outlive it.
struct ExportNode {
    std::string_view display_name;
    std::string_view parent_display_name;  // empty for the root
    mevra_api::ObjectKind kind = mevra_api::ObjectKind::Root;
    const opcua_binding::NodeId* node_id = nullptr;
    // Null for the root, whose parent is the Objects folder.
    const opcua_binding::NodeId* parent_node_id = nullptr;
    // Sensors only.
    std::optional<std::string_view> sensor_kind;
    std::span<const ExportChannel> channels;
};

// The node id of a child variable: the node's identifier, "." and the child's
// name, as a string id in the node's namespace. Nothing for a GUID or byte
// string identifier (DEBUG event) or a text that holds a NUL character.
[[nodiscard]] std::optional<opcua_binding::NodeId> derived_node_id(
    const opcua_binding::NodeId& node, std::string_view child_name);

// The channel's row, or nothing when its node id cannot be made.
[[nodiscard]] std::optional<ExportInformation> build_channel_export_information(
    const ExportNode& sensor, const ExportChannel& channel);

// The node's own row, followed by one row per channel of a sensor.
[[nodiscard]] std::vector<ExportInformation> build_export_information(const ExportNode& node);

// The rows of every node, given in pre-order (root first, then each child's
// whole subtree): per node its own row directly followed by its channel rows.
[[nodiscard]] std::vector<ExportInformation> collect_export_information(
    std::span<const ExportNode> nodes_in_pre_order);

// A field as it appears in the file: quoted only when it holds a comma, a
// double quote, CR or LF, with inner quotes doubled.
void append_csv_field(std::string& row, std::string_view field);
// One row with its 10 fields and the closing LF.
void append_csv_row(std::string& out, const ExportInformation& record);

// An I/O failure: what was attempted, on which file, and the system's reason.
struct ExportIoFailure {
    std::string text;
};
inline std::string to_string(const ExportIoFailure& failure) {
    return failure.text;
}

class ExportError {
  public:
    enum class Kind : std::uint8_t { Csv, Io, CommunicationFailure };

    static ExportError csv(ExportIoFailure cause) {
        return ExportError(Kind::Csv, dvk_common::Cause(std::move(cause)));
    }
    static ExportError io(ExportIoFailure cause) {
        return ExportError(Kind::Io, dvk_common::Cause(std::move(cause)));
    }
    // So that a failed delivery to the exporter is an ExportError.
    explicit ExportError(dvk_actors::ActorError error)
        : kind_(Kind::CommunicationFailure), cause_(error) {}

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const dvk_common::Cause& cause() const noexcept { return cause_; }

  private:
    ExportError(Kind kind, dvk_common::Cause cause) : kind_(kind), cause_(std::move(cause)) {}
    Kind kind_;
    dvk_common::Cause cause_;
};

// "Failed to write CSV file", "Failed to write file export", or the actor
// error's own text.
std::string to_string(const ExportError& error);

// Set by a newer export; a cancelled writer stops before its next row and
// never replaces the file.
using ExportCancellation = std::atomic<bool>;

// Writes the records to a temporary file in the file's folder and renames it
// over `path`; no records give an empty file. Blocks the calling thread.
// A cancelled write leaves `path` as it was and succeeds.
dvk_common::Result<void, ExportError> write_export_file(
    const std::filesystem::path& path, const std::vector<ExportInformation>& records,
    const ExportCancellation* cancellation = nullptr);

// The records of one export, handed over whole.
struct ExportNodes : dvk_actors::Tell<dvk_common::Result<void, ExportError>> {
    std::vector<ExportInformation> records;
};

// Writes each received list on the runtime's pool for blocking work, one at a
// time: a new list cancels an export still running. The outcome of an export
// is logged when the following list arrives.
class FileExporter {
  public:
    static constexpr std::string_view actor_name = "FileExporter";
    static constexpr std::string_view module_path = "mevra_opcua_server::exporter";
    using Messages = dvk_actors::Messages<ExportNodes>;

    explicit FileExporter(std::filesystem::path path);

    dvk_runtime::Task<ExportNodes::Result> handle(ExportNodes message,
                                                  dvk_actors::ActorContext<FileExporter>& ctx);
    dvk_runtime::Task<void> on_stop(dvk_actors::ActorContext<FileExporter>& ctx);

  private:
    struct RunningExport;
    struct Order;

    std::filesystem::path path_;
    // Keeps the renames of successive exports in order.
    std::shared_ptr<Order> order_;
    std::shared_ptr<RunningExport> running_export_;
};

// No exporter when export is disabled; otherwise empties the file (creating
// it when missing) the way every export replaces it, Csv when that fails, and
// starts the exporter.
dvk_common::Result<std::optional<dvk_actors::Handle<FileExporter>>, ExportError>
create_file_exporter(const FileExportSettings& settings, const dvk_runtime::Executor& executor);

}  // namespace mevra_opcua_server
