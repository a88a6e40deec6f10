/*
 * Pins the observable behaviour of the record types: their exact debug texts, field lookup by
 * reference, and the container rules of measurements and data points. The cases build records
 * through the insert methods and then compare whole strings or whole records, so a change to a
 * name, separator or order in the printed form shows up here. Measurement fields are expected
 * sorted by id, while data point entries are expected in insertion order, and both compare equal
 * regardless of how they were filled.
 */
#include "vantic_core_job/records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace {

using namespace vantic_core_job;
using namespace std::chrono_literals;

// A value-initialised Timestamp, printed as 1970-01-01T00:00:00Z. The other small times here are
// offsets from it, so expected texts can be worked out by hand.
constexpr Timestamp epoch{};

// Unwraps with value(), so the component text must be one that ComponentId::create accepts.
FqComponentId fq(std::int64_t job, const std::string& component) {
    return FqComponentId{JobId(job), ComponentId::create(component).value()};
}

// The text has the form component/field. The field part may be empty: "src/" has to parse as well,
// since a lookup case below depends on it.
ComponentFieldRef ref(const std::string& text) {
    return ComponentFieldRef::parse(text).value();
}

TEST(Records, FreshRecordsPrintEmpty) {
    EXPECT_EQ(to_debug_string(DataPointDescription{}),
              "DataPointDescription { descriptions: {}, new_channels: [] }");
    DataPoint point;
    EXPECT_FALSE(point.kiro_result.has_value());
    // Set explicitly because the expected text contains the time; of the untouched point only the
    // absent kiro_result is checked.
    point.timestamp = epoch;
    EXPECT_EQ(to_debug_string(point),
              "DataPoint { timestamp: 1970-01-01T00:00:00Z, measurements: {}, kiro_result: None }");
}

TEST(Records, FilledRecordsPrintEveryFieldInOrder) {
    DataPointDescription description;
    // The first field of a component also brings its MeasurementDescription into being, which is
    // why the text shows a nested descriptions map after a single call.
    description.insert_field(fq(7, "src"), FieldId(1),
                             FieldDescription{"status", DataType::String});
    EXPECT_EQ(to_debug_string(description),
              "DataPointDescription { descriptions: {FqComponentId { job: JobId(7), component: "
              "ComponentId(\"src\") }: MeasurementDescription { descriptions: {FieldId(1): "
              "FieldDescription { name: \"status\", data_type: String }} }}, new_channels: [] }");

    Measurement measurement;
    measurement.timestamp = epoch + 1500ms;
    measurement.fields.insert_or_assign(FieldId(0), FieldValue::float_value(1.0));
    DataPoint point;
    // The point starts at the epoch, but inserting a measurement taken at 1500 ms moves it
    // forward, so the expected text shows 00:00:01.500Z twice.
    point.timestamp = epoch;
    point.insert_measurement(fq(7, "src"), measurement);
    EXPECT_EQ(to_debug_string(point),
              "DataPoint { timestamp: 1970-01-01T00:00:01.500Z, measurements: {FqComponentId { "
              "job: JobId(7), component: ComponentId(\"src\") }: Ok(Measurement { timestamp: "
              "1970-01-01T00:00:01.500Z, fields: {FieldId(0): Ok(Float(1.0))} })}, kiro_result: "
              "None }");

    DataPoint failed;
    failed.timestamp = epoch;
    // An error carries no time, so the point stays at the epoch. The entry prints as Err where a
    // measurement would print as Ok.
    failed.insert_error(fq(7, "src"), MeasurementError::other("no route"));
    failed.kiro_result = KiroResult{CheckResultMessage{3, true}};
    EXPECT_EQ(to_debug_string(failed),
              "DataPoint { timestamp: 1970-01-01T00:00:00Z, measurements: {FqComponentId { job: "
              "JobId(7), component: ComponentId(\"src\") }: Err(Other(\"no route\"))}, "
              "kiro_result: Some(Check(CheckResultMessage { check_id: 3, success: true })) }");
}

TEST(Records, ValueAndTimestampTexts) {
    // Edge values of the text form: a whole float keeps its ".0", the largest 64-bit unsigned
    // number must not pass through a signed type, and a quote inside a string is escaped.
    const std::pair<FieldValue, std::string> values[] = {
        {FieldValue::float_value(1.0), "Float(1.0)"},
        {FieldValue::float_value(-0.25), "Float(-0.25)"},
        {FieldValue::integer(-5), "Integer(-5)"},
        {FieldValue::unsigned_integer(18446744073709551615ULL),
         "UnsignedInteger(18446744073709551615)"},
        {FieldValue::string("a\"b"), "String(\"a\\\"b\")"},
    };
    for (const auto& [value, text] : values) {
        SCOPED_TRACE(text);
        EXPECT_EQ(to_debug_string(value), text);
    }
    EXPECT_EQ(to_debug_string(MeasurementError::timeout()), "Timeout");
    EXPECT_EQ(to_debug_string(FieldError::ValueOutOfBounds), "ValueOutOfBounds");

    // The fraction takes three, six or nine digits, whichever is the shortest that loses nothing:
    // 123 ms gives .123, 123456 us gives .123456 and 1 ns gives .000000001. A whole second has no
    // fraction at all, shown here on a leap day.
    const std::pair<Timestamp, std::string> times[] = {
        {epoch + 123ms, "1970-01-01T00:00:00.123Z"},
        {epoch + 123456us, "1970-01-01T00:00:00.123456Z"},
        {epoch + 1ns, "1970-01-01T00:00:00.000000001Z"},
        {Timestamp(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29)) + 23h + 59min + 58s,
         "2024-02-29T23:59:58Z"},
    };
    for (const auto& [time, text] : times) {
        SCOPED_TRACE(text);
        EXPECT_EQ(to_debug_string(time), text);
    }
}

TEST(Records, RawResultsShowNamesOfKnownNumbersAndNeverPersistentContent) {
    // Numbers with a known name print as that name, such as 2 as Kilo and 4 as Day, while 99 and
    // -1 have none and must still print as plain numbers instead of failing.
    const Unit unit{UnitKind{99}, "cm", SizeUnit{2}, TimeUnit{4}, SizeUnit{-1}};
    EXPECT_EQ(to_debug_string(unit),
              "Unit { kind: 99, custom_unit: \"cm\", speed_size: Kilo, speed_time: Day, "
              "volume_size: -1 }");
    // Both byte members are filled, so content leaking from either one would break the exact match
    // on the redacted text.
    const KiroResult persistent{PersistentData{{'s', 'e', 'c'}, {'r', 'e', 't'}}};
    EXPECT_EQ(to_debug_string(persistent), "PersistentData(<persistent data redacted>)");
    // The response code 6 prints by name, but error_code stays a number. The channel kind is
    // optional, hence Some around AsCounter(5).
    const KiroResult sensor{SensorResultMessage{
        ResponseCode{6}, 12, "m", 0, {ChannelInfo{1, ChannelInfoKind{std::uint64_t{5}}}}, true, 9}};
    EXPECT_EQ(to_debug_string(sensor),
              "Sensor(SensorResultMessage { response: ErrorBusy, sensor_id: 12, message: \"m\", "
              "error_code: 0, channel: [ChannelInfo { id: 1, kind: Some(AsCounter(5)) }], "
              "change_notification: true, timestamp: 9 })");
}

TEST(DataPointDescription, FindFieldMatchesComponentTextAndExactNameInAnyJob) {
    DataPointDescription description;
    EXPECT_FALSE(description.find_field(ref("src/status")).has_value());

    description.insert_field(fq(3, "src"), FieldId(0),
                             FieldDescription{"status", DataType::String});
    // An empty name is a field name like any other, so "src/" must find field 1 and not count as a
    // missing field.
    description.insert_field(fq(3, "src"), FieldId(1), FieldDescription{"", DataType::Integer});
    description.insert_field(fq(4, "other"), FieldId(2),
                             FieldDescription{"Value", DataType::Float});

    // Each expected pair names the job as well as the field, although the reference text holds no
    // job: the job comes from the entry that matched.
    const std::pair<std::string, std::optional<std::pair<FqComponentId, FieldId>>> cases[] = {
        {"src/status", std::pair{fq(3, "src"), FieldId(0)}},
        {"src/", std::pair{fq(3, "src"), FieldId(1)}},
        {"other/Value", std::pair{fq(4, "other"), FieldId(2)}},
        {"other/value", std::nullopt},  // names are compared case-sensitively
        {"src/Value", std::nullopt},    // the field belongs to another component
        {"missing/status", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(description.find_field(ref(text)), expected) << text;
    }

    // The same component text in two jobs: both are candidates, the job is not compared.
    description.insert_field(fq(9, "src"), FieldId(5),
                             FieldDescription{"status", DataType::String});
    auto found = description.find_field(ref("src/status"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first.component.text(), "src");
    // Either job may win, but the pair must come from one entry: job 3 goes with field 0 and job 9
    // with field 5. Job 3 with field 5 would mean that two entries were mixed.
    EXPECT_TRUE((found->first.job == JobId(3) && found->second == FieldId(0)) ||
                (found->first.job == JobId(9) && found->second == FieldId(5)));
}

// Fields given in any order are kept in field order; a second value of a
// field replaces the first through insert_or_assign and is dropped by
// emplace, as with a map; two measurements with the same fields are equal
// whatever the order they were given in.
TEST(Measurement, FieldsStayInFieldOrderOneValueEach) {
    Measurement measurement;
    measurement.fields.insert_or_assign(FieldId(5), FieldValue::integer(5));
    measurement.fields.insert_or_assign(FieldId(-1), FieldValue::integer(-1));
    measurement.fields.insert_or_assign(FieldId(2), FieldValue::integer(2));
    // A false second says that the key was already there. Here the value changes to "two" all the
    // same, while the emplace below leaves Integer(5) in place and drops 50.
    EXPECT_FALSE(measurement.fields.insert_or_assign(FieldId(2), FieldValue::string("two")).second);
    EXPECT_FALSE(measurement.fields.emplace(FieldId(5), FieldValue::integer(50)).second);
    EXPECT_TRUE(measurement.fields.emplace(FieldId(3), FieldValue::integer(3)).second);
    measurement.timestamp = epoch;
    // Inserted as 5, -1, 2, 3 and printed as -1, 2, 3, 5: ids sort as signed numbers.
    EXPECT_EQ(to_debug_string(measurement),
              "Measurement { timestamp: 1970-01-01T00:00:00Z, fields: {FieldId(-1): "
              "Ok(Integer(-1)), FieldId(2): Ok(String(\"two\")), FieldId(3): Ok(Integer(3)), "
              "FieldId(5): Ok(Integer(5))} }");
    EXPECT_EQ(measurement.fields.size(), 4U);
    EXPECT_TRUE(measurement.fields.contains(FieldId(3)));
    // A missing id gives end() from find but an exception from at, so callers of at must know that
    // the field exists.
    EXPECT_EQ(measurement.fields.find(FieldId(4)), measurement.fields.end());
    EXPECT_THROW((void)measurement.fields.at(FieldId(4)), std::out_of_range);

    // Five entries for four fields: id 5 occurs twice and the first value, 5, is kept, as with
    // emplace. If the later 50 won, the comparison below would fail.
    Measurement same{epoch,
                     {{FieldId(3), FieldValue::integer(3)},
                      {FieldId(5), FieldValue::integer(5)},
                      {FieldId(5), FieldValue::integer(50)},
                      {FieldId(2), FieldValue::string("two")},
                      {FieldId(-1), FieldValue::integer(-1)}}};
    EXPECT_EQ(same, measurement);
    // The reference from at is writable, and changing one value from 3 to 30 is enough to make the
    // measurements unequal.
    same.fields.at(FieldId(3)) = FieldValue::integer(30);
    EXPECT_NE(same, measurement);
}

// A data point's entries come in the order they were stored, a later one for
// the same component in the earlier one's place; two data points with the
// same entries are equal whatever the order they were stored in.
TEST(DataPoint, EntriesKeepTheirOrderAndCompareAsAMap) {
    DataPoint point;
    point.timestamp = epoch;
    // Job 2 is stored before job 1 on purpose, so insertion order and id order differ and the
    // check on begin() can tell them apart.
    point.insert_error(fq(2, "b"), MeasurementError::timeout());
    point.insert_error(fq(1, "a"), MeasurementError::timeout());
    point.insert_error(fq(2, "b"), MeasurementError::other("late"));
    ASSERT_EQ(point.measurements.size(), 2U);
    EXPECT_EQ(point.measurements.begin()->first, fq(2, "b"));
    EXPECT_EQ(point.measurements.at(fq(2, "b")).error(), MeasurementError::other("late"));
    // Component "a" exists, but under job 1. The job is part of the key, so job 3 must not find
    // it.
    EXPECT_THROW((void)point.measurements.at(fq(3, "a")), std::out_of_range);

    DataPoint same;
    same.timestamp = epoch;
    // The same two entries in the opposite order, with the final error of "b" stored directly and
    // not as a replacement.
    same.insert_error(fq(1, "a"), MeasurementError::timeout());
    same.insert_error(fq(2, "b"), MeasurementError::other("late"));
    EXPECT_EQ(same, point);
    same.insert_error(fq(1, "a"), MeasurementError::other("other"));
    EXPECT_NE(same, point);
    // Puts the matching error back, so the inequality checked next is due to the additional third
    // entry alone.
    same.insert_error(fq(1, "a"), MeasurementError::timeout());
    same.insert_error(fq(3, "c"), MeasurementError::timeout());
    EXPECT_NE(same, point);
}

TEST(DataPoint, InsertsKeepTheLaterTimestampAndFieldValueFindsOnlyValues) {
    DataPoint point;
    point.timestamp = epoch + 10s;
    Measurement earlier;
    earlier.timestamp = epoch + 5s;
    earlier.fields.insert_or_assign(FieldId(0), FieldValue::integer(1));
    // A field can hold an error within a successful measurement; field_value must treat it
    // differently from field 0.
    earlier.fields.insert_or_assign(FieldId(1), dvk_common::unexpected(FieldError::NoValue));
    // The measurement is from second 5 and the point is at second 10, so the point's time must not
    // go back.
    point.insert_measurement(fq(1, "a"), earlier);
    EXPECT_EQ(point.timestamp, epoch + 10s);

    Measurement later = earlier;
    // Second 20 is past the point's 10, so this insert moves the time forward. It also replaces
    // the entry of the same component, leaving the size at 1.
    later.timestamp = epoch + 20s;
    point.insert_measurement(fq(1, "a"), later);
    EXPECT_EQ(point.timestamp, epoch + 20s);
    EXPECT_EQ(point.measurements.size(), 1U);

    point.insert_error(fq(1, "b"), MeasurementError::timeout());
    EXPECT_EQ(point.timestamp, epoch + 20s);

    // The result is a pointer that is null whenever no plain value exists; the four checks below
    // cover the separate ways to get there.
    const auto* value = point.field_value(fq(1, "a"), FieldId(0));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, FieldValue::integer(1));
    EXPECT_EQ(point.field_value(fq(1, "a"), FieldId(1)), nullptr);  // a field error
    EXPECT_EQ(point.field_value(fq(1, "a"), FieldId(7)), nullptr);  // no such field
    EXPECT_EQ(point.field_value(fq(2, "a"), FieldId(0)), nullptr);  // another job
    EXPECT_EQ(point.field_value(fq(1, "b"), FieldId(0)), nullptr);  // a measurement error
}

}  // namespace
