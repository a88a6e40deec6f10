/*
 * Checks the list of nodes that the server exports as a CSV file, first the format and then the
 * actor that writes it. The format tests turn a small tree into records and the records into a
 * file, and compare with a golden file or exact text. The actor tests send whole lists to a
 * FileExporter, whose writing goes on after the send has returned, so they poll the file and the
 * captured log. An export's outcome is logged only when a following list arrives, which is why
 * some tests keep sending until the message they need appears.
 */
#include "mevra_opcua_server/exporter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dvk_common/testing/files.hpp"
#include "dvk_common/testing/temp_dir.hpp"
#include "dvk_runtime/runtime.hpp"
#include "dvk_runtime/testing.hpp"
#include "dvk_tracing/capture.hpp"

namespace mevra_opcua_server {
namespace {

namespace fs = std::filesystem;
using mevra_api::ObjectKind;
using opcua_binding::NodeId;

// Text that does not parse is reported and replaced by a default id, so the test continues and
// fails with the text named.
NodeId node(std::string_view text) {
    auto id = opcua_binding::parse_node_id(text);
    EXPECT_TRUE(id) << text;
    return id.value_or(NodeId());
}

// A missing file reads as empty text, the same as an empty one. Tests that care about the
// difference check for existence as well.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

using dvk_common::testing::files_in;
using TempDir = dvk_common::testing::TempDir;

// A small tree: root, probe, a group whose name needs quoting, a device with a
// numeric node id and a sensor with two channels.
struct Tree {
    // The ids are members because the export nodes hold pointers to them: a Tree has to outlive
    // the list that pre_order returns.
    NodeId root = node("ns=1;s=root");
    NodeId probe = node("ns=1;s=Probe12");
    NodeId group = node("ns=1;s=Group2000");
    NodeId device = node("ns=1;i=4711");
    NodeId sensor = node("ns=1;s=Sensor7");
    // Channel ids come as text or as signed numbers. The second name contains a comma and quotes,
    // so its row needs escaping, and the third has a negative id.
    std::vector<ExportChannel> channels{{"Temperature", std::string("temp")},
                                        {"Loss, \"in %\"", std::int32_t{3}},
                                        {"Below zero", std::int32_t{-1}}};

    // Parents come before their children, and each entry has the name and id of its parent; the
    // root has an empty name and a null pointer there. The sensor's text contains a line break,
    // which must end up inside a quoted field.
    [[nodiscard]] std::vector<ExportNode> pre_order() const {
        return {
            {"Root", "", ObjectKind::Root, &root, nullptr, std::nullopt, {}},
            {"Local Probe", "Root", ObjectKind::Probe, &probe, &root, std::nullopt, {}},
            {"Servers, \"main\"",
             "Local Probe",
             ObjectKind::Group,
             &group,
             &probe,
             std::nullopt,
             {}},
            {"web-01", "Servers, \"main\"", ObjectKind::Device, &device, &group, std::nullopt, {}},
            {"Ping", "web-01", ObjectKind::Sensor, &sensor, &device, "Ping\nv2", channels},
        };
    }
};

TEST(ExportFormat, DerivedNodeIds) {
    struct Case {
        std::string node;
        std::string child;
        std::optional<std::string> expected;
    };
    // The child's name is appended after a dot and the result is a text id, also for a numeric
    // parent: i=4711 with Name gives s=4711.Name. The namespace is kept, and namespace 0 is not
    // printed, as in s=85.StatusDisplay. A name with a NUL inside gives no id; its length of 3 is
    // spelled out because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"ns=1;s=Probe12", "Status", "ns=1;s=Probe12.Status"},
        {"ns=1;i=4711", "Name", "ns=1;s=4711.Name"},
        {"ns=3;s=a.b", "Message", "ns=3;s=a.b.Message"},
        {"i=85", "StatusDisplay", "s=85.StatusDisplay"},
        {"ns=1;s=x", std::string("a\0b", 3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node + " " + c.child);
        const auto derived = derived_node_id(node(c.node), c.child);
        ASSERT_EQ(derived.has_value(), c.expected.has_value());
        if (derived) {
            EXPECT_EQ(opcua_binding::to_string(*derived), *c.expected);
        }
    }
}

TEST(ExportFormat, QuotingOnlyWhereNeeded) {
    // Commas, quotes and both line break characters call for quoting, and a quote inside is
    // doubled: say "hi" grows two outer quotes and two inner ones. A semicolon separates nothing
    // here and stays bare.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},           {"", ""},
        {"a,b", "\"a,b\""},           {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"cr\r", "\"cr\r\""},         {"lf\n", "\"lf\n\""},
        {"semi;colon", "semi;colon"}, {"Grüße", "Grüße"},
    };
    for (const auto& [field, expected] : cases) {
        SCOPED_TRACE(field);
        std::string out;
        append_csv_field(out, field);
        EXPECT_EQ(out, expected);
    }
}

TEST(ExportFormat, FileMatchesTheGoldenFile) {
    const Tree tree;
    const auto nodes = tree.pre_order();
    const auto records = collect_export_information(nodes);
    ASSERT_EQ(records.size(), 8U);  // 5 nodes and 3 channels
    // The five nodes take the places 0 to 4 with the sensor last, so its first channel is at 5 and
    // names the sensor as its parent.
    EXPECT_EQ(records[5].kind, ObjectKind::Channel);
    EXPECT_EQ(records[5].parent_node_id, tree.sensor);

    const TempDir dir;
    const auto path = dir.path() / "export.csv";
    ASSERT_TRUE(write_export_file(path, records));
    const auto golden = read_file(fs::path(MEVRA_OPCUA_SERVER_GOLDEN_DIR) / "export.csv");
    // Without this check a golden file that cannot be read would equal an export that came out
    // empty.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(read_file(path), golden);
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{path});  // no temporary left
}

TEST(ExportFormat, NoRecordsGiveAnEmptyFile) {
    const TempDir dir;
    const auto path = dir.path() / "export.csv";
    { std::ofstream(path) << "old list\n"; }
    ::chmod(path.c_str(), 0640);
    // Without records not even the header is written, and the old content has to go. The existence
    // check is needed because a deleted file would read as empty too.
    ASSERT_TRUE(write_export_file(path, {}));
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(read_file(path), "");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640U);  // the replaced file's mode is kept
}

TEST(ExportFormat, CancelledWriteLeavesTheFileAsItWas) {
    const TempDir dir;
    const auto path = dir.path() / "export.csv";
    { std::ofstream(path) << "old list\n"; }
    const Tree tree;
    const auto nodes = tree.pre_order();
    // The flag is set before the write begins, so the outcome does not depend on timing.
    const ExportCancellation cancelled{true};
    // Cancelling counts as success, so only the untouched content shows that nothing was written;
    // the folder must hold no temporary file either.
    ASSERT_TRUE(write_export_file(path, collect_export_information(nodes), &cancelled));
    EXPECT_EQ(read_file(path), "old list\n");
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{path});
}

TEST(ExportFormat, MissingFolderFailsAsCsv) {
    const TempDir dir;
    const auto result = write_export_file(dir.path() / "missing" / "export.csv", {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ExportError::Kind::Csv);
    // The text of the error names just the failed operation. The reason given by the system is in
    // its cause, which the next check reads.
    EXPECT_EQ(to_string(result.error()), "Failed to write CSV file");
    EXPECT_TRUE(result.error().cause().text().find("No such file or directory") !=
                std::string::npos)
        << result.error().cause().text();
}

class FileExporterTest : public ::testing::Test {
  protected:
    template <class T>
    T run(dvk_runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    // Creation has two layers: an error when the path cannot be written, and an empty optional
    // when the export is turned off. With true passed here both must hold a value, and the double
    // dereference takes the handle out.
    dvk_actors::Handle<FileExporter> start(const fs::path& path) {
        auto exporter = create_file_exporter({path, true}, runtime_.executor());
        EXPECT_TRUE(exporter);
        EXPECT_TRUE(exporter && exporter->has_value());
        return **exporter;
    }

    // Returns once the message is handed over, not once the file is written. Tests have to wait
    // for the content or the log afterwards.
    void send(const dvk_actors::Handle<FileExporter>& exporter,
              std::vector<ExportInformation> records) {
        ASSERT_TRUE(run(exporter.send(ExportNodes{{}, std::move(records)})));
    }

    // Waits until the file holds `expected`; the export gives no other sign.
    bool eventually_holds(const fs::path& path, const std::string& expected) {
        return run(dvk_runtime::testing::eventually([&] { return read_file(path) == expected; }));
    }

    // Fills in just the name and leaves the other fields at their defaults, which is enough to
    // tell one list from another in the file.
    static std::vector<ExportInformation> rows(std::size_t count, std::string_view name) {
        std::vector<ExportInformation> records(count);
        for (auto& record : records) {
            record.name = std::string(name);
        }
        return records;
    }
    // Builds the expected text with the same row function the export offers, so these tests check
    // which list arrives; the format itself is covered by the golden file.
    static std::string csv(const std::vector<ExportInformation>& records) {
        std::string out(kExportHeader);
        out.push_back('\n');
        for (const auto& record : records) {
            append_csv_row(out, record);
        }
        return out;
    }

    dvk_runtime::Runtime runtime_{2};
};

TEST_F(FileExporterTest, DisabledTouchesNothing) {
    const dvk_tracing::ScopedCapture capture;
    const TempDir dir;
    const auto exporter =
        create_file_exporter({dir.path() / "export.csv", false}, runtime_.executor());
    ASSERT_TRUE(exporter);
    // Being turned off is no error: the call succeeds and returns no exporter, and the folder
    // stays empty.
    EXPECT_FALSE(exporter->has_value());
    EXPECT_EQ(capture->count("File export is disabled"), 1U);
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST_F(FileExporterTest, StartEmptiesTheEarlierListAndRefusesUnwritablePaths) {
    const TempDir dir;
    const auto path = dir.path() / "export.csv";
    { std::ofstream(path) << "earlier run\n"; }
    // Sets mode 0640, so the later check can tell a kept mode from one that a newly created file
    // would receive.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const dvk_tracing::ScopedCapture capture;
    const auto exporter = start(path);
    EXPECT_EQ(capture->count("Create file exporter"), 1U);
    // Emptied before the first export, in the mode it had.
    EXPECT_TRUE(fs::exists(path));
    // No waiting here: the file must already be empty when the creation returns.
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{path});
    // A file that is not there yet is there, empty.
    const auto fresh = dir.path() / "fresh.csv";
    const auto second = start(fresh);
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(read_file(fresh), "");

    // Three ways to be unwritable: a folder that does not exist, an empty path and a path that is
    // itself a folder. Each is refused at the start, before any list is sent.
    for (const auto& bad : {dir.path() / "missing" / "export.csv", fs::path(), dir.path()}) {
        SCOPED_TRACE(bad.string());
        const auto refused = create_file_exporter({bad, true}, runtime_.executor());
        ASSERT_FALSE(refused);
        EXPECT_EQ("Starting file export failed: " + to_string(refused.error()),
                  "Starting file export failed: Failed to write CSV file");
    }
}

TEST_F(FileExporterTest, NewerListCancelsARunningExport) {
    constexpr std::string_view kStillRunning =
        "Previous file export was still running, aborting previous export and starting anew";
    const TempDir dir;
    const auto path = dir.path() / "export.csv";
    const auto exporter = start(path);
    const dvk_tracing::ScopedCapture capture;
    // Large enough that its writer is still busy when the second list, queued
    // right behind it, arrives.
    send(exporter, rows(300000, "first"));
    // Kept in a variable because the send takes its list by value, and the same rows are needed
    // again for the expected text.
    const auto second = rows(3, "second");
    send(exporter, second);
    EXPECT_TRUE(capture->wait_for_message(kStillRunning));
    // The wait compares the whole content, so the first list does not satisfy it.
    ASSERT_TRUE(eventually_holds(path, csv(second)));

    // The second list's writer counts as done only just after its file is in
    // place: a list that comes in between aborts it all the same, and the one
    // after that finds the outcome. Every list logs one of the two lines.
    const auto third = rows(1, "third");
    // Adds up both possible messages, so a rise means that the latest list was handled, whichever
    // way it went.
    const auto outcomes = [&] {
        return capture->count("File export succeeded") + capture->count(kStillRunning);
    };
    for (int sent = 0; sent < 10 && capture->count("File export succeeded") == 0; ++sent) {
        // Taken before the send; counting afterwards could already include the new message, and
        // the wait would never see a rise.
        const auto before = outcomes();
        send(exporter, third);
        ASSERT_TRUE(run(dvk_runtime::testing::eventually([&] { return outcomes() > before; })));
    }
    // The loop stops at the first success. More than ten tries without one end it as well and fail
    // here.
    EXPECT_EQ(capture->count("File export succeeded"), 1U);
    ASSERT_TRUE(eventually_holds(path, csv(third)));
    EXPECT_EQ(capture->count("File export failed"), 0U);
    // The cancelled writer left no temporary file behind.
    ASSERT_TRUE(
        run(dvk_runtime::testing::eventually([&] { return files_in(dir.path()).size() == 1; })));
}

TEST_F(FileExporterTest, FailedExportIsReportedWithTheFollowingList) {
    const TempDir dir;
    const auto folder = dir.path() / "sub";
    fs::create_directory(folder);
    const auto path = folder / "export.csv";
    const auto exporter = start(path);
    // The folder has to exist while the exporter starts, because an unwritable path is refused
    // then. Removing it afterwards makes the later writing fail instead.
    fs::remove_all(folder);
    const dvk_tracing::ScopedCapture capture;
    // An outcome is logged only when the following list finds its writer
    // done; keep sending until one does.
    for (int sent = 0; sent < 1000 && capture->count("File export failed") == 0; ++sent) {
        // Sends without waiting in between, up to 1000 times: a list that finds the writer still
        // busy aborts it, and one that finds it done reports its failure.
        send(exporter, rows(1, "lost"));
    }
    const auto failed = capture->wait_for_message("File export failed");
    ASSERT_TRUE(failed);
    // A failed export is a warning and leaves the actor running, which the last part of the test
    // relies on when it sends again.
    EXPECT_EQ(failed->level, dvk_tracing::Level::Warn);
    EXPECT_EQ(failed->target, "mevra_opcua_server::exporter");
    EXPECT_EQ(failed->fields.at("error"), "Failed to write CSV file");

    // The following export starts from scratch.
    fs::create_directory(folder);
    // Differs from the lost lists in name and length, so finding it in the file proves that this
    // export was written.
    const auto back = rows(2, "back");
    send(exporter, back);
    EXPECT_TRUE(eventually_holds(path, csv(back)));
}

}  // namespace
}  // namespace mevra_opcua_server
