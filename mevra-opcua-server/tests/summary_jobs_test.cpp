/*
 * Checks the job requests built for the sensor summary and for the per-tag summaries, without
 * running a job. Each request is taken apart again: its source and sink configs are text, which
 * the tests hand to the parsers of the source and sink components, so that what is written can
 * also be read back. Golden files pin the exact text as well, for one request of each kind. The
 * tests share no state; each starts from the same test settings and changes only its own copy.
 */
#include "mevra_opcua_server/summary_jobs.hpp"

#include <gtest/gtest.h>

#include "api_records.hpp"
#include "golden_files.hpp"
#include "mevra_api/config.hpp"
#include "vantic_sink_opcua/config.hpp"
#include "vantic_source_mevra/config.hpp"
#include "vantic_source_mevra/tag_status_summary.hpp"

namespace mevra_opcua_server {
namespace {

using vantic_core_job::JobId;

opcua_binding::NodeId folder() {
    return *opcua_binding::node_id_string(1, "TagStatusSummary");
}

TEST(SummaryJobsTest, SensorSummaryOverAllTags) {
    auto request = create_sensor_summary_job(testing::request_settings(), {"router", "switch"},
                                             SENSOR_SUMMARY_JOB_ID);
    ASSERT_TRUE(request) << to_string(request.error());
    EXPECT_EQ(request->job_id, SENSOR_SUMMARY_JOB_ID);
    EXPECT_EQ(request->trigger, vantic_core_job::TriggerType::interval_millis(30000));
    EXPECT_EQ(request->sources[0].component_type, "tag_status_summary");
    EXPECT_FALSE(request->sources[0].id);
    EXPECT_EQ(request->sinks[0].component_type, "opcua_sink");
    // The exact text is compared here and its meaning below: a change of layout alone fails only
    // the golden comparison, a change of a value fails both.
    EXPECT_EQ(request->sources[0].config, testing::golden("sensor_summary_source.yaml"));
    EXPECT_EQ(request->sinks[0].config, testing::golden("sensor_summary_sink.yaml"));

    auto source = vantic_source_mevra::read_tag_status_summary_config(request->sources[0].config);
    ASSERT_TRUE(source) << to_string(source.error());
    EXPECT_EQ(source->tags, (std::vector<std::string>{"router", "switch"}));
    EXPECT_EQ(source->separator, "|");
    EXPECT_EQ(source->api, testing::request_settings().api);
    // What the summary publishes: its 21 fields.
    EXPECT_EQ(vantic_source_mevra::tag_status_summary_description({}).descriptions.size(), 21U);

    auto sink = vantic_sink_opcua::parse_opcua_sink_config(request->sinks[0].config);
    ASSERT_TRUE(sink) << to_string(sink.error());
    EXPECT_EQ(opcua_binding::to_string(sink->node), "ns=1;s=SensorStatusSummary");
    EXPECT_EQ(sink->parent_node, vantic_sink_opcua::default_parent_node());
    EXPECT_EQ(sink->browse_name, "SensorStatusSummary");
    EXPECT_EQ(sink->display_name, "Sensor Status Summary");
    // Source and sink have to agree on the separator, as the sink splits the lists that the source
    // joined with it.
    EXPECT_EQ(sink->array_fields, summary_array_fields("|"));
    EXPECT_FALSE(sink->alarm);
}

TEST(SummaryJobsTest, WithoutTagsTheSensorSummaryListsNone) {
    JobRequestSettings wanted = testing::request_settings();
    // The setting counts seconds and the trigger milliseconds, so 45 becomes 45000.
    wanted.update_interval = 45;
    auto request = create_sensor_summary_job(wanted, {}, SENSOR_SUMMARY_JOB_ID);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->trigger, vantic_core_job::TriggerType::interval_millis(45000));
    auto source = vantic_source_mevra::read_tag_status_summary_config(request->sources[0].config);
    ASSERT_TRUE(source) << to_string(source.error());
    EXPECT_TRUE(source->tags.empty());
}

TEST(SummaryJobsTest, TagSummaryNodeIdentifiersInPascalCase) {
    // A separator such as a space, "_" or "-" is dropped and the next letter raised, other letters
    // are lowered, and "#" and ":" stay: "a # b: c" gives "A#B:C". "router" and "ROUTER" therefore
    // share one identifier.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"router", "RouterStatusSummary"},  {"my_tag", "MyTagStatusSummary"},
        {"ABC", "AbcStatusSummary"},        {"tag2", "Tag2StatusSummary"},
        {"ROUTER", "RouterStatusSummary"},  {"my-tag", "MyTagStatusSummary"},
        {"a # b: c", "A#B:CStatusSummary"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [tag, identifier] = cases[i];
        SCOPED_TRACE(tag);
        auto request = create_tag_status_summary_job(testing::request_settings(),
                                                     tag_summary_job_id(i), tag, folder());
        ASSERT_TRUE(request) << to_string(request.error());
        EXPECT_EQ(request->job_id, tag_summary_job_id(i));
        auto sink = vantic_sink_opcua::parse_opcua_sink_config(request->sinks[0].config);
        ASSERT_TRUE(sink) << to_string(sink.error());
        EXPECT_EQ(opcua_binding::to_string(sink->node), "ns=1;s=" + identifier);
        EXPECT_EQ(sink->parent_node, folder());
        // The browse name is the same for every tag; the node id carries the converted tag and the
        // display name the tag as it was written.
        EXPECT_EQ(sink->browse_name, "TagStatusSummary");
        EXPECT_EQ(sink->display_name, tag);
        auto source =
            vantic_source_mevra::read_tag_status_summary_config(request->sources[0].config);
        ASSERT_TRUE(source) << to_string(source.error());
        EXPECT_EQ(source->tags, std::vector<std::string>{tag});
    }
    auto router = create_tag_status_summary_job(testing::request_settings(), tag_summary_job_id(0),
                                                "router", folder());
    ASSERT_TRUE(router);
    EXPECT_EQ(router->sinks[0].config, testing::golden("router_summary_sink.yaml"));
}

TEST(SummaryJobsTest, TagWithNulCannotBecomeANodeId) {
    // The length 3 is needed: without it the string would end at the NUL and the tag would be a
    // plain "a".
    auto request = create_tag_status_summary_job(testing::request_settings(), tag_summary_job_id(0),
                                                 std::string("a\0b", 3), folder());
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().kind(), TreeError::Kind::InvalidOpcUaString);
}

TEST(SummaryJobsTest, ArrayFieldsTurnSensorIdsIntoNodeIds) {
    const auto fields = summary_array_fields("|");
    ASSERT_EQ(fields.size(), 1U);
    EXPECT_EQ(fields[0].prefix, "sensors_");
    EXPECT_EQ(fields[0].separator, "|");
    // The sensor id takes the place of "${}", so a list "12|15" becomes the nodes ns=1;i=12 and
    // ns=1;i=15.
    EXPECT_EQ(fields[0].format, "ns=1;i=${}");
    EXPECT_EQ(fields[0].data_type, vantic_sink_opcua::SupportedDataType::NodeId);
    // Tag jobs are numbered upwards from the first id by their index, so index 0 gets the first id
    // itself.
    EXPECT_EQ(tag_summary_job_id(2), JobId(TAG_SUMMARY_FIRST_JOB_ID + 2));
}

}  // namespace
}  // namespace mevra_opcua_server
