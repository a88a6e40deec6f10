#pragma once

// What a source tells its sinks: which fields exist (a data description) and,
// at every acquisition, their values (a data point). A source builds one of
// each and hands the same object, shared and no longer changed, to all of its
// consumers.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "dvk_common/result.hpp"
#include "vantic_core_job/component_map.hpp"
#include "vantic_core_job/field_map.hpp"
#include "vantic_core_job/ids.hpp"

namespace vantic_core_job {

// A UTC date-time with nanosecond resolution.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp utc_now();

// 2024-05-06T07:08:09.123456789Z, the fraction in 3, 6 or 9 digits as needed.
std::string to_debug_string(Timestamp timestamp);

// The value type of a field; the codes match the variants of FieldValue.
enum class DataType : std::uint8_t {
    Float = 0,
    Integer = 1,
    UnsignedInteger = 2,
    String = 3,
};

std::string to_debug_string(DataType type);

struct FieldDescription {
    std::string name;
    DataType data_type = DataType::Float;

    friend bool operator==(const FieldDescription&, const FieldDescription&) = default;
};

struct MeasurementDescription {
    std::unordered_map<FieldId, FieldDescription> descriptions;

    friend bool operator==(const MeasurementDescription&, const MeasurementDescription&) = default;
};

// An enumeration of the raw result records that keeps numbers it does not
// know: Debug prints the name of a listed value and the plain number otherwise.
template <class Names>
struct OpenEnum {
    std::int32_t value = 0;

    friend bool operator==(const OpenEnum&, const OpenEnum&) = default;
};

std::string open_enum_debug(std::int32_t value, const std::string_view* names, std::size_t count);

template <class Names>
std::string to_debug_string(OpenEnum<Names> e) {
    return open_enum_debug(e.value, Names::names.data(), Names::names.size());
}

struct ResponseCodeNames {
    static constexpr std::array<std::string_view, 8> names = {
        "Ok",          "ErrorData",     "ErrorResponse", "ErrorException",
        "ErrorSocket", "ErrorMetaScan", "ErrorBusy",     "ErrorOs"};
};
struct ValueModeNames {
    static constexpr std::array<std::string_view, 4> names = {"None", "Integer", "Counter",
                                                              "Float"};
};
struct DecimalModeNames {
    static constexpr std::array<std::string_view, 3> names = {"Automatic", "All", "Custom"};
};
struct UnitKindNames {
    static constexpr std::array<std::string_view, 16> names = {
        "None",         "BytesBandwidth", "BytesMemory", "BytesDisk", "Temperature", "Percent",
        "TimeResponse", "TimeSeconds",    "Custom",      "Index",     "Count",       "Cpu",
        "BytesFile",    "SpeedDisk",      "SpeedNet",    "TimeHours"};
};
struct SizeUnitNames {
    static constexpr std::array<std::string_view, 16> names = {
        "None",     "One",      "Kilo",     "Mega", "Giga",    "Tera",    "Byte",    "KiloByte",
        "MegaByte", "GigaByte", "TeraByte", "Bit",  "KiloBit", "MegaBit", "GigaBit", "TeraBit"};
};
struct TimeUnitNames {
    static constexpr std::array<std::string_view, 5> names = {"None", "Second", "Minute", "Hour",
                                                              "Day"};
};

using ResponseCode = OpenEnum<ResponseCodeNames>;
using ValueMode = OpenEnum<ValueModeNames>;
using DecimalMode = OpenEnum<DecimalModeNames>;
using UnitKind = OpenEnum<UnitKindNames>;
using SizeUnit = OpenEnum<SizeUnitNames>;
using TimeUnit = OpenEnum<TimeUnitNames>;

struct Unit {
    UnitKind kind;
    std::string custom_unit;
    SizeUnit speed_size;
    TimeUnit speed_time;
    SizeUnit volume_size;

    friend bool operator==(const Unit&, const Unit&) = default;
};

struct NewChannelMessage {
    std::int32_t sensor_id = 0;
    std::int32_t channel_id = 0;
    std::string name;
    std::string display;
    ValueMode value_mode;
    std::optional<Unit> unit_info;
    bool addable = false;
    bool show_in_chart = false;
    bool show_in_table = false;
    DecimalMode decimal_mode;
    std::int32_t decimal_digits = 0;
    bool alert_limits = false;
    std::string limit_min_warning;
    std::string limit_max_warning;
    std::string limit_min_error;
    std::string limit_max_error;
    std::string limit_error_msg;
    std::string limit_warning_msg;
    std::string value_lookup_name;
    double factor = 0.0;
    bool value_lookup_is_external = false;

    friend bool operator==(const NewChannelMessage&, const NewChannelMessage&) = default;
};

// AsInteger, AsCounter or AsFloat.
struct ChannelInfoKind {
    std::variant<std::int64_t, std::uint64_t, double> value;

    friend bool operator==(const ChannelInfoKind&, const ChannelInfoKind&) = default;
};

struct ChannelInfo {
    std::int32_t id = 0;
    std::optional<ChannelInfoKind> kind;

    friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

struct SensorResultMessage {
    ResponseCode response;
    std::int32_t sensor_id = 0;
    std::string message;
    std::int32_t error_code = 0;
    std::vector<ChannelInfo> channel;
    bool change_notification = false;
    std::int64_t timestamp = 0;

    friend bool operator==(const SensorResultMessage&, const SensorResultMessage&) = default;
};

struct MetaResultEntry {
    std::unordered_map<std::string, std::string> meta_data;
    std::string meta_sensor_name;

    friend bool operator==(const MetaResultEntry&, const MetaResultEntry&) = default;
};

struct MetaResultMessage {
    ResponseCode response;
    std::uint32_t request_id = 0;
    std::int32_t sensor_id = 0;
    std::string message;
    std::vector<MetaResultEntry> entries;

    friend bool operator==(const MetaResultMessage&, const MetaResultMessage&) = default;
};

struct CheckResultMessage {
    std::int32_t check_id = 0;
    bool success = false;

    friend bool operator==(const CheckResultMessage&, const CheckResultMessage&) = default;
};

struct MetaProgressMessage {
    std::uint32_t request_id = 0;
    std::int32_t sensor_id = 0;
    std::int32_t percent = 0;
    std::string message;

    friend bool operator==(const MetaProgressMessage&, const MetaProgressMessage&) = default;
};

// An opaque payload that no part of this system creates or reads; its
// content never appears in a debug text.
struct PersistentData {
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> value;

    friend bool operator==(const PersistentData&, const PersistentData&) = default;
};

// A raw result of data collection: Sensor, Meta, Check, PersistentData or MetaProgress.
struct KiroResult {
    std::variant<SensorResultMessage, MetaResultMessage, CheckResultMessage, PersistentData,
                 MetaProgressMessage>
        value;

    friend bool operator==(const KiroResult&, const KiroResult&) = default;
};

struct DataPointDescription {
    std::unordered_map<FqComponentId, MeasurementDescription> descriptions;
    std::vector<NewChannelMessage> new_channels;

    // Stores the description of one component, replacing an earlier one.
    void insert(FqComponentId id, MeasurementDescription description);

    // Sets one field of a component, creating the component's description
    // when it has none yet and replacing a field of the same id.
    void insert_field(const FqComponentId& id, FieldId field, FieldDescription description);

    // The first field, in map order, of a component with the reference's
    // component text (whatever its job) whose name equals the reference's
    // field text exactly.
    [[nodiscard]] std::optional<std::pair<FqComponentId, FieldId>> find_field(
        const ComponentFieldRef& ref) const;

    friend bool operator==(const DataPointDescription&, const DataPointDescription&) = default;
};

// One value of a field; the variants in the order of DataType.
struct FieldValue {
    using Value = std::variant<double, std::int64_t, std::uint64_t, std::string>;

    Value value;

    static FieldValue float_value(double v) { return {Value(std::in_place_index<0>, v)}; }
    static FieldValue integer(std::int64_t v) { return {Value(std::in_place_index<1>, v)}; }
    static FieldValue unsigned_integer(std::uint64_t v) {
        return {Value(std::in_place_index<2>, v)};
    }
    static FieldValue string(std::string v) {
        return {Value(std::in_place_index<3>, std::move(v))};
    }

    [[nodiscard]] DataType data_type() const noexcept {
        return static_cast<DataType>(value.index());
    }

    friend bool operator==(const FieldValue&, const FieldValue&) = default;
};

enum class FieldError : std::uint8_t { NoValue, ValueOutOfBounds };

using FieldResult = dvk_common::Result<FieldValue, FieldError>;

struct Measurement {
    Timestamp timestamp = utc_now();
    FieldMap<FieldResult> fields;

    friend bool operator==(const Measurement&, const Measurement&) = default;
};

class MeasurementError {
  public:
    enum class Kind { Timeout, Other };

    static MeasurementError timeout() { return MeasurementError(Kind::Timeout, {}); }
    static MeasurementError other(std::string text) {
        return MeasurementError(Kind::Other, std::move(text));
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The text of Other.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }

    friend bool operator==(const MeasurementError&, const MeasurementError&) = default;

  private:
    MeasurementError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

using MeasurementResult = dvk_common::Result<Measurement, MeasurementError>;

struct DataPoint {
    Timestamp timestamp = utc_now();
    ComponentMap<MeasurementResult> measurements;
    std::optional<KiroResult> kiro_result;

    // Stores a component's measurement, replacing an earlier entry; the data
    // point's timestamp becomes the later of its own and the measurement's.
    void insert_measurement(FqComponentId id, Measurement measurement);

    // Stores why a component has no measurement, replacing an earlier entry.
    void insert_error(FqComponentId id, MeasurementError error);

    // The value of a field of the measurement stored under exactly `id`;
    // nothing when that entry, its measurement or the field's value is missing.
    [[nodiscard]] const FieldValue* field_value(const FqComponentId& id, FieldId field) const;

    friend bool operator==(const DataPoint&, const DataPoint&) = default;
};

// The debug texts: type name and fields in braces, maps in braces, lists in
// brackets, results as Ok/Err, optionals as None/Some.
std::string to_debug_string(const FieldDescription& description);
std::string to_debug_string(const MeasurementDescription& description);
std::string to_debug_string(const DataPointDescription& description);
std::string to_debug_string(const FieldValue& value);
std::string to_debug_string(FieldError error);
std::string to_debug_string(const Measurement& measurement);
std::string to_debug_string(const MeasurementError& error);
std::string to_debug_string(const DataPoint& data_point);
std::string to_debug_string(const KiroResult& result);
std::string to_debug_string(const SensorResultMessage& message);
std::string to_debug_string(const MetaResultMessage& message);
std::string to_debug_string(const MetaResultEntry& entry);
std::string to_debug_string(const CheckResultMessage& message);
std::string to_debug_string(const MetaProgressMessage& message);
std::string to_debug_string(const ChannelInfo& info);
std::string to_debug_string(const ChannelInfoKind& kind);
std::string to_debug_string(const NewChannelMessage& message);
std::string to_debug_string(const Unit& unit);

std::ostream& operator<<(std::ostream& out, const DataPointDescription& description);
std::ostream& operator<<(std::ostream& out, const DataPoint& data_point);

}  // namespace vantic_core_job
