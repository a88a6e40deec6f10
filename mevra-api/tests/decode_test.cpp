#include "mevra_api/decode.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace mevra_api {
namespace {

constexpr const char* kPath = R"([{"id":"0","type":"ROOT","name":"Root","href":"/r"}])";

std::string sensor(const std::string& fields) {
    return std::string(R"({"id":"7","name":"Ping","status":"DOWN","kind_name":"Ping","path":)") +
           kPath + R"(,"href":"/sensors/7")" + fields + "}";
}

// The decoding error of a body, or nothing when it decoded.
using Decoder = std::function<std::optional<std::string>(const std::string&)>;

template <class T>
Decoder as() {
    return [](const std::string& body) -> std::optional<std::string> {
        auto result = decode<T>(body);
        if (result) {
            return std::nullopt;
        }
        return result.error().message;
    };
}

// The body with the first `from` replaced by `to`.
std::string with(std::string body, const std::string& from, const std::string& to) {
    return body.replace(body.find(from), from.size(), to);
}

// Every body of this table must fail as a whole, with the text in its error.
struct Rejected {
    std::string name;
    Decoder decoder;
    std::string body;
    std::string error;
};

TEST(DecodeTest, RejectsEveryBreachOfTheRules) {
    using Sensors = std::vector<NewSensorOverview>;
    using Channels = std::vector<NewChannelInfo>;
    const std::vector<Rejected> cases = {
        {"id as number", as<NewSensorOverview>(),
         R"({"id":7,"name":"Ping","status":"UP","kind_name":"P","path":[],"href":"h","type":"SENSOR"})",
         "invalid type: integer, expected a string at .id"},
        {"type and type_", as<NewSensorOverview>(), sensor(R"(,"type":"SENSOR","type_":"SENSOR")"),
         "duplicate field `type_`"},
        {"key twice", as<NewSensorOverview>(), sensor(R"(,"type":"SENSOR","name":"again")"),
         "duplicate field `name`"},
        {"missing kind_name", as<NewSensorOverview>(),
         R"({"id":"7","name":"P","status":"UP","path":[],"href":"h","type":"SENSOR"})",
         "missing field `kind_name`"},
        {"missing href", as<NewSensorOverview>(),
         R"({"id":"7","name":"P","status":"UP","kind_name":"P","path":[],"type":"SENSOR"})",
         "missing field `href`"},
        {"missing path", as<NewSensorOverview>(),
         R"({"id":"7","name":"P","status":"UP","kind_name":"P","href":"h","type":"SENSOR"})",
         "missing field `path`"},
        {"missing type", as<NewSensorOverview>(), sensor(""), "missing field `type_`"},
        {"status twice", as<NewSensorOverview>(), sensor(R"(,"type":"SENSOR","status":"UP")"),
         "duplicate field `status`"},
        {"status as number", as<Sensors>(),
         "[" + with(sensor(R"(,"type":"SENSOR")"), "\"DOWN\"", "5") + "]",
         "expected a status name at [0].status"},
        {"lower-case status", as<Sensors>(),
         "[" + with(sensor(R"(,"type":"SENSOR")"), "DOWN", "down") + "]", "unknown variant `down`"},
        {"unknown kind in path", as<Sensors>(),
         "[" + with(sensor(R"(,"type":"SENSOR")"), "ROOT", "root") + "]", "unknown variant `root`"},
        {"message as number", as<NewSensorOverview>(), sensor(R"(,"type":"SENSOR","message":1)"),
         "expected a string at .message"},
        {"second element fails", as<Sensors>(), "[" + sensor(R"(,"type":"SENSOR")") + ",{}]",
         "missing field `id` at [1]"},
        {"not an array", as<Sensors>(), sensor(R"(,"type":"SENSOR")"), "expected a sequence"},
        {"trailing text", as<Sensors>(), "[] x", "parse error"},
        {"two values", as<Sensors>(), "[] []", "parse error"},
        {"malformed JSON", as<Sensors>(), "[{", "parse error"},
        {"empty body", as<Sensors>(), "", "parse error"},
        {"malformed skipped value", as<NewSensorOverview>(), sensor(R"(,"type":"SENSOR","x":[1,})"),
         "parse error"},
        {"value as string", as<Channels>(),
         R"([{"channel":{"id":"7.0","name":"c"},"last_measurement":{"value":"42"}}])",
         "invalid type: string, expected f64 at [0].last_measurement.value"},
        {"channel id as number", as<Channels>(), R"([{"channel":{"id":7.0,"name":"c"}}])",
         "at [0].channel.id"},
        {"group without kind", as<NewGroupOverview>(),
         R"({"id":"1","name":"G","status":"UP","path":[],"href":"h","type_":"GROUP"})",
         "missing field `kind`"},
        {"group without type", as<NewGroupOverview>(),
         R"({"id":"1","kind":"GROUP","name":"G","status":"UP","path":[],"href":"h"})",
         "missing field `type_`"},
        {"object entry with unknown type", as<std::vector<ObjectOverview>>(),
         R"([{"id":"1","name":"x","type":"thing","path":[]}])", "`osk.channel` at [0].type"},
        {"version without channel", as<Version>(),
         R"({"application_server_version":"1","mevra_version":"2"})",
         "missing field `mevra_release_channel`"},
        {"version as array", as<Version>(), "[]", "expected a map"},
        {"invalid UTF-8", as<Version>(), "{\"a\":\"\xff\"}", "parse error"},
    };
    for (const auto& c : cases) {
        const auto error = c.decoder(c.body);
        ASSERT_TRUE(error) << c.name;
        EXPECT_NE(error->find(c.error), std::string::npos) << c.name << ": " << *error;
    }
}

TEST(DecodeTest, SensorWithOptionalMessageAndSkippedKeys) {
    const auto body = "[" +
                      sensor(R"(,"type":"SENSOR","message":null,"extra":{"a":[1,2]},"extra":3)") +
                      "," + sensor(R"(,"type_":"osk.sensor","message":"ok")") + "]";
    const auto sensors = decode<std::vector<NewSensorOverview>>(body);
    ASSERT_TRUE(sensors) << sensors.error().message;
    ASSERT_EQ(sensors->size(), 2U);
    const auto& first = (*sensors)[0];
    EXPECT_EQ(first.id, "7");
    EXPECT_EQ(first.status, ObjectStatus::Down);
    EXPECT_FALSE(first.message);
    EXPECT_EQ(first.type_, ObjectKind::Sensor);
    EXPECT_EQ(first.path, (std::vector<ReferencedObject>{{"0", ObjectKind::Root, "Root", "/r"}}));
    EXPECT_EQ((*sensors)[1].message, "ok");
    EXPECT_TRUE(decode<std::vector<NewSensorOverview>>("  [ ]\n")->empty());
}

TEST(DecodeTest, ObjectEntriesBecomeOverviewsWithReference) {
    const auto objects = decode<std::vector<ObjectOverview>>(
        R"([{"id":"5","name":"dev","type":"REFERENCED_DEVICE","type_":"ignored",)"
        R"("path":[{"id":"1","type":"rootgroup","type_":1,"name":"G","href":"/g"}]}])");
    ASSERT_TRUE(objects) << objects.error().message;
    ASSERT_EQ(objects->size(), 1U);
    EXPECT_EQ((*objects)[0].reference, (ReferencedObject{"5", ObjectKind::Device, "dev", ""}));
    EXPECT_EQ((*objects)[0].path.at(0).type, ObjectKind::Group);
}

TEST(DecodeTest, GroupDeviceChannelsAndVersion) {
    const auto group = decode<NewGroupOverview>(
        R"({"id":"1","kind":"GROUP","name":"G","status":"UP","path":[],"href":"h","type":"osk.group"})");
    ASSERT_TRUE(group) << group.error().message;
    EXPECT_EQ(group->kind, ObjectKind::Group);
    EXPECT_EQ(group->type_, ObjectKind::Group);
    const auto device = decode<NewDeviceOverview>(
        R"({"id":"3","name":"D","status":"PAUSED_BY_LICENSE","path":[],"href":"h","type_":"DEVICE"})");
    ASSERT_TRUE(device) << device.error().message;
    EXPECT_EQ(device->status, ObjectStatus::PausedByLicense);

    const auto channels = decode<std::vector<NewChannelInfo>>(
        R"([{"channel":{"id":"7.0","name":"a","x":1},"last_measurement":null},)"
        R"({"channel":{"id":"7.1","name":"b"},"last_measurement":{"display_value":5}},)"
        R"({"channel":{"id":"7.2","name":"c"},"last_measurement":{"value":42,"display_value":null}},)"
        R"({"channel":{"id":"7.3","name":"d"}}])");
    ASSERT_TRUE(channels) << channels.error().message;
    ASSERT_EQ(channels->size(), 4U);
    EXPECT_FALSE((*channels)[0].last_measurement);
    EXPECT_EQ((*channels)[1].last_measurement, (LastMeasurement{0.0, 5.0}));
    EXPECT_EQ((*channels)[2].last_measurement, (LastMeasurement{42.0, 0.0}));
    EXPECT_FALSE((*channels)[3].last_measurement);

    const auto version = decode<Version>(
        R"({"application_server_version":"25.1.0","mevra_release_channel":"stable","mevra_version":"25.1.102"})");
    ASSERT_TRUE(version);
    EXPECT_EQ(to_string(*version),
              "Mevra Application Server Version: 25.1.0, Mevra Version: 25.1.102stable");
}

// Each text comes out as the parser read it, escapes resolved, also when a
// page's texts outgrow the room kept on the stack, and a key matches after
// its escapes are resolved.
TEST(DecodeTest, TextsOfALongPageWithEscapes) {
    constexpr int kSensors = 300;
    std::string body = "[";
    for (int i = 0; i < kSensors; ++i) {
        body += (i > 0 ? "," : "") + with(sensor(R"(,"type":"SENSOR","\u006de\u0073sage":"")"),
                                          R"("name":"Ping")",
                                          R"("name":"caf\u00e9 \"line\"\n)" + std::string(40, 'x') +
                                              std::to_string(i) + "\"");
    }
    body += "]";
    const auto sensors = decode<std::vector<NewSensorOverview>>(body);
    ASSERT_TRUE(sensors) << sensors.error().message;
    ASSERT_EQ(sensors->size(), static_cast<std::size_t>(kSensors));
    for (int i = 0; i < kSensors; i += kSensors - 1) {
        SCOPED_TRACE(i);
        const auto& read = (*sensors)[static_cast<std::size_t>(i)];
        EXPECT_EQ(read.name, "caf\xc3\xa9 \"line\"\n" + std::string(40, 'x') + std::to_string(i));
        EXPECT_EQ(read.message, "");
        EXPECT_EQ(read.href, "/sensors/7");
        EXPECT_EQ(read.path,
                  (std::vector<ReferencedObject>{{"0", ObjectKind::Root, "Root", "/r"}}));
    }
}

TEST(DecodeTest, AckRequestIsCompact) {
    EXPECT_EQ(encode_json(AckRequest{60, "ok"}), R"({"duration":60,"message":"ok"})");
    EXPECT_EQ(encode_json(AckRequest{1, "a\"b"}), R"({"duration":1,"message":"a\"b"})");
    // A message that is not UTF-8 is sent with a replacement character instead of throwing.
    EXPECT_EQ(encode_json(AckRequest{2, "x\xff"}),
              "{\"duration\":2,\"message\":\"x\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace mevra_api
