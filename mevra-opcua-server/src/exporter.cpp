/*
 * Writes the list of exported nodes to a CSV file and replaces the old file in one step, so that a
 * reader sees either the previous list or the new one. Nodes are first turned into rows, sensors
 * also giving one for each channel whose id can be built. An actor then starts a writer on a
 * blocking thread per message, cancelling the one still running. Actor and writer share a cancel
 * flag, a done flag and a mutex around the final rename. The outcome of a writer is logged only
 * when the next message arrives.
 */
#include "mevra_opcua_server/exporter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include "dvk_tracing.hpp"

namespace mevra_opcua_server {
namespace {

constexpr std::string_view kExporterTarget = "mevra_opcua_server::exporter";
constexpr std::string_view kFormatTarget = "mevra_opcua_server::exporter::export_format";
constexpr std::size_t kWriteBufferSize = 8192;
constexpr std::uint32_t kObjectsFolder = 85;

// The identifier as text, or nothing (logged) for GUID and byte-string ids.
std::optional<std::string> identifier_text(const opcua_binding::NodeId& node) {
    auto text = opcua_binding::node_id_identifier_string(node);
    if (!text) {
        DVK_DEBUG(kFormatTarget, "Could not extract NodeId, using an empty value instead",
                  {"node_id", opcua_binding::to_string(node)});
    }
    return text;
}

// Appends a dot and the child name to the node's identifier and keeps its namespace: identifier
// 2001 with child Name gives the string identifier 2001.Name. The result is empty if the node has
// no textual identifier or the new id cannot be made.
std::optional<opcua_binding::NodeId> child_node_id(const opcua_binding::NodeId& node,
                                                   std::string_view child) {
    auto identifier = identifier_text(node);
    if (!identifier) {
        return std::nullopt;
    }
    identifier->push_back('.');
    identifier->append(child);
    auto id = opcua_binding::node_id_string(opcua_binding::node_id_namespace(node), *identifier);
    if (!id) {
        return std::nullopt;
    }
    return std::move(*id);
}

// Gives the last part of the channel's node id, so a channel with the number 0 below sensor 2001
// ends up as 2001.0.
std::string channel_id_text(const ExportChannel& channel) {
    if (const auto* text = std::get_if<std::string>(&channel.id)) {
        return *text;
    }
    return std::to_string(std::get<std::int32_t>(channel.id));
}

// Adds nothing for a missing id. The caller writes the commas, so the column stays in place and is
// merely empty.
void append_optional(std::string& row, const std::optional<opcua_binding::NodeId>& id) {
    if (id) {
        append_csv_field(row, opcua_binding::to_string(*id));
    }
}

// Takes the error number as an argument because close reports its error by value, while the other
// callers pass errno.
ExportIoFailure io_failure(std::string_view what, const std::filesystem::path& file,
                           int error_number) {
    return ExportIoFailure{std::string(what) + " " + file.string() + ": " +
                           std::generic_category().message(error_number)};
}

// Writes the whole buffer, going on after short writes and interruptions.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // Drops what the kernel has accepted: if 3000 of 8192 bytes were written, the next round
        // starts at byte 3000 with 5192 left.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// A temporary file in the folder of the export file, removed unless it has
// been renamed into place.
class TemporaryFile {
  public:
    static dvk_common::Result<TemporaryFile, ExportIoFailure> create(
        const std::filesystem::path& target) {
        // A path such as "/data/" has an empty file name, so there would be nothing to rename
        // onto.
        if (target.filename().empty()) {
            return dvk_common::unexpected(ExportIoFailure{"The export path names no file"});
        }
        // A bare name such as export.csv has no parent path, which stands for the current folder.
        auto folder = target.parent_path();
        if (folder.empty()) {
            folder = ".";
        }
        // The file sits beside its target because rename cannot cross file systems. For
        // /data/export.csv the template is /data/.export.csv.XXXXXX, and mkstemp overwrites the X
        // characters in this string, so name then holds the real path.
        std::string name = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            return dvk_common::unexpected(
                io_failure("Cannot create a file in the folder of", target, errno));
        }
        return TemporaryFile(fd, std::move(name));
    }

    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // The moved-from object must give up both descriptor and name. Otherwise its destructor would
    // close the descriptor and delete the file that the new object now owns.
    TemporaryFile(TemporaryFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {
        other.name_.clear();
    }
    TemporaryFile& operator=(TemporaryFile&&) = delete;
    ~TemporaryFile() {
        (void)close();
        if (!name_.empty()) {
            ::unlink(name_.c_str());
        }
    }

    [[nodiscard]] int fd() const noexcept { return fd_; }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

    // 0 or the error number.
    int close() noexcept {
        if (fd_ < 0) {
            return 0;
        }
        // The descriptor is forgotten before the call, so the destructor does not close the same
        // number again, even when close reports an error.
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }
    // Call this only after the rename: clearing the name stops the destructor from unlinking.
    void keep() noexcept { name_.clear(); }

  private:
    TemporaryFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd_;
    std::string name_;
};

// A null pointer means that the export cannot be cancelled.
bool cancelled(const ExportCancellation* cancellation) {
    return cancellation != nullptr && cancellation->load(std::memory_order_acquire);
}

// Writes everything to a temporary file and renames it over the target as the last step. On each
// earlier return the temporary file is removed and the target keeps its old content. A cancelled
// export returns success, so the result alone does not tell whether the file was replaced. Pass a
// mutex when exports to the same path may overlap.
dvk_common::Result<void, ExportError> write_in_order(const std::filesystem::path& path,
                                                     const std::vector<ExportInformation>& records,
                                                     const ExportCancellation* cancellation,
                                                     std::mutex* order) {
    auto file = TemporaryFile::create(path);
    if (!file) {
        return dvk_common::unexpected(ExportError::csv(std::move(file).error()));
    }
    // mkstemp makes the file private; the export keeps the mode of the file
    // it replaces, or the usual one of a new file.
    struct stat existing {};
    // Only the permission bits are carried over. Since fchmod ignores the umask, a new file gets
    // exactly 0644.
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 0777) : 0644;
    if (::fchmod(file->fd(), mode) != 0) {
        return dvk_common::unexpected(
            ExportError::csv(io_failure("Cannot set the mode of", file->name(), errno)));
    }

    std::string buffer;
    // The buffer holds at most 8191 bytes before a row is added, so the extra 512 let a row of up
    // to that size fit without a reallocation.
    buffer.reserve(kWriteBufferSize + 512);
    // An empty list gives a file of zero bytes, without even the header. The exporter's creation
    // uses this to clear the old list.
    if (!records.empty()) {
        buffer.append(kExportHeader);
        buffer.push_back('\n');
    }
    for (const auto& record : records) {
        // Checked before each row, so a long export stops soon after it has been superseded.
        if (cancelled(cancellation)) {
            return {};
        }
        append_csv_row(buffer, record);
        if (buffer.size() >= kWriteBufferSize) {
            if (!write_all(file->fd(), buffer)) {
                return dvk_common::unexpected(
                    ExportError::csv(io_failure("Cannot write", file->name(), errno)));
            }
            buffer.clear();
        }
    }
    // Writes the rest that never reached the buffer limit, then forces the data to disk before the
    // rename, so that the target name does not come to point at content that is not stored yet.
    if (!write_all(file->fd(), buffer) || ::fsync(file->fd()) != 0) {
        return dvk_common::unexpected(
            ExportError::io(io_failure("Cannot write", file->name(), errno)));
    }
    if (const int error = file->close(); error != 0) {
        return dvk_common::unexpected(
            ExportError::io(io_failure("Cannot close", file->name(), error)));
    }

    // A newer export cancels this one before it starts, so checking under the
    // lock that every export's rename takes lets only the newest list win.
    std::unique_lock<std::mutex> lock;
    if (order != nullptr) {
        lock = std::unique_lock<std::mutex>(*order);
    }
    if (cancelled(cancellation)) {
        return {};
    }
    if (::rename(file->name().c_str(), path.c_str()) != 0) {
        return dvk_common::unexpected(ExportError::io(io_failure("Cannot replace", path, errno)));
    }
    // The temporary name no longer exists after the rename, so the destructor has nothing to
    // remove.
    file->keep();
    return {};
}

}  // namespace

std::optional<opcua_binding::NodeId> derived_node_id(const opcua_binding::NodeId& node,
                                                     std::string_view child_name) {
    return child_node_id(node, child_name);
}

// Builds the row of one channel, with the sensor as its parent. The sensor's node_id must not be
// null. The name, status and message ids stay unset, which leaves those columns empty, and a
// channel whose id cannot be derived gives no row.
std::optional<ExportInformation> build_channel_export_information(const ExportNode& sensor,
                                                                  const ExportChannel& channel) {
    auto id = child_node_id(*sensor.node_id, channel_id_text(channel));
    if (!id) {
        return std::nullopt;
    }
    ExportInformation row;
    row.name = channel.name;
    row.node_id = std::move(*id);
    row.parent_name = std::string(sensor.display_name);
    row.parent_node_id = *sensor.node_id;
    row.kind = mevra_api::ObjectKind::Channel;
    return row;
}

// Gives the node's own row first, then the channel rows if it is a sensor. A sensor with three
// usable channels gives four rows. The node_id must not be null, whereas a missing parent is
// allowed and puts the node below the Objects folder.
std::vector<ExportInformation> build_export_information(const ExportNode& node) {
    std::vector<ExportInformation> rows;
    rows.reserve(1 + node.channels.size());
    // This reference points into the vector, so the row is filled completely before channel rows
    // are appended.
    ExportInformation& row = rows.emplace_back();
    row.name = std::string(node.display_name);
    row.node_id = *node.node_id;
    row.parent_name = std::string(node.parent_display_name);
    row.parent_node_id = node.parent_node_id != nullptr
                             ? *node.parent_node_id
                             : opcua_binding::ns0_node_id(kObjectsFolder);
    // For a node with a GUID or byte-string identifier these four ids stay empty, while its row is
    // still exported.
    row.name_node_id = derived_node_id(*node.node_id, "Name");
    row.status_node_id = derived_node_id(*node.node_id, "Status");
    row.status_display_node_id = derived_node_id(*node.node_id, "StatusDisplay");
    row.message_id = derived_node_id(*node.node_id, "Message");
    row.kind = node.kind;
    if (node.kind == mevra_api::ObjectKind::Sensor) {
        if (node.sensor_kind) {
            row.sensor_kind = std::string(*node.sensor_kind);
        }
        for (const auto& channel : node.channels) {
            if (auto channel_row = build_channel_export_information(node, channel)) {
                rows.push_back(std::move(*channel_row));
            }
        }
    }
    return rows;
}

// Keeps the order of the input, so parents come before their children and a sensor's channels
// directly follow the sensor.
std::vector<ExportInformation> collect_export_information(
    std::span<const ExportNode> nodes_in_pre_order) {
    std::vector<ExportInformation> records;
    // Counts one row per node; channel rows may make the vector grow further.
    records.reserve(nodes_in_pre_order.size());
    for (const auto& node : nodes_in_pre_order) {
        auto rows = build_export_information(node);
        std::move(rows.begin(), rows.end(), std::back_inserter(records));
    }
    return records;
}

// Quotes a field only if it contains a comma, a quote or a line break, and doubles the quotes
// inside: Pump "A", east becomes "Pump ""A"", east". An empty field adds nothing.
void append_csv_field(std::string& row, std::string_view field) {
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        row.append(field);
        return;
    }
    row.push_back('"');
    for (const char c : field) {
        if (c == '"') {
            row.push_back('"');
        }
        row.push_back(c);
    }
    row.push_back('"');
}

// Writes ten columns, whose order must match kExportHeader. A missing value still gets its comma,
// so every row has nine separators outside quoted fields.
void append_csv_row(std::string& out, const ExportInformation& record) {
    append_csv_field(out, record.name);
    out.push_back(',');
    append_optional(out, record.name_node_id);
    out.push_back(',');
    append_csv_field(out, opcua_binding::to_string(record.node_id));
    out.push_back(',');
    append_csv_field(out, record.parent_name);
    out.push_back(',');
    append_csv_field(out, opcua_binding::to_string(record.parent_node_id));
    out.push_back(',');
    // Added without quoting, which relies on kind names that contain no comma, quote or line
    // break.
    out.append(mevra_api::kind_name(record.kind));
    out.push_back(',');
    append_optional(out, record.status_node_id);
    out.push_back(',');
    append_optional(out, record.status_display_node_id);
    out.push_back(',');
    if (record.sensor_kind) {
        append_csv_field(out, *record.sensor_kind);
    }
    out.push_back(',');
    append_optional(out, record.message_id);
    out.push_back('\n');
}

// For the CSV and file kinds the text is fixed and leaves out the cause, which remains available
// through the error itself.
std::string to_string(const ExportError& error) {
    switch (error.kind()) {
        case ExportError::Kind::Csv:
            return "Failed to write CSV file";
        case ExportError::Kind::Io:
            return "Failed to write file export";
        case ExportError::Kind::CommunicationFailure:
            return error.cause().text();
    }
    return {};
}

dvk_common::Result<void, ExportError> write_export_file(
    const std::filesystem::path& path, const std::vector<ExportInformation>& records,
    const ExportCancellation* cancellation) {
    return write_in_order(path, records, cancellation, nullptr);
}

// The state an export shares with the exporter: its cancellation, and whether
// its writer has ended (so that its outcome can be taken without waiting).
struct ExportControl {
    // Set by the actor when a newer list arrives or it stops, and read by the writer between rows
    // and just before the rename.
    ExportCancellation cancel{false};
    std::atomic<bool> done{false};
};

// Held by shared pointer, because a cancelled writer may still be running after the actor has let
// go of it.
struct FileExporter::Order {
    std::mutex renames;
};

// What the actor keeps of the latest export: the flags to steer it and the handle to collect its
// outcome.
struct FileExporter::RunningExport {
    std::shared_ptr<ExportControl> control;
    dvk_runtime::JoinHandle<dvk_common::Result<void, ExportError>> task;
};

namespace {

// Runs the file work on a blocking thread, so that slow disks do not hold up the executor. The
// arguments are taken by value and moved into the lambda, which owns all that the writer needs,
// whatever happens to the actor.
dvk_runtime::Task<dvk_common::Result<void, ExportError>> run_export(
    std::filesystem::path path, std::shared_ptr<std::mutex> order,
    std::vector<ExportInformation> records, std::shared_ptr<ExportControl> control) {
    auto outcome = co_await dvk_runtime::spawn_blocking(
        [path = std::move(path), order = std::move(order), records = std::move(records),
         control]() -> std::optional<dvk_common::Result<void, ExportError>> {
            // The destructor sets the flag on each way out, after the return value has been built.
            // The lambda's own copy of control keeps the referenced flag alive until then.
            struct MarkDone {
                std::atomic<bool>& done;
                ~MarkDone() { done.store(true, std::memory_order_release); }
            } mark{control->done};
            // Nothing may escape into the pool's thread.
            try {
                return write_in_order(path, records, &control->cancel, order.get());
            } catch (...) {
                return std::nullopt;
            }
        });
    // An empty outcome stands for an exception caught on the blocking thread. It is raised again
    // here, so that it ends the task instead of passing for an ExportError.
    if (!outcome) {
        throw std::runtime_error("the export ended abnormally");
    }
    co_return std::move(*outcome);
}

}  // namespace

FileExporter::FileExporter(std::filesystem::path path)
    : path_(std::move(path)), order_(std::make_shared<Order>()) {}

// Settles the previous export, then starts a new one and replies at once. The reply is success
// whatever the writer meets later; a write failure shows up in the log when the next message comes
// in.
dvk_runtime::Task<ExportNodes::Result> FileExporter::handle(
    ExportNodes message, dvk_actors::ActorContext<FileExporter>& ctx) {
    // Taking the pointer out first leaves the member empty while the join below is awaited.
    if (auto previous = std::exchange(running_export_, nullptr)) {
        // The acquire load pairs with the writer's release store. Only an export that has marked
        // itself done is joined, so the actor does not wait for file work.
        if (previous->control->done.load(std::memory_order_acquire)) {
            auto outcome = co_await previous->task.join();
            if (!outcome) {
                DVK_ERROR(kExporterTarget, "Could not await file export",
                          {"error", std::string("the export task ended abnormally")});
            } else if (*outcome) {
                DVK_INFO(kExporterTarget, "File export succeeded");
            } else {
                DVK_WARN(kExporterTarget, "File export failed",
                         {"error", to_string(outcome->error())});
            }
        } else {
            // This must come before the new export is spawned. If the old writer already passed
            // its check under the lock, it renames first and the new file replaces its result;
            // otherwise it sees the flag and gives up.
            previous->control->cancel.store(true, std::memory_order_release);
            DVK_WARN(kExporterTarget,
                     "Previous file export was still running, aborting previous export and "
                     "starting anew");
        }
    }
    auto control = std::make_shared<ExportControl>();
    // The order lock lives as long as any export needs it.
    std::shared_ptr<std::mutex> renames(order_, &order_->renames);
    auto task = dvk_runtime::spawn(
        ctx.handle.executor(),
        run_export(path_, std::move(renames), std::move(message.records), control));
    running_export_ =
        std::make_shared<RunningExport>(RunningExport{std::move(control), std::move(task)});
    co_return dvk_common::Result<void, ExportError>{};
}

// Asks the running export to give up and does not wait for it. Its outcome is not logged.
dvk_runtime::Task<void> FileExporter::on_stop(dvk_actors::ActorContext<FileExporter>& /*ctx*/) {
    if (running_export_) {
        running_export_->control->cancel.store(true, std::memory_order_release);
        running_export_.reset();
    }
    co_return;
}

// Gives an empty optional when exporting is switched off, which is not an error, and otherwise the
// handle of a running actor. Problems with the target path are reported before the actor is
// started.
dvk_common::Result<std::optional<dvk_actors::Handle<FileExporter>>, ExportError>
create_file_exporter(const FileExportSettings& settings, const dvk_runtime::Executor& executor) {
    if (!settings.enable) {
        DVK_INFO(kExporterTarget, "File export is disabled");
        return std::optional<dvk_actors::Handle<FileExporter>>();
    }
    std::error_code error;
    // A rename cannot put a file in place of a folder, so this is caught before a temporary file
    // is made. With the error code argument a path that does not exist yet gives false instead of
    // an exception.
    if (std::filesystem::is_directory(settings.path, error)) {
        return dvk_common::unexpected(
            ExportError::csv(io_failure("Cannot replace", settings.path, EISDIR)));
    }
    // The previous run's list goes now, not with the first export, which may
    // be a tag check away; written as every export is, so that a folder that
    // cannot take the exports is reported now.
    if (auto emptied = write_in_order(settings.path, {}, nullptr, nullptr); !emptied) {
        return dvk_common::unexpected(
            ExportError::csv(ExportIoFailure{emptied.error().cause().text()}));
    }
    DVK_INFO(kExporterTarget, "Create file exporter");
    return std::optional(
        dvk_actors::ActorBuilder<FileExporter>(FileExporter(settings.path)).spawn(executor));
}

}  // namespace mevra_opcua_server
