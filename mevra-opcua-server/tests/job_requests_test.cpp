/*
 * Checks how a tree of Mevra objects becomes job requests. Each test builds or borrows a MevraNode
 * tree, passes it through convert_tree and collect_job_requests, and looks the requests up by job
 * id. A tagged sensor, device or group with a numeric id gives a job from an API source to an OPC
 * UA sink; a sensor gives a second one, at its id plus ACKNOWLEDGE_JOB_ID_OFFSET, that carries
 * acknowledgements back to Mevra. The component settings travel as YAML text, so they are compared
 * with golden files or read back with the components' own readers.
 */
#include "mevra_opcua_server/job_requests.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "api_records.hpp"
#include "dvk_tracing/capture.hpp"
#include "dvk_yaml/parse.hpp"
#include "golden_files.hpp"
#include "mevra_api/config_yaml.hpp"
#include "vantic_sink_mevra/config.hpp"
#include "vantic_sink_opcua/config.hpp"
#include "vantic_source_mevra/config.hpp"

namespace mevra_opcua_server {
namespace {

using Tag = MevraNodeKind::Tag;
using vantic_core_job::JobId;

// The objects go in before the sensor, because sensor 1001 hangs below device 2050, which is one
// of them.
OpcUaNode converted_site() {
    MevraNode root = MevraNode::root();
    for (const auto& object : testing::site_objects()) {
        add_tagged_object(root, object, "site");
    }
    add_tagged_sensors(root, {testing::site_sensor()}, "site");
    return convert_tree(root, NodeNameTemplates{}).value();
}

// Returns a reference into the spec, valid only as long as the requests that hold it.
const std::string& config_of(const vantic_core_job::ComponentSpec& spec) {
    return spec.config;
}

TEST(JobRequestsTest, SiteGivesObjectJobsAndTheSensorsAcknowledgementJob) {
    const JobRequests requests =
        collect_job_requests(converted_site(), testing::request_settings());
    std::vector<std::int64_t> ids;
    for (const auto& [id, request] : requests) {
        ids.push_back(id.value());
        EXPECT_EQ(request.job_id, id);
        EXPECT_EQ(request.sources.size(), 1U);
        EXPECT_EQ(request.sinks.size(), 1U);
    }
    // The ids come in ascending order, and the offset puts the acknowledgement job behind the
    // object jobs.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{50, 1001, 2050, 1001 + ACKNOWLEDGE_JOB_ID_OFFSET}));

    struct Golden {
        std::int64_t id;
        std::string source_type, source_id, source_file, sink_type, sink_file;
    };
    const std::vector<Golden> goldens = {
        {50, "group_overview", "Site_A", "group_source.yaml", "opcua_sink", "group_sink.yaml"},
        {2050, "device_overview", "Core_Switch", "device_source.yaml", "opcua_sink",
         "device_sink.yaml"},
        {1001, "sensor_overview", "Ping_8_8_8_8", "sensor_source.yaml", "opcua_sink",
         "sensor_sink.yaml"},
        {1001 + ACKNOWLEDGE_JOB_ID_OFFSET, "opcua_alarm_source", "alarm", "alarm_source.yaml",
         "mevra_api_ack_sink", "ack_sink.yaml"},
    };
    for (const Golden& g : goldens) {
        SCOPED_TRACE(g.source_file);
        const auto& request = requests.at(JobId(g.id));
        EXPECT_EQ(request.sources[0].component_type, g.source_type);
        ASSERT_TRUE(request.sources[0].id);
        EXPECT_EQ(request.sources[0].id->text(), g.source_id);
        EXPECT_EQ(config_of(request.sources[0]), testing::golden(g.source_file));
        EXPECT_EQ(request.sinks[0].component_type, g.sink_type);
        EXPECT_FALSE(request.sinks[0].id);
        EXPECT_EQ(config_of(request.sinks[0]), testing::golden(g.sink_file));
    }
    // The update interval of 30 s becomes a trigger in milliseconds. The acknowledgement job has
    // no interval, since it acts when an alarm is acknowledged.
    EXPECT_EQ(requests.at(JobId(1001)).trigger,
              vantic_core_job::TriggerType::interval_millis(30000));
    EXPECT_EQ(requests.at(JobId(1001 + ACKNOWLEDGE_JOB_ID_OFFSET)).trigger,
              vantic_core_job::TriggerType::async());
}

// The golden files fix the text alone; this test shows that the readers find the same values under
// the keys the writer uses.
TEST(JobRequestsTest, TextsReadBackThroughTheFactoriesReaders) {
    const JobRequestSettings wanted = testing::request_settings();
    const JobRequests requests = collect_job_requests(converted_site(), wanted);

    auto group =
        vantic_source_mevra::read_group_overview_config(requests.at(JobId(50)).sources[0].config);
    ASSERT_TRUE(group) << to_string(group.error());
    EXPECT_EQ(*group, (vantic_source_mevra::GroupOverviewSourceType{50, wanted.api}));
    auto device = vantic_source_mevra::read_device_overview_config(
        requests.at(JobId(2050)).sources[0].config);
    ASSERT_TRUE(device) << to_string(device.error());
    EXPECT_EQ(*device, (vantic_source_mevra::DeviceOverviewSourceType{2050, wanted.api}));
    auto sensor = vantic_source_mevra::read_sensor_overview_config(
        requests.at(JobId(1001)).sources[0].config);
    ASSERT_TRUE(sensor) << to_string(sensor.error());
    EXPECT_EQ(*sensor, (vantic_source_mevra::SensorOverviewSourceRaw{1001, wanted.api}));

    auto sink =
        vantic_sink_opcua::parse_opcua_sink_config(requests.at(JobId(1001)).sinks[0].config);
    ASSERT_TRUE(sink) << to_string(sink.error());
    EXPECT_EQ(sink->server, wanted.server);
    // An object's node has the object's own id in namespace 1, so the parent node here is device
    // 2050.
    EXPECT_EQ(sink->node, opcua_binding::node_id_numeric(1, 1001));
    EXPECT_EQ(sink->parent_node, opcua_binding::node_id_numeric(1, 2050));
    EXPECT_EQ(sink->browse_name, "Ping");
    EXPECT_EQ(sink->display_name, "Ping 8.8.8.8");
    EXPECT_EQ(sink->subfolder,
              (vantic_sink_opcua::SubFolderConfig{"Channel ", "Channels", "Channels"}));
    ASSERT_TRUE(sink->alarm);
    // The alarm's fields are addressed as source id, slash, field name. The sink's text therefore
    // depends on the source id of the same request, and a change to how that id is made must reach
    // both.
    EXPECT_EQ(sink->alarm->observe.to_text(), "Ping_8_8_8_8/status_display");
    EXPECT_EQ(sink->alarm->condition, "DOWN");
    EXPECT_EQ(sink->alarm->acknowledged_condition, "DOWN_ACKNOWLEDGED");
    EXPECT_EQ(sink->alarm->severity, 500);
    // The message has to refer to a field and not be a fixed text; the next line dereferences the
    // pointer.
    ASSERT_NE(sink->alarm->message.field_ref(), nullptr);
    EXPECT_EQ(sink->alarm->message.field_ref()->to_text(), "Ping_8_8_8_8/message");
    EXPECT_TRUE(sink->array_fields.empty());
    EXPECT_FALSE(sink->description);

    auto device_sink =
        vantic_sink_opcua::parse_opcua_sink_config(requests.at(JobId(2050)).sinks[0].config);
    ASSERT_TRUE(device_sink) << to_string(device_sink.error());
    // The alarm and the subfolder for channels belong to the sensor's sink; the device's sink has
    // neither.
    EXPECT_FALSE(device_sink->alarm);
    EXPECT_FALSE(device_sink->subfolder);

    // The alarm source and the acknowledgement sink, key by key.
    const auto& ack = requests.at(JobId(1001 + ACKNOWLEDGE_JOB_ID_OFFSET));
    auto source = dvk_yaml::parse(ack.sources[0].config);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->find("address")->text(), "localhost");
    EXPECT_EQ(source->find("port")->text(), "4840");
    EXPECT_EQ(source->find("sensor_id")->text(), "1001");
    // The alarm source watches the node that the sensor's own sink writes, 1001 in namespace 1. It
    // is written in the wrapped `NodeId(...)` form, which parse_node_id has to accept.
    EXPECT_EQ(source->find("condition_source")->text(), "NodeId(ns=1;i=1001)");
    EXPECT_TRUE(opcua_binding::parse_node_id(source->find("condition_source")->text()));
    auto ack_sink = dvk_yaml::parse(ack.sinks[0].config);
    ASSERT_TRUE(ack_sink);
    // `!const` marks a value fixed when the job is made, `!ref` one taken from a source field:
    // "alarm/comment" is the field `comment` of the source "alarm".
    EXPECT_EQ(ack_sink->find("sensor_id")->tag(), "!const");
    EXPECT_EQ(ack_sink->find("sensor_id")->type(), dvk_yaml::ScalarType::Int);
    EXPECT_EQ(ack_sink->find("message")->tag(), "!ref");
    EXPECT_EQ(ack_sink->find("message")->text(), "alarm/comment");
    EXPECT_EQ(ack_sink->find("do_ack")->text(), "alarm/acknowledge");
    // find() gives null for a key that is absent, so an acknowledgement without a duration leaves
    // the key out.
    EXPECT_EQ(ack_sink->find("ack_duration"), nullptr);
    const auto read_back = vantic_sink_mevra::read_config(ack.sinks[0].config);
    ASSERT_TRUE(read_back) << to_string(read_back.error());
    // Twice the update interval of 30 s, which is longer than the 15 s minimum.
    EXPECT_EQ(read_back->in_flight, std::chrono::seconds(60));
    auto api = mevra_api::read_api_config(*ack_sink);
    // The reader of the connection keys refuses nothing it does not know.
    ASSERT_TRUE(api) << to_string(api.error());
    EXPECT_EQ(*api, wanted.api);
}

// An acknowledgement may be on its way to Mevra, its tries again included,
// for as long as the alarm waits for it: 15 s or two update intervals,
// whichever is longer; the longest intervals the settings take give the
// longest time a duration holds, not one that wrapped.
TEST(JobRequestsTest, AnAcknowledgementMayTakeAsLongAsItsAlarmWaitsForIt) {
    // The largest number of seconds whose milliseconds still fit an unsigned 64-bit integer. Twice
    // that does not fit, so the doubling has to be limited and not merely converted.
    constexpr std::uint64_t kLongestInterval = std::numeric_limits<std::uint64_t>::max() / 1000;
    const std::string longest = std::to_string(std::numeric_limits<std::int64_t>::max());
    // The cases sit on both sides of each limit. Two intervals of 7 s make 14000 ms, below the
    // minimum, and two of 8 s make 16000 ms. 4'611'686'018'427'387 s doubled is
    // 9'223'372'036'854'774'000 ms, just within a signed 64-bit integer; one second more gives
    // 9'223'372'036'854'776'000, which is past its maximum of 9'223'372'036'854'775'807 and is
    // held there.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {1, "15000"},
        {7, "15000"},
        {8, "16000"},
        {30, "60000"},
        {3600, "7200000"},
        {4'611'686'018'427'387, "9223372036854774000"},
        {4'611'686'018'427'388, longest},
        {kLongestInterval, longest},
    };
    for (const auto& [interval, in_flight] : cases) {
        SCOPED_TRACE(interval);
        JobRequestSettings settings = testing::request_settings();
        settings.update_interval = interval;
        const JobRequests requests = collect_job_requests(converted_site(), settings);
        const auto sink =
            dvk_yaml::parse(requests.at(JobId(1001 + ACKNOWLEDGE_JOB_ID_OFFSET)).sinks[0].config);
        ASSERT_TRUE(sink);
        ASSERT_NE(sink->find("in_flight_ms"), nullptr);
        EXPECT_EQ(sink->find("in_flight_ms")->text(), in_flight);
    }
}

TEST(JobRequestsTest, NamesWithYamlSyntaxReadBackUnchanged) {
    // Written without quotes, these would change or break: " # " starts a comment, "null" and
    // "123" lose their string type, outer blanks are dropped, and "*alias" refers to an anchor
    // that does not exist.
    const std::vector<std::string> names = {"a # b",  "key: value", "two\nlines", "'quoted'",
                                            "- dash", "!tag",       "*alias",     "null",
                                            "123",    " padded "};
    JobRequestSettings wanted = testing::request_settings();
    wanted.api.api_key = "key # with: specials";
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        MevraNode root = MevraNode::root();
        MevraNode::add_child(
            root, MevraNode{MevraId::number(9), MevraNodeKind::sensor({}), name, {"t"}, {}});
        // With these templates the display name is the object's name and nothing else, so it can
        // be compared directly below.
        auto tree = convert_tree(root, NodeNameTemplates{"%TYPE", "%NAME", "%NAME"});
        ASSERT_TRUE(tree);
        const JobRequests requests = collect_job_requests(*tree, wanted);
        ASSERT_EQ(requests.size(), 2U);
        auto sink =
            vantic_sink_opcua::parse_opcua_sink_config(requests.at(JobId(9)).sinks[0].config);
        ASSERT_TRUE(sink) << to_string(sink.error());
        EXPECT_EQ(sink->display_name, name);
        EXPECT_EQ(sink->node, tree->children.begin()->second.node_id.id);
        auto source = vantic_source_mevra::read_sensor_overview_config(
            requests.at(JobId(9)).sources[0].config);
        ASSERT_TRUE(source) << to_string(source.error());
        EXPECT_EQ(source->api, wanted.api);
        auto alarm =
            dvk_yaml::parse(requests.at(JobId(9 + ACKNOWLEDGE_JOB_ID_OFFSET)).sources[0].config);
        ASSERT_TRUE(alarm) << to_string(alarm.error());
        auto condition = opcua_binding::parse_node_id(alarm->find("condition_source")->text());
        ASSERT_TRUE(condition);
        // Sink and alarm source get the node id in separate texts, and both must name the same
        // node for an acknowledgement to reach its alarm.
        EXPECT_EQ(*condition, sink->node);
    }
}

// All jobs share one id space, so two requests with the same id could not both be kept. The ids
// here are the likely clashes: small numbers, a pair that differs by a million, and both ends of
// the 32-bit range. The offset is 10'000'000'000, so even the lowest id gives 7'852'516'352, still
// above the highest object id, 2'147'483'647.
TEST(JobRequestsTest, SpecialJobIdsAreOutOfReachOfObjectIds) {
    MevraNode root = MevraNode::root();
    MevraNode::add_child(
        root, MevraNode{MevraId::number(2), MevraNodeKind::sensor({}), "two", {"t"}, {}});
    MevraNode::add_child(
        root, MevraNode{MevraId::number(1'000'005), MevraNodeKind(Tag::Group), "big", {"t"}, {}});
    MevraNode::add_child(
        root, MevraNode{MevraId::number(5), MevraNodeKind::sensor({}), "five", {"t"}, {}});
    MevraNode::add_child(
        root,
        MevraNode{MevraId::number(2'147'483'647), MevraNodeKind::sensor({}), "max", {"t"}, {}});
    // The minimum is written as a difference because 2'147'483'648 does not fit an int, so
    // negating it would give a wider type.
    MevraNode::add_child(
        root,
        MevraNode{
            MevraId::number(-2'147'483'647 - 1), MevraNodeKind::sensor({}), "min", {"t"}, {}});
    const JobRequests requests = collect_job_requests(
        convert_tree(root, NodeNameTemplates{}).value(), testing::request_settings());
    // Four sensors with two jobs each and one group with a single job.
    ASSERT_EQ(requests.size(), 9U);
    for (const auto& [id, request] : requests) {
        SCOPED_TRACE(id.value());
        EXPECT_FALSE(is_summary_job_id(id));
        // The source type tells what a job really is, independently of the id predicates under
        // test, and exactly one of the three must hold for each id.
        const bool ack = request.sources[0].component_type == "opcua_alarm_source";
        EXPECT_EQ(is_acknowledge_job_id(id), ack);
        EXPECT_EQ(is_object_job_id(id), !ack);
    }
    EXPECT_EQ(requests.at(JobId(2)).sources[0].component_type, "sensor_overview");
    EXPECT_EQ(requests.at(JobId(1'000'005)).sources[0].component_type, "group_overview");
    EXPECT_EQ(requests.at(acknowledge_job_id(JobId(5))).sources[0].component_type,
              "opcua_alarm_source");
    // With an offset of only a million, sensor 5's acknowledgement job would land on group
    // 1'000'005.
    EXPECT_NE(acknowledge_job_id(JobId(5)), JobId(1'000'005));
    EXPECT_NE(SENSOR_SUMMARY_JOB_ID, JobId(2));
    EXPECT_TRUE(is_summary_job_id(SENSOR_SUMMARY_JOB_ID));
    EXPECT_TRUE(is_summary_job_id(tag_summary_job_id(0)));
    EXPECT_FALSE(is_acknowledge_job_id(SENSOR_SUMMARY_JOB_ID));
    EXPECT_FALSE(is_acknowledge_job_id(tag_summary_job_id(3)));
}

TEST(JobRequestsTest, NodesWithoutJobsAndNodesThatFail) {
    // The capture has to be in place before the requests are collected, or the error would go
    // unrecorded.
    dvk_tracing::ScopedCapture capture;
    MevraNode root = MevraNode::root();
    // The probe is tagged and still gives no job; of its children only sensor 6 does. Each of the
    // others fails for a different reason: no tag, a kind without jobs, an id that is not a
    // number.
    MevraNode probe{MevraId::number(1), MevraNodeKind(Tag::Probe), "tagged probe", {"t"}, {}};
    MevraNode::add_child(
        probe, MevraNode{MevraId::number(3), MevraNodeKind(Tag::Device), "untagged", {}, {}});
    MevraNode::add_child(
        probe, MevraNode{MevraId::number(4), MevraNodeKind(Tag::Channel), "channel", {"t"}, {}});
    MevraNode::add_child(
        probe, MevraNode{MevraId::string("abc"), MevraNodeKind(Tag::Device), "text id", {"t"}, {}});
    MevraNode::add_child(
        probe, MevraNode{MevraId::number(6), MevraNodeKind::sensor({}), "1st Ping", {"t"}, {}});
    MevraNode::add_child(root, std::move(probe));
    const JobRequests requests = collect_job_requests(
        convert_tree(root, NodeNameTemplates{}).value(), testing::request_settings());
    // Both belong to sensor 6, its own job and the one for acknowledgements: the node that fails
    // does not stop the others.
    ASSERT_EQ(requests.size(), 2U);
    const auto& sensor = requests.at(JobId(6));
    // An underscore is put before a leading digit, and the alarm's field reference below has to
    // use the same altered id.
    EXPECT_EQ(sensor.sources[0].id->text(), "_1st_Ping");
    auto sink = vantic_sink_opcua::parse_opcua_sink_config(sensor.sinks[0].config);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->alarm->observe.to_text(), "_1st_Ping/status_display");

    const auto errors = capture->find("Could not create job request");
    // Only the text id is an error. The probe, the channel and the untagged device are passed over
    // without a log line.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].target, "mevra_opcua_server::job_service::tree::opcua");
    EXPECT_EQ(errors[0].fields.at("error"),
              "The id received from Mevra can not be parsed as a number");
}

// Calls create_source_config directly, because collecting requests skips probes and channels
// silently and so does not show this refusal.
TEST(JobRequestsTest, SourceConfigOnlyForSensorsDevicesAndGroups) {
    for (const Tag tag : {Tag::Root, Tag::Probe, Tag::Channel}) {
        auto source = create_source_config(MevraNodeKind(tag), "n", MevraId::number(1),
                                           testing::request_settings().api);
        ASSERT_FALSE(source);
        EXPECT_EQ(to_string(source.error()),
                  "The source type " + std::string(kind_name(tag)) + " is currently not supported");
    }
}

}  // namespace
}  // namespace mevra_opcua_server
