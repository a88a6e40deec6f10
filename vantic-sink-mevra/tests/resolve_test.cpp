/*
 * Checks how the settings of an acknowledgement go from configuration text to usable values, and
 * what error comes out when they can't. A setting is a constant, the address of a field in a data
 * point, or unresolved. Binding turns references into field addresses with the help of a data
 * description; resolving then reads those addresses from one data point and checks type and range.
 * The resolving tests build their settings directly in one of the three states, so they don't
 * depend on the binding. Tables of rows drive most of the checks, and the tests share helpers but
 * no state.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "alarm_records.hpp"
#include "dvk_common/error.hpp"
#include "vantic_sink_mevra/error.hpp"
#include "vantic_sink_mevra/sink.hpp"

namespace vantic_sink_mevra {
namespace {

using namespace vantic_sink_mevra::testing;  // NOLINT(google-build-using-namespace)

using Number = ResolvedValue<std::uint64_t>;
using Text = ResolvedValue<std::string>;

// Builds a setting that is already bound to a field, without going through a description. Passing
// another source gives an address that the usual alarm point has no values for.
Number at(AlarmField field, const FqComponentId& source = alarm_source()) {
    return Number::field(FieldAddress{source, field_id(field)});
}

Text text_at(AlarmField field) {
    return Text::field(FieldAddress{alarm_source(), field_id(field)});
}

// One constant and three references, so that binding has both kinds to handle. The reference to
// alarms/duration names a field that none of the descriptions used here has, which keeps one
// setting unresolved throughout.
Config application_config() {
    auto config = read_config(
        "sensor_id: !const 2105\nmessage: !ref alarms/comment\ndo_ack: !ref alarms/acknowledge\n"
        "ack_duration: !ref alarms/duration\naddress: http://127.0.0.1:1\napi_key: k\n");
    // The streamed text is evaluated only when the expectation fails, so error() isn't asked of a
    // good result.
    EXPECT_TRUE(config) << to_string(config.error());
    return std::move(*config);
}

// Folds a value or its error into one string, so that a table needs a single expected column for
// both. A message "fixed" with duration 60 becomes "fixed / 60". The branch must be if constexpr,
// since the body for AckMessage would not compile for an integer, nor the other way round.
template <class T>
std::string outcome(const dvk_common::Result<T, AckSinkError>& result) {
    if (!result) {
        return to_string(result.error());
    }
    if constexpr (std::is_same_v<T, AckMessage>) {
        return result->text + " / " + std::to_string(result->duration);
    } else {
        return std::to_string(*result);
    }
}

TEST(AckSinkBinding, EachDescriptionBindsEverySettingAfresh) {
    const Config config = application_config();
    // Before any description arrives only the constant has a value; the references wait as
    // Unresolved.
    const ResolvedSettings initial = initial_settings(config);
    EXPECT_EQ(to_debug_string(initial.sensor_id), "Const(2105)");
    EXPECT_EQ(to_debug_string(initial.message), "Unresolved");
    EXPECT_EQ(to_debug_string(initial.do_ack), "Unresolved");

    // Takes away one field only: the message must lose its binding while do_ack keeps its own, so
    // one missing reference doesn't spoil the others.
    DataPointDescription without_comment = alarm_description();
    without_comment.descriptions.at(alarm_source()).descriptions.erase(field_id(Comment));
    // The field keeps its id and changes only its name, which shows that references are matched by
    // name and that case counts.
    DataPointDescription renamed = alarm_description();
    renamed.descriptions.at(alarm_source()).descriptions.at(field_id(Comment)).name = "Comment";
    // The job number stays 7 and only the component's name differs, so nothing binds. The row with
    // job 9 is the reverse: the name matches, and the bound address takes over the 9.
    DataPointDescription other_component = alarm_description(component(7, "alarm"));
    struct Case {
        std::string name;
        DataPointDescription description;
        std::string message;
        std::string do_ack;
    };
    const std::vector<Case> cases = {
        {"the alarm source's", alarm_description(), "Field(7/alarms, Field#4)",
         "Field(7/alarms, Field#1)"},
        {"another job's", alarm_description(component(9, "alarms")), "Field(9/alarms, Field#4)",
         "Field(9/alarms, Field#1)"},
        {"without the comment", without_comment, "Unresolved", "Field(7/alarms, Field#1)"},
        {"with another case", renamed, "Unresolved", "Field(7/alarms, Field#1)"},
        {"of another component", other_component, "Unresolved", "Unresolved"},
        {"empty", DataPointDescription{}, "Unresolved", "Unresolved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row binds from the config again, not from the previous row's result. A message
        // bound by an earlier description therefore can't linger when a later one lacks the
        // comment.
        const ResolvedSettings bound = bind_settings(config, c.description);
        EXPECT_EQ(to_debug_string(bound.sensor_id), "Const(2105)");
        EXPECT_EQ(to_debug_string(bound.message), c.message);
        EXPECT_EQ(to_debug_string(bound.do_ack), c.do_ack);
        // No field of that name in any description.
        EXPECT_EQ(to_debug_string(bound.ack_duration), "Unresolved");
    }
}

TEST(AckSinkResolving, DoAckIsANonzeroInteger) {
    // Holds an error under the alarm source where its fields would be; do_ack must then come out
    // false.
    DataPoint error_point;
    error_point.insert_error(alarm_source(),
                             vantic_core_job::MeasurementError::other("Connection problem"));
    struct Case {
        std::string name;
        Number do_ack;
        DataPoint point;
        bool expected;
    };
    // Whatever is not a nonzero integer means no acknowledgement, without an error: a float 1.0,
    // the string "1", a missing value and an unresolved setting all give false. The sign doesn't
    // matter, so -1 counts as true.
    const std::vector<Case> cases = {
        {"const 1", Number::constant(1), DataPoint{}, true},
        {"const 7", Number::constant(7), DataPoint{}, true},
        {"const 0", Number::constant(0), DataPoint{}, false},
        {"acknowledge 1", at(Acknowledge), alarm_point({.acknowledge = 1}), true},
        {"acknowledge 0", at(Acknowledge), alarm_point({.acknowledge = 0}), false},
        {"Integer 1", at(Acknowledge), alarm_point_with(Acknowledge, FieldValue::integer(1)), true},
        {"Integer -1", at(Acknowledge), alarm_point_with(Acknowledge, FieldValue::integer(-1)),
         true},
        {"Float 1.0", at(Acknowledge), alarm_point_with(Acknowledge, FieldValue::float_value(1.0)),
         false},
        {"String 1", at(Acknowledge), alarm_point_with(Acknowledge, FieldValue::string("1")),
         false},
        {"no value", at(Acknowledge), alarm_point_with(Acknowledge, std::nullopt), false},
        {"unresolved", Number::unresolved(), alarm_point(), false},
        {"an error in place of the measurement", at(Acknowledge), error_point, false},
        {"the field of another job", at(Acknowledge, component(9, "alarms")), alarm_point(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve_do_ack(c.do_ack, c.point), c.expected);
    }
}

TEST(AckSinkResolving, SensorIdIsTheWholeUnsignedValue) {
    // This is 4294967296 + 7 = 4294967303. Cut to 32 bits it would be 7, the id of a different
    // sensor, so it must be refused and not narrowed.
    const std::uint64_t beyond = (std::uint64_t{1} << 32U) + 7;
    const std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::string name;
        Number sensor_id;
        DataPoint point;
        std::string expected;
    };
    // Both integer types are accepted up to 4294967295, the last id in range. A negative id is
    // reported as -1, not as its wrapped unsigned value. Digits in a string and a whole float are
    // type errors, while a missing value and an unresolved setting share one error.
    const std::vector<Case> cases = {
        {"const", Number::constant(2105), DataPoint{}, "2105"},
        {"const, largest", Number::constant(largest), DataPoint{}, "4294967295"},
        {"const beyond 32 bits", Number::constant(beyond), DataPoint{},
         "The sensor ID 4294967303 is out of the range of the API's sensor IDs"},
        {"Integer", at(SensorId), alarm_point({.sensor = 2105}), "2105"},
        {"Integer, largest", at(SensorId), alarm_point({.sensor = 4294967295}), "4294967295"},
        {"Integer -1", at(SensorId), alarm_point({.sensor = -1}),
         "The sensor ID -1 is out of the range of the API's sensor IDs"},
        {"UnsignedInteger", at(SensorId),
         alarm_point_with(SensorId, FieldValue::unsigned_integer(7)), "7"},
        {"UnsignedInteger beyond 32 bits", at(SensorId),
         alarm_point_with(SensorId, FieldValue::unsigned_integer(beyond)),
         "The sensor ID 4294967303 is out of the range of the API's sensor IDs"},
        {"String of digits", at(SensorId), alarm_point_with(SensorId, FieldValue::string("2105")),
         "Expected field of type unsigned integer"},
        {"Float", at(SensorId), alarm_point_with(SensorId, FieldValue::float_value(2105.0)),
         "Expected field of type unsigned integer"},
        {"no value", at(SensorId), alarm_point_with(SensorId, std::nullopt),
         "Can not acknowledge without sensor ID"},
        {"unresolved", Number::unresolved(), alarm_point(),
         "Can not acknowledge without sensor ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(resolve_sensor_id(c.sensor_id, c.point)), c.expected);
    }
}

TEST(AckSinkResolving, MessageIsAStringAndDurationAnUnsignedInteger) {
    struct Case {
        std::string name;
        Text message;
        Number duration;
        DataPoint point;
        std::string expected;
    };
    // The rows with two faults fix which one is reported: a missing message comes before an
    // unresolved duration, and an unresolved duration before a message of the wrong type. A
    // duration field must be unsigned, so Integer 60 is refused here although a sensor id may be a
    // signed Integer. A constant duration of 0 is a value, not an absence.
    const std::vector<Case> cases = {
        {"comment, default duration", text_at(Comment), Number::constant(0), alarm_point(),
         "Looked at it / 0"},
        {"const message", Text::constant("fixed"), Number::constant(60), DataPoint{}, "fixed / 60"},
        {"UnsignedInteger duration", text_at(Comment), at(Time),
         alarm_point_with(Time, FieldValue::unsigned_integer(60)), "Looked at it / 60"},
        {"Integer duration", text_at(Comment), at(Time),
         alarm_point_with(Time, FieldValue::integer(60)),
         "Expected field of type string and integer"},
        {"Integer message", text_at(SensorId), Number::constant(0), alarm_point(),
         "Expected field of type string and integer"},
        {"unresolved message", Text::unresolved(), Number::constant(0), alarm_point(),
         "No value for message provided, can't acknowledge"},
        {"message without value, duration unresolved", text_at(Comment), Number::unresolved(),
         alarm_point_with(Comment, std::nullopt),
         "No value for message provided, can't acknowledge"},
        {"unresolved duration", text_at(Comment), Number::unresolved(), alarm_point(),
         "No value for acknowledge duration provided, can't acknowledge"},
        {"Float message, duration without value", text_at(Comment), at(Time),
         alarm_point_with(Comment, FieldValue::float_value(1.5)),
         "Expected field of type string and integer"},
        {"Float message, unresolved duration", text_at(Comment), Number::unresolved(),
         alarm_point_with(Comment, FieldValue::float_value(1.5)),
         "No value for acknowledge duration provided, can't acknowledge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(resolve_message_and_duration(c.message, c.duration, c.point)),
                  c.expected);
    }
}

TEST(AckSinkError, TextsDebugFormsAndCauses) {
    // The only error here with a cause: to_string gives the outer text alone, the chain adds the
    // cause after a semicolon, and the debug form nests it in parentheses.
    const auto failed =
        AckSinkError::client_operation_failed(mevra_api::ApiError::response_not_ok(500));
    EXPECT_EQ(to_string(failed), "Client operation failed");
    EXPECT_EQ(dvk_common::error_chain_text(failed),
              "Client operation failed; " + to_string(mevra_api::ApiError::response_not_ok(500)));
    EXPECT_EQ(to_debug_string(failed),
              "ClientOperationFailed(" +
                  mevra_api::to_debug_string(mevra_api::ApiError::response_not_ok(500)) + ")");
    // The out-of-range error carries the id as text, so it can hold a negative one, and its debug
    // form prints it without quotes, unlike the field type's.
    const std::vector<std::pair<AckSinkError, std::string>> cases = {
        {AckSinkError::no_message(), "NoMessage"},
        {AckSinkError::no_ack_duration(), "NoAckDuration"},
        {AckSinkError::unexpected_field_type(AckSinkError::kUnsignedInteger),
         "UnexpectedFieldType(\"unsigned integer\")"},
        {AckSinkError::no_sensor_id(), "NoSensorId"},
        {AckSinkError::sensor_id_out_of_range("-1"), "SensorIdOutOfRange(-1)"},
    };
    for (const auto& [error, debug] : cases) {
        SCOPED_TRACE(debug);
        EXPECT_EQ(to_debug_string(error), debug);
        EXPECT_FALSE(error.cause());
    }
}

}  // namespace
}  // namespace vantic_sink_mevra
