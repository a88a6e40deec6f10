// The four kinds against the Mevra API test double, without the frame.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dvk_tracing/capture.hpp"
#include "vantic_source_mevra/sources.hpp"
#include "vantic_source_mevra/testing.hpp"

namespace vantic_source_mevra {
namespace {

using testing::ApiDoubleTest;
using testing::description_of;
using testing::values_of;
using vantic_core_job::DataType;
using vantic_core_job::FieldId;
using vantic_core_job::FieldValue;
using vantic_core_job::MeasurementError;
using vantic_core_job::MeasurementResult;

// Calls the functions of a kind directly and runs each returned task to its result. The kinds are
// passed as const, yet a sensor kind remembers the channels of its last reading, so a test that
// follows its description must keep one kind and use it for every call.
class KindsTest : public ApiDoubleTest {
  protected:
    // Started without a fixture, so the objects asked for below, such as device 3001 or group
    // 2000, are those the double has by default.
    void SetUp() override { start(); }

    DeviceOverviewSourceType device(std::uint32_t id) const { return {id, api_config()}; }
    GroupOverviewSourceType group(std::uint32_t id) const { return {id, api_config()}; }
    SensorOverviewSourceType sensor(std::uint32_t id) const {
        // A sensor source is made from the plain record by a function of its own, where the other
        // kinds are plain aggregates: it also needs the state in which its description is kept.
        return make_sensor_overview_source({id, api_config()});
    }
    TagStatusSummarySourceType tagged(std::vector<std::string> tags,
                                      std::string separator = "|") const {
        return {std::move(tags), std::move(separator), api_config()};
    }

    template <class Kind>
    MeasurementResult acquire(const Kind& kind) {
        return run(acquire_data(kind, client()));
    }
    template <class Kind>
    DescriptionResult try_describe(const Kind& kind) {
        return run(measurement_description(kind, client()));
    }
    template <class Kind>
    vantic_core_job::MeasurementDescription describe(const Kind& kind) {
        auto description = try_describe(kind);
        // An ASSERT can't be used here, because it returns without a value. On failure the test is
        // marked as failed and goes on with an empty description.
        EXPECT_TRUE(description) << to_string(description.error());
        return description.value_or(vantic_core_job::MeasurementDescription{});
    }
};

std::string not_found_text() {
    // Built from the same error type the client reports, so the tests check that its text arrives
    // unchanged without fixing its wording.
    return to_string(mevra_api::ApiError::response_not_ok(404));
}

TEST_F(KindsTest, DevicesAndGroupsGiveNameAndStatusUnderTheirOwnIds) {
    ASSERT_TRUE(api_->set_status("2000", "DOWN"));
    ASSERT_TRUE(api_->set_status("3002", "SUMMED_INFO_DOWN"));
    const auto down = acquire(device(3001));
    ASSERT_TRUE(down) << down.error().text();
    // The status appears twice, as a number and as its text: DOWN is 5 and SUMMED_INFO_DOWN is 16.
    // The field ids depend on the kind: the name is field 0 for a device but field 2 for a group.
    EXPECT_EQ(down->fields, values_of({{0, FieldValue::string("fw-01")},
                                       {1, FieldValue::unsigned_integer(5)},
                                       {2, FieldValue::string("DOWN")}}));
    EXPECT_EQ(acquire(device(3002))->fields,
              values_of({{0, FieldValue::string("web-01")},
                         {1, FieldValue::unsigned_integer(16)},
                         {2, FieldValue::string("SUMMED_INFO_DOWN")}}));
    EXPECT_EQ(acquire(group(2000))->fields,
              values_of({{0, FieldValue::unsigned_integer(5)},
                         {1, FieldValue::string("DOWN")},
                         {2, FieldValue::string("Network Infrastructure")}}));
    // One acquisition is one request.
    const auto device_requests = requests("/api/v2/devices/3001");
    // Counted before the descriptions are read below, because those ask the server too.
    ASSERT_EQ(device_requests.size(), 1U);
    EXPECT_EQ(device_requests[0].query, "include=path");

    EXPECT_EQ(describe(device(3001)), testing::device_description());
    EXPECT_EQ(describe(group(2000)), testing::group_description());
    // The description needs the object to exist.
    const auto unknown = try_describe(device(9));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), mevra_api::ApiError::Kind::ResponseNotOk);
    // These kinds have a fixed description, so even after the acquisitions above there is no
    // change to report.
    EXPECT_FALSE(take_description_changed(device(3001)));
    EXPECT_FALSE(take_description_changed(group(2000)));
}

TEST_F(KindsTest, FailedReadsArriveAsTimeoutOrTheErrorText) {
    // The acquisition is stored as a function so that it runs only once the rule for its case is
    // in place.
    struct Case {
        std::string path;  // the request that fails
        int status;
        std::function<MeasurementResult()> acquire;
    };
    // A sensor needs two requests, for the object and for its channel data, and a summary needs
    // the list and the data of sensors in it. Each of these appears with a path of its own, since
    // a failure in any of them must fail the whole acquisition.
    const std::vector<Case> cases = {
        {"/api/v2/devices/3000", 408, [&] { return acquire(device(3000)); }},
        {"/api/v2/groups/2000", 408, [&] { return acquire(group(2000)); }},
        {"/api/v2/sensors/4000", 408, [&] { return acquire(sensor(4000)); }},
        {"/api/v2/sensors/4000/data", 408, [&] { return acquire(sensor(4000)); }},
        {"/api/v2/experimental/sensors", 408, [&] { return acquire(tagged({"opc_tag"})); }},
        {"/api/v2/devices/3000", 404, [&] { return acquire(device(3000)); }},
        {"/api/v2/groups/2000", 404, [&] { return acquire(group(2000)); }},
        {"/api/v2/sensors/4000/data", 404, [&] { return acquire(sensor(4000)); }},
        // One sensor's channel data fails the whole summary.
        {"/api/v2/sensors/4003/data", 404, [&] { return acquire(tagged({"opc_tag"})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.status));
        // The rule of the case before must go first. The case for the data of sensor 4000, for
        // example, would otherwise still fail at the sensor itself and never show how a failure of
        // its data is handled.
        ASSERT_TRUE(api_->clear_rules());
        add_rule({.path = c.path, .status = c.status});
        const auto result = c.acquire();
        EXPECT_FALSE(result);
        // The check before was an EXPECT, so the loop goes on after an unexpected success; there
        // is then no error to look at.
        if (!result) {
            // Status 408 is the server's own word for a timeout and must give the same error as a
            // request the client gives up on. Other statuses keep the text of the API error.
            EXPECT_EQ(result.error(), c.status == 408 ? MeasurementError::timeout()
                                                      : MeasurementError::other(not_found_text()));
        }
    }
}

TEST_F(KindsTest, ARequestThatTimesOutIsATimeout) {
    // The delay of 8000 ms is far above the 300 ms the client below waits, so the answer can't win
    // the race even on a slow machine.
    add_rule({.path = "/api/v2/sensors/4000", .delay_ms = 8000});
    // A client of its own, whose requests give up well before the answer.
    const auto client = mevra_api::build_client(api_config(), std::chrono::milliseconds(300));
    ASSERT_TRUE(client);
    const auto result = run(acquire_data(sensor(4000), *client));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), MeasurementError::timeout());
}

// The data reply of a sensor with the given channels (number, name, display value).
std::string channel_data(std::uint32_t sensor,
                         const std::vector<std::tuple<int, std::string, double>>& channels) {
    std::string body = "[";
    for (const auto& [number, name, value] : channels) {
        // With only the opening bracket in the body no channel has been written yet, so the comma
        // goes before each channel but the first.
        if (body.size() > 1) {
            body += ",";
        }
        // The channel number is sent only as the part of the id after the dot: sensor 4001 with
        // channel -3 gives "4001.-3". The raw value is fixed at 1 while the display value varies,
        // so a test expecting 7.0 also shows which of the two is used. Names are inserted without
        // escaping and must not contain quotes or backslashes.
        body += "{\"channel\":{\"id\":\"" + std::to_string(sensor) + "." + std::to_string(number) +
                "\",\"name\":\"" + name +
                "\"},\"last_measurement\":{\"value\":1,\"display_value\":" + std::to_string(value) +
                "}}";
    }
    return body + "]";
}

// The steps build on each other through the one kind: each acquisition is compared with the
// description left by the one before, so they can't be reordered or split up freely.
TEST_F(KindsTest, SensorFieldsAndDescriptionFollowItsChannels) {
    const auto kind = sensor(4001);
    // Channels become known only through an acquisition, so before the first one there is nothing
    // to describe.
    EXPECT_EQ(describe(kind), description_of({}));

    const auto first = acquire(kind);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->fields, testing::sensor_4001_values());
    EXPECT_EQ(describe(kind), testing::sensor_description({{0, "Traffic In"}, {1, "Traffic Out"}}));
    // Taking the change also clears it, which is why the same question gives false the second
    // time.
    EXPECT_TRUE(take_description_changed(kind));
    EXPECT_FALSE(take_description_changed(kind));

    // The same channels again, and a failed read, change nothing.
    ASSERT_TRUE(acquire(kind));
    // The rule applies to one request only. It is used up by the failing acquisition right below
    // and can't get in the way of the next rule for the same path.
    add_rule({.path = "/api/v2/sensors/4001/data", .status = 500, .times = 1});
    ASSERT_FALSE(acquire(kind));
    EXPECT_FALSE(take_description_changed(kind));

    // As many channels as before, but other ones: a changed description.
    add_rule({.path = "/api/v2/sensors/4001/data",
              .body = channel_data(4001, {{1, "Traffic Out", 2.5}, {-3, "Below", 1.0}}),
              .times = 1});
    // The channels go from 0 and 1 to 1 and -3. There are two both times, so comparing their
    // number would miss the change.
    const auto replaced = acquire(kind);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->fields.at(FieldId(-3)), FieldValue::float_value(1.0));
    // A measurement holds only what its own reading gave; channel 0 isn't carried over from the
    // one before.
    EXPECT_FALSE(replaced->fields.contains(FieldId(0)));
    EXPECT_TRUE(take_description_changed(kind));
    EXPECT_EQ(describe(kind).descriptions.at(FieldId(-3)).name, "Channel Below");

    // The same ids with another name: a changed description too.
    add_rule({.path = "/api/v2/sensors/4001/data",
              .body = channel_data(4001, {{1, "Traffic Out", 2.5}, {-3, "Renamed", 1.0}}),
              .times = 1});
    ASSERT_TRUE(acquire(kind));
    EXPECT_TRUE(take_description_changed(kind));
    EXPECT_EQ(describe(kind).descriptions.at(FieldId(-3)).name, "Channel Renamed");

    // A channel numbered like a fixed field replaces it.
    add_rule({.path = "/api/v2/sensors/4001/data",
              .body = channel_data(4001, {{1000000, "Odd", 7.0}}),
              .times = 1});
    const auto odd = acquire(kind);
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->fields.at(FieldId(1000000)), FieldValue::float_value(7.0));
    // The description has to follow the value: the field now holds a float, so its name and type
    // must come from the channel as well.
    EXPECT_EQ(describe(kind).descriptions.at(FieldId(1000000)),
              (vantic_core_job::FieldDescription{"Channel Odd", DataType::Float}));
}

// A sensor with the given channels (number, name).
mevra_api::SensorOverview sensor_with(const std::vector<std::pair<int, std::string>>& channels) {
    mevra_api::SensorOverview sensor;
    for (const auto& [number, name] : channels) {
        // The value is left at its default, since a description depends only on a channel's number
        // and name.
        sensor.channels.push_back(mevra_api::ChannelValue{name, {}, number});
    }
    return sensor;
}

// The description made from a sensor's list: the fixed fields, then each
// channel in the list's order, a later one of a number replacing the earlier.
vantic_core_job::MeasurementDescription listed_description(
    const mevra_api::SensorOverview& sensor) {
    // Qualified because the using-declaration above brings in testing::description_of, a different
    // function. Empty channels give the fixed fields alone.
    auto description = vantic_source_mevra::description_of(DescribedChannels{});
    for (const auto& channel : sensor.channels) {
        // A plain insert would keep the first of two channels with one number. For {0, "In"} and
        // {0, "Again"} the field must end up as "Channel Again".
        description.descriptions.insert_or_assign(
            FieldId(channel.number),
            vantic_core_job::FieldDescription{"Channel " + channel.name, DataType::Float});
    }
    return description;
}

// Comparing two descriptions doesn't look at the order of their fields, so the order is taken out
// as a list to be checked separately.
std::vector<FieldId> field_order(const vantic_core_job::MeasurementDescription& description) {
    std::vector<FieldId> order;
    for (const auto& [field, ignored] : description.descriptions) {
        order.push_back(field);
    }
    return order;
}

// The check of a stored description against a sensor read again agrees with
// making the sensor's description and comparing, for every pair of these:
// reordered, renamed, repeated channels and channels numbered like fixed fields.
// The stored one gives the fields in the order of the list it was made from,
// which decides which of two fields of one name is found first.
TEST(SensorDescriptionTest, ACheckedDescriptionEqualsTheOneMadeFromTheSensor) {
    // The checks after the loop use the second and third entries by index, so new sensors belong
    // at the end. Some entries differ as lists but give equal descriptions: {0, "In"}, {0,
    // "Again"} equals {0, "Again"} alone, because the last one counts. "Channel In" must stay
    // different from "In", although it looks like that name with its prefix.
    const std::vector<mevra_api::SensorOverview> sensors = {
        sensor_with({}),
        sensor_with({{0, "In"}, {1, "Out"}}),
        sensor_with({{1, "Out"}, {0, "In"}}),
        sensor_with({{0, "In"}, {1, "Outer"}}),
        sensor_with({{0, "In"}, {1, "Out"}, {2, "Lost"}}),
        sensor_with({{0, "In"}, {0, "Again"}}),
        sensor_with({{0, "Again"}}),
        sensor_with({{0, "Again"}, {0, "In"}}),
        sensor_with({{0, "In"}}),
        sensor_with({{1000000, "Odd"}}),
        sensor_with({{1000000, "Odd"}, {1000000, "Odder"}}),
        sensor_with({{1000000, "Odder"}}),
        sensor_with({{1000002, "name"}}),
        sensor_with({{0, ""}}),
        sensor_with({{0, "Channel In"}}),
        sensor_with({{6, "Traffic"}, {0, "Traffic"}, {3, "Load"}, {6, "Traffic"}}),
    };
    for (std::size_t d = 0; d < sensors.size(); ++d) {
        const auto stored = described_channels(sensors[d]);
        const auto listed = listed_description(sensors[d]);
        EXPECT_EQ(description_of(stored), listed);
        EXPECT_EQ(field_order(description_of(stored)), field_order(listed)) << "sensor " << d;
        for (std::size_t s = 0; s < sensors.size(); ++s) {
            SCOPED_TRACE(::testing::Message() << "stored " << d << ", sensor " << s);
            // The right side is the slow but plain way: make both descriptions in full and compare
            // them. All 256 pairs are tried, each in both directions, since the check treats its
            // two sides differently.
            EXPECT_EQ(describes(stored, sensors[s]), sensor_overview_description(sensors[d]) ==
                                                         sensor_overview_description(sensors[s]));
        }
    }
    // The check is not trivially false: a sensor describes its own description.
    EXPECT_TRUE(describes(described_channels(sensors[1]), sensors[1]));
    // The same two channels in the other order are still the same description.
    EXPECT_TRUE(describes(described_channels(sensors[1]), sensors[2]));
}

// The state starts without a description: the first reading stores one even
// for a sensor without channels; an equal reading stores nothing.
TEST(SensorDescriptionTest, TheStateStoresOnlyADescriptionThatDiffers) {
    SensorDescriptionState state;
    EXPECT_EQ(state.description(), vantic_core_job::MeasurementDescription{});
    // Even without channels a sensor has the fixed fields, which differ from having no description
    // at all.
    EXPECT_TRUE(state.store_if_changed(sensor_with({})));
    EXPECT_EQ(state.description(), sensor_overview_description(sensor_with({})));
    EXPECT_FALSE(state.store_if_changed(sensor_with({})));
    EXPECT_TRUE(state.take_changed());
    EXPECT_FALSE(state.take_changed());

    EXPECT_TRUE(state.store_if_changed(sensor_with({{1, "Out"}, {0, "In"}})));
    // Only the order differs, so the stored description stays and no change is reported.
    EXPECT_FALSE(state.store_if_changed(sensor_with({{0, "In"}, {1, "Out"}})));
    EXPECT_EQ(state.description(),
              sensor_overview_description(sensor_with({{0, "In"}, {1, "Out"}})));
    EXPECT_TRUE(state.store_if_changed(sensor_with({{0, "In"}, {1, "Outer"}})));
}

TEST_F(KindsTest, ASensorWithoutMessageHasAnEmptyOne) {
    const auto result = acquire(sensor(4003));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->fields.at(FieldId(1000003)), FieldValue::string(""));
    // The message field is there and counted even when the server sends no message, so the set of
    // fixed fields doesn't depend on the reading.
    EXPECT_EQ(result->fields.size(), 6U);
}

class TagSummaryTest : public ApiDoubleTest {
  protected:
    // Seven of the eight sensors carry "t" or "u"; the one tagged "other" must never be counted.
    // The ids 12 and 34, both DOWN, have a sensor of another status between them and different
    // tags.
    void SetUp() override {
        auto fixture = mevra_api_double::FixtureFile::write(R"({"sensors": [
            {"id": "12", "name": "a", "status": "DOWN", "tags": ["t"]},
            {"id": "56", "name": "b", "status": "SUMMED_INFO_DOWN", "tags": ["t"]},
            {"id": "34", "name": "c", "status": "DOWN", "tags": ["u"]},
            {"id": "78", "name": "d", "status": "WARNING", "tags": ["t"]},
            {"id": "90", "name": "e", "status": "DOWN_PARTIAL", "tags": ["t"]},
            {"id": "91", "name": "f", "status": "DOWN_ACKNOWLEDGED", "tags": ["u"]},
            {"id": "92", "name": "g", "status": "PAUSED_BY_USER_UNTIL", "tags": ["t"]},
            {"id": "93", "name": "h", "status": "UP", "tags": ["other"]}]})");
        ASSERT_TRUE(fixture) << fixture.error().text;
        // The double is given only the path, so the file object is kept in the fixture for as long
        // as the test runs.
        fixture_.emplace(std::move(*fixture));
        start({.fixture = fixture_->path()});
    }

    MeasurementResult acquire(std::vector<std::string> tags, std::string separator = "|") {
        return run(acquire_data(
            TagStatusSummarySourceType{std::move(tags), std::move(separator), api_config()},
            client()));
    }

    std::optional<mevra_api_double::FixtureFile> fixture_;
};

TEST_F(TagSummaryTest, CountsTheTaggedSensorsByStatus) {
    dvk_tracing::ScopedCapture capture;
    // Seven sensors match. Two are down (12 and 34), and one each is acknowledged (91), partly
    // down (90), paused until a time (92) and in warning (78). That makes six: sensor 56 has a
    // status meant for groups of sensors, so it counts in the total but in no status.
    const auto result = acquire({"t", "u"});
    ASSERT_TRUE(result) << result.error().text();
    // total down down_ack down_partial collecting none paused_by_dependency paused_by_license
    // paused_by_parent paused_by_schedule paused_by_user paused_by_user_until
    // probe_disconnected unknown unusual up warning
    EXPECT_EQ(result->fields,
              testing::summary_fields({"12|34", "91", "90", "78"},
                                      {7, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
    const auto ignored = capture->find("ignored unexpected SummedInfo on sensor");
    ASSERT_EQ(ignored.size(), 1U);
    EXPECT_EQ(ignored[0].target, "vantic_source_mevra::tag_status_summary");
    EXPECT_EQ(ignored[0].fields.at("sensor.status"), "SUMMED_INFO_DOWN");
    EXPECT_EQ(ignored[0].fields.at("sensor.id"), "56");
    EXPECT_EQ(capture->count("converted tag status summary"), 1U);

    const auto listed = requests("/api/v2/experimental/sensors");
    // Both tags go into one request, joined by "or" in the filter, rather than one request for
    // each tag.
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].query,
              "filter=basic.tags+contains+%22t%22+or+basic.tags+contains+%22u%22&include=path");
}

TEST_F(TagSummaryTest, TheSeparatorStandsBetweenNeighbouringIds) {
    // The separator stands only between ids: an empty one runs them together, and the single id 90
    // is the same with all three.
    for (const auto& [separator, joined] : std::vector<std::pair<std::string, std::string>>{
             {"|", "12|34"}, {"", "1234"}, {" and ", "12 and 34"}}) {
        SCOPED_TRACE("separator \"" + separator + "\"");
        const auto result = acquire({"t", "u"}, separator);
        EXPECT_TRUE(result);
        if (result) {
            EXPECT_EQ(result->fields.at(FieldId(1)), FieldValue::string(joined));
            EXPECT_EQ(result->fields.at(FieldId(3)), FieldValue::string("90"));
        }
    }
}

TEST_F(TagSummaryTest, WithoutMatchingSensorsEveryFieldIsStillThere) {
    const auto result = acquire({"nothing"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->fields,
              testing::summary_fields({"", "", "", ""}, std::vector<std::uint64_t>(17, 0)));
    // An empty list of tags still asks the server, with an empty filter. This is the second
    // request of the test, hence index 1 below.
    ASSERT_TRUE(acquire({}));
    const auto listed = requests("/api/v2/experimental/sensors");
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[1].query, "filter=&include=path");
}

TEST_F(TagSummaryTest, ABrokenResultPageFailsTheAcquisition) {
    // With two sensors to a page the seven matches need several pages. Only the second is broken
    // below, so a good first page must not lead to a summary of part of the sensors.
    ASSERT_TRUE(api_->set_page_size(2));
    // The first body can't be parsed at all; the second is valid JSON of the wrong shape.
    for (const std::string body : {"not json", "{\"a\": 1}"}) {
        SCOPED_TRACE(body);
        ASSERT_TRUE(api_->clear_rules());
        add_rule({.path = "/api/v2/experimental/sensors", .page = 2, .body = body});
        const auto result = acquire({"t", "u"});
        EXPECT_FALSE(result);
        if (!result) {
            EXPECT_EQ(result.error().kind(), MeasurementError::Kind::Other);
            EXPECT_FALSE(result.error().text().empty());
        }
    }
}

TEST_F(TagSummaryTest, TheDescriptionIsFixed) {
    const TagStatusSummarySourceType kind{{"t"}, "|", api_config()};
    const auto described = run(measurement_description(kind, client()));
    ASSERT_TRUE(described);
    EXPECT_EQ(*described, testing::summary_description());
    EXPECT_FALSE(take_description_changed(kind));
    // The description comes without listing any sensors, so it doesn't depend on which tags exist.
    EXPECT_TRUE(requests("/api/v2/experimental/sensors").empty());
}

}  // namespace
}  // namespace vantic_source_mevra
