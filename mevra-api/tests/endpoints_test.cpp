#include "mevra_api/endpoints.hpp"

#include <gtest/gtest.h>

#include "dvk_tracing/capture.hpp"
#include "test_support.hpp"

namespace mevra_api {
namespace {

using testing::ApiTest;

template <class T>
std::vector<std::string> ids(const std::vector<T>& objects) {
    return ids_of(objects);
}

std::string query_value(const std::string& query, const std::string& name) {
    const auto start = query.find(name + "=");
    if (start == std::string::npos) {
        return {};
    }
    const auto from = start + name.size() + 1;
    return query.substr(from, query.find('&', from) - from);
}

class EndpointsTest : public ApiTest {};

TEST(FilterTest, BuildsFilterTextsAndRefusesUnsafeOnes) {
    EXPECT_EQ(*tags_filter({"opc_tag"}), "basic.tags contains \"opc_tag\"");
    EXPECT_EQ(*tags_filter({"a", "b"}), "basic.tags contains \"a\" or basic.tags contains \"b\"");
    EXPECT_EQ(*tags_filter({}), "");
    EXPECT_EQ(*descendants_filter({"10", "20"}), "descendants id in [\"10\", \"20\"]");
    for (const std::string bad : {"a\"b", "a\\", "\""}) {
        SCOPED_TRACE(bad);
        const auto tags = tags_filter({"ok", bad});
        EXPECT_FALSE(tags);
        if (!tags) {
            EXPECT_EQ(tags.error().kind(), ApiError::Kind::InvalidRequestFilter);
            EXPECT_EQ(tags.error().detail(), bad);
        }
        EXPECT_FALSE(descendants_filter({bad}));
    }
}

TEST(ChannelIdTest, NumberAfterTheLastDot) {
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
        {"1234.7", 7},
        {"1234.-1", -1},
        {"12.34.5", 5},
        {"1234.+3", 3},
        {"1.2147483647", 2147483647},
        {"1.-2147483648", -2147483648},
        {"1234.", {}},
        {"1234.x", {}},
        {"1234.2147483648", {}},
        {"1234.+", {}},
        {"1234.-", {}},
        {"1234.1x", {}},
        {"1234.+-1", {}},
        {"1234. 1", {}},
    };
    for (const auto& [id, number] : cases) {
        SCOPED_TRACE(id);
        const auto parsed = parse_channel_id(id);
        if (number) {
            EXPECT_EQ(parsed, *number);
        } else {
            EXPECT_FALSE(parsed);
            if (!parsed) {
                EXPECT_EQ(to_string(parsed.error()), "Channel ID is not an integer");
            }
        }
    }
    const auto no_dot = parse_channel_id("1234");
    ASSERT_FALSE(no_dot);
    EXPECT_EQ(to_string(no_dot.error()), "Expected channel ID '1234' to be separated by '.'");
}

TEST(JoinTest, DropsChannelsWithoutMeasurementOrNumber) {
    dvk_tracing::ScopedCapture capture;
    NewSensorOverview sensor{"7", "Ping", ObjectStatus::Down, std::nullopt, "Ping",
                             {},  "/s/7", ObjectKind::Sensor};
    const std::vector<NewChannelInfo> data = {
        {{"7.0", "a"}, LastMeasurement{1, 2}},
        {{"7.1", "b"}, std::nullopt},
        {{"7", "c"}, LastMeasurement{3, 4}},
        {{"7.2", "d"}, LastMeasurement{5, 6}},
    };
    const auto overview = sensor_overview_from_raw(sensor, data);
    EXPECT_EQ(overview.message, "");
    EXPECT_EQ(overview.reference, (ReferencedObject{"7", ObjectKind::Sensor, "Ping", "/s/7"}));
    EXPECT_EQ(overview.channels, (std::vector<ChannelValue>{{"a", {1, 2}, 0}, {"d", {5, 6}, 2}}));
    const auto skipped = capture->find("skipped channel without measurement");
    ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(skipped[0].target, "mevra_api::dto::sensor_overview");
    EXPECT_EQ(skipped[0].level, dvk_tracing::Level::Debug);
    const auto bad = capture->find("skipped un-deserializable channel");
    ASSERT_EQ(bad.size(), 1U);
    EXPECT_EQ(bad[0].fields.at("err"), "Expected channel ID '7' to be separated by '.'");
}

TEST_F(EndpointsTest, ObjectsAndSensorsByTag) {
    start({.page_size = 2});
    const auto client = http_client();
    const auto objects = run(get_objects_by_tag(client, "opc_tag"));
    ASSERT_TRUE(objects) << dvk_common::error_chain_text(objects.error());
    EXPECT_EQ(ids(*objects),
              (std::vector<std::string>{"1", "2001", "3000", "4000", "4001", "4003", "4005"}));
    EXPECT_EQ((*objects)[1].reference,
              (ReferencedObject{"2001", ObjectKind::Group, "Servers", ""}));
    EXPECT_EQ((*objects)[2].path.back().name, "Network Infrastructure");
    EXPECT_EQ(logged().at(0).query, "filter=basic.tags+contains+%22opc_tag%22&include=path");

    ASSERT_TRUE(api().clear_requests());
    const auto sensors = run(get_sensors_by_tags(client, {"export_tag", "datacenter"}));
    ASSERT_TRUE(sensors) << dvk_common::error_chain_text(sensors.error());
    EXPECT_EQ(ids(*sensors), (std::vector<std::string>{"4001", "4002", "4004", "4005"}));
    EXPECT_EQ(query_value(logged().at(0).query, "filter"),
              "basic.tags+contains+%22export_tag%22+or+basic.tags+contains+%22datacenter%22");

    const auto refused = run(get_sensors_by_tags(client, {"a\"b"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ApiError::Kind::InvalidRequestFilter);
    ASSERT_TRUE(api().clear_requests());
    EXPECT_FALSE(run(get_objects_by_tag(client, "x\\")));
    EXPECT_TRUE(logged().empty());
}

TEST_F(EndpointsTest, DescendantsOfObjects) {
    start();
    const auto client = http_client();
    const std::vector<ObjectOverview> parents = {{"2000", "", {}, {}}, {"3002", "", {}, {}}};
    const auto sensors = run(get_descendant_sensors(client, parents));
    ASSERT_TRUE(sensors) << dvk_common::error_chain_text(sensors.error());
    EXPECT_EQ(ids(*sensors), (std::vector<std::string>{"4000", "4001", "4002", "4003", "4004"}));
    EXPECT_EQ(query_value(logged().at(0).query, "filter"),
              "descendants+id+in+%5b%222000%22%2c+%223002%22%5d");
    const auto objects =
        run(get_descendant_objects(client, std::vector<ObjectOverview>{{"2001", "", {}, {}}}));
    ASSERT_TRUE(objects);
    EXPECT_EQ(ids(*objects), (std::vector<std::string>{"3002", "3003", "4003", "4004", "4005"}));

    ASSERT_TRUE(api().clear_requests());
    const auto none = run(get_descendant_sensors(client, std::vector<ObjectOverview>{}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(run(get_descendant_objects_of(client, {}))->empty());
    EXPECT_TRUE(logged().empty());
}

TEST_F(EndpointsTest, SensorOverviews) {
    start();
    const auto client = http_client();
    dvk_tracing::ScopedCapture capture;
    const auto overview = run(get_sensor_overview(client, 4001));
    ASSERT_TRUE(overview) << dvk_common::error_chain_text(overview.error());
    EXPECT_EQ(overview->status, ObjectStatus::Warning);
    EXPECT_EQ(overview->message, "Traffic above 80 %");
    EXPECT_EQ(overview->kind_name, "SNMP Traffic");
    EXPECT_EQ(overview->reference,
              (ReferencedObject{"4001", ObjectKind::Sensor, "SNMP Traffic Port 1",
                                "/api/v2/sensors/4001"}));
    EXPECT_EQ(overview->path.size(), 4U);
    EXPECT_EQ(overview->channels,
              (std::vector<ChannelValue>{{"Traffic In", {81234567, 81.2}, 0},
                                         {"Traffic Out", {12345678, 12.3}, 1}}));
    EXPECT_EQ(capture->count("skipped channel without measurement"), 1U);
    auto requests = logged();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(requests[0].url, "/api/v2/sensors/4001?include=path");
    EXPECT_EQ(requests[1].url, "/api/v2/sensors/4001/data");
    EXPECT_EQ(capture->find("Request object from").at(0).spans,
              (std::vector<std::string>{"get_sensor_overview"}));

    const auto listed = run(get_sensors_by_tags(client, {"opc_tag"}));
    ASSERT_TRUE(listed && listed->size() == 4U);
    const auto overviews = run(get_sensor_overviews(client, *listed));
    ASSERT_TRUE(overviews);
    EXPECT_EQ(ids(*overviews), ids(*listed));
    EXPECT_EQ(overviews->at(3).channels.size(), 2U);

    ASSERT_TRUE(api().add_rule({.path = "/api/v2/sensors/4001/data", .status = 500}));
    ASSERT_TRUE(api().clear_requests());
    const auto failed = run(get_sensor_overviews(client, *listed));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().status(), 500);
    EXPECT_EQ(logged().size(), 2U);  // the ones after it are not asked for
}

TEST_F(EndpointsTest, MissingSensorMakesNoDataRequest) {
    start();
    dvk_tracing::ScopedCapture capture;
    const auto overview = run(get_sensor_overview(http_client(), 999));
    ASSERT_FALSE(overview);
    EXPECT_EQ(overview.error().kind(), ApiError::Kind::ResponseNotOk);
    EXPECT_EQ(overview.error().status(), 404);
    EXPECT_EQ(logged().size(), 1U);
    const auto errors = capture->find("Failed to get sensor overview");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].level, dvk_tracing::Level::Error);
    EXPECT_EQ(errors[0].fields.at("error"), "Expected StatusCode 200 but got 404 Not Found");
    EXPECT_EQ(errors[0].spans, (std::vector<std::string>{"get_sensor_overview"}));
    // The quiet read fails the same way and leaves the telling to its caller.
    const auto quiet = run(read_sensor_overview(http_client(), 999));
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().status(), 404);
    EXPECT_EQ(capture->count("Failed to get sensor overview"), 1U);
    EXPECT_EQ(logged().size(), 2U);
}

TEST_F(EndpointsTest, DevicesAndGroups) {
    start();
    const auto client = http_client();
    const auto device = run(get_device_overview(client, 3001));
    ASSERT_TRUE(device) << dvk_common::error_chain_text(device.error());
    EXPECT_EQ(device->status, ObjectStatus::Down);
    EXPECT_EQ(device->reference,
              (ReferencedObject{"3001", ObjectKind::Device, "fw-01", "/api/v2/devices/3001"}));
    EXPECT_EQ(device->path.back().id, "2000");
    const auto group = run(get_group_overview(client, 2001));
    ASSERT_TRUE(group) << dvk_common::error_chain_text(group.error());
    EXPECT_EQ(group->name, "Servers");
    EXPECT_EQ(group->reference.type, ObjectKind::Group);
    EXPECT_EQ(logged().at(1).url, "/api/v2/groups/2001?include=path");
    EXPECT_EQ(run(get_group_overview(client, 3001)).error().status(), 404);
}

TEST_F(EndpointsTest, AcknowledgesASensor) {
    start();
    const auto client = http_client();
    ASSERT_TRUE(api().set_status("4000", "DOWN"));
    EXPECT_EQ(run(get_sensor_overview(client, 4000))->status, ObjectStatus::Down);
    const auto acknowledged = run(acknowledge_sensor(client, 4000, 60, "ok"));
    ASSERT_TRUE(acknowledged) << dvk_common::error_chain_text(acknowledged.error());
    const auto acks = api().acknowledgements();
    ASSERT_TRUE(acks);
    ASSERT_EQ(acks->size(), 1U);
    EXPECT_EQ(acks->at(0).sensor_id, "4000");
    EXPECT_EQ(acks->at(0).duration, 60U);
    EXPECT_EQ(acks->at(0).message, "ok");
    EXPECT_EQ(acks->at(0).content_type, "application/json");
    EXPECT_EQ(run(get_sensor_overview(client, 4000))->status, ObjectStatus::DownAcknowledged);
    EXPECT_EQ(run(acknowledge_sensor(client, 999, 60, "ok")).error().status(), 404);
}

}  // namespace
}  // namespace mevra_api
