#include "mevra_api/decode.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace mevra_api {
namespace {

// ordered_json keeps members in a vector, which lets the reader below keep
// every occurrence of a key: nlohmann's own parser would silently keep one.
using Json = nlohmann::ordered_json;
using Members = std::vector<std::pair<const std::string, Json>>;

// Builds the document from the parser's events, keeping duplicate keys, so
// that a record can reject a listed key given twice and still skip repeated
// keys it does not list.
class DomBuilder {
  public:
    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string& /*text*/) {
        return put(Json(value));
    }
    bool string(Json::string_t& value) { return put(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return put(Json::binary(std::move(value))); }
    bool start_object(std::size_t /*elements*/) { return open(Json::object()); }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*elements*/) { return open(Json::array()); }
    bool end_array() { return close(); }
    bool key(Json::string_t& key) {
        key_ = std::move(key);
        return true;
    }
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    Json& root() { return root_; }
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    Json* insert(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *open_.back();
        if (parent.is_array()) {
            auto& elements = parent.get_ref<Json::array_t&>();
            elements.push_back(std::move(value));
            return &elements.back();
        }
        // Appending to the underlying vector bypasses ordered_map's unique insert.
        auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }
    bool put(Json value) {
        insert(std::move(value));
        return true;
    }
    bool open(Json container) {
        open_.push_back(insert(std::move(container)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Json*> open_;
    std::string key_;
    std::string error_;
};

// A breach found while reading; the place is added on the way out.
struct Failure {
    std::string message;
    std::string place;
};
template <class T>
using Read = dvk_common::Result<T, Failure>;

Failure at_key(Failure failure, std::string_view key) {
    failure.place = "." + std::string(key) + failure.place;
    return failure;
}
Failure at_index(Failure failure, std::size_t index) {
    failure.place = "[" + std::to_string(index) + "]" + failure.place;
    return failure;
}

std::string_view json_type(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "floating point";
        default:
            return "value";
    }
}

Failure invalid_type(const Json& value, std::string_view expected) {
    return Failure{
        "invalid type: " + std::string(json_type(value)) + ", expected " + std::string(expected),
        {}};
}

Read<std::string> read_text(const Json& value) {
    if (!value.is_string()) {
        return dvk_common::unexpected(invalid_type(value, "a string"));
    }
    return value.get_ref<const Json::string_t&>();
}

Read<double> read_number(const Json& value) {
    if (!value.is_number()) {
        return dvk_common::unexpected(invalid_type(value, "f64"));
    }
    return value.get<double>();
}

Read<ObjectStatus> read_status(const Json& value) {
    if (!value.is_string()) {
        return dvk_common::unexpected(invalid_type(value, "a status name"));
    }
    return status_from_name(value.get_ref<const Json::string_t&>())
        .transform_error([](const auto& e) {
            return Failure{to_string(e), {}};
        });
}

Read<ObjectKind> read_kind(const Json& value) {
    if (!value.is_string()) {
        return dvk_common::unexpected(invalid_type(value, "a kind name"));
    }
    return kind_from_name(value.get_ref<const Json::string_t&>())
        .transform_error([](const auto& e) {
            return Failure{to_string(e), {}};
        });
}

template <class ReadElement>
auto read_list(const Json& value, ReadElement read_element)
    -> Read<std::vector<typename std::invoke_result_t<ReadElement, const Json&>::value_type>> {
    using Element = typename std::invoke_result_t<ReadElement, const Json&>::value_type;
    if (!value.is_array()) {
        return dvk_common::unexpected(invalid_type(value, "a sequence"));
    }
    const auto& elements = value.get_ref<const Json::array_t&>();
    std::vector<Element> list;
    list.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        auto element = read_element(elements[i]);
        if (!element) {
            return dvk_common::unexpected(at_index(std::move(element).error(), i));
        }
        list.push_back(std::move(*element));
    }
    return list;
}

// One field of a record: its key (and the second key name that fills the same
// field, where it has one) and whether it must be present.
struct FieldSpec {
    std::string_view key;
    std::string_view alias;
    bool required = true;
};

// Reads the members of an object: skips unlisted keys, rejects a listed key
// given twice (both names of a field count as one key), leaves an optional
// field absent when missing or null, and fails on a missing required key.
// `on_field(index, value)` reads one present field.
template <std::size_t N, class OnField>
Read<void> read_fields(const Json& value, const std::array<FieldSpec, N>& fields,
                       OnField&& on_field) {
    if (!value.is_object()) {
        return dvk_common::unexpected(invalid_type(value, "a map"));
    }
    std::array<bool, N> seen{};
    for (const auto& [key, member] :
         static_cast<const Members&>(value.get_ref<const Json::object_t&>())) {
        std::size_t index = 0;
        while (index < N && fields[index].key != key &&
               (fields[index].alias.empty() || fields[index].alias != key)) {
            ++index;
        }
        if (index == N) {
            continue;
        }
        if (seen[index]) {
            return dvk_common::unexpected(Failure{"duplicate field `" + key + "`", {}});
        }
        seen[index] = true;
        if (!fields[index].required && member.is_null()) {
            continue;
        }
        auto read = on_field(index, member);
        if (!read) {
            return dvk_common::unexpected(at_key(std::move(read).error(), key));
        }
    }
    for (std::size_t index = 0; index < N; ++index) {
        if (!seen[index] && fields[index].required) {
            return dvk_common::unexpected(
                Failure{"missing field `" + std::string(fields[index].key) + "`", {}});
        }
    }
    return {};
}

// Stores a read value into `target`, or passes the failure on.
template <class T, class V>
Read<void> store(T& target, Read<V> read) {
    if (!read) {
        return dvk_common::unexpected(std::move(read).error());
    }
    target = std::move(*read);
    return {};
}

Read<ReferencedObject> read_referenced_object(const Json& value) {
    static constexpr std::array<FieldSpec, 4> kFields = {
        {{"id", {}}, {"type", {}}, {"name", {}}, {"href", {}}}};
    ReferencedObject object;
    auto read = read_fields(value, kFields, [&object](std::size_t index, const Json& member) {
        switch (index) {
            case 0:
                return store(object.id, read_text(member));
            case 1:
                return store(object.type, read_kind(member));
            case 2:
                return store(object.name, read_text(member));
            default:
                return store(object.href, read_text(member));
        }
    });
    return read.transform([&object] { return std::move(object); });
}

Read<std::vector<ReferencedObject>> read_path(const Json& value) {
    return read_list(value, read_referenced_object);
}

Read<ObjectOverview> read_object_overview(const Json& value) {
    static constexpr std::array<FieldSpec, 4> kFields = {
        {{"id", {}}, {"name", {}}, {"type", {}}, {"path", {}}}};
    ObjectOverviewTmp entry;
    auto read = read_fields(value, kFields, [&entry](std::size_t index, const Json& member) {
        switch (index) {
            case 0:
                return store(entry.id, read_text(member));
            case 1:
                return store(entry.name, read_text(member));
            case 2:
                return store(entry.type, read_text(member));
            default:
                return store(entry.path, read_path(member));
        }
    });
    if (!read) {
        return dvk_common::unexpected(std::move(read).error());
    }
    auto kind = kind_from_name(entry.type);
    if (!kind) {
        return dvk_common::unexpected(at_key(Failure{to_string(kind.error()), {}}, "type"));
    }
    ObjectOverview overview{entry.id, entry.name, std::move(entry.path), {}};
    overview.reference = ReferencedObject{std::move(entry.id), *kind, std::move(entry.name), {}};
    return overview;
}

Read<NewSensorOverview> read_sensor(const Json& value) {
    static constexpr std::array<FieldSpec, 8> kFields = {{{"id", {}},
                                                          {"name", {}},
                                                          {"status", {}},
                                                          {"message", {}, false},
                                                          {"kind_name", {}},
                                                          {"path", {}},
                                                          {"href", {}},
                                                          {"type_", "type"}}};
    NewSensorOverview sensor;
    auto read = read_fields(value, kFields, [&sensor](std::size_t index, const Json& member) {
        switch (index) {
            case 0:
                return store(sensor.id, read_text(member));
            case 1:
                return store(sensor.name, read_text(member));
            case 2:
                return store(sensor.status, read_status(member));
            case 3:
                return store(sensor.message, read_text(member));
            case 4:
                return store(sensor.kind_name, read_text(member));
            case 5:
                return store(sensor.path, read_path(member));
            case 6:
                return store(sensor.href, read_text(member));
            default:
                return store(sensor.type_, read_kind(member));
        }
    });
    return read.transform([&sensor] { return std::move(sensor); });
}

Read<NewDeviceOverview> read_device(const Json& value) {
    static constexpr std::array<FieldSpec, 6> kFields = {
        {{"id", {}}, {"name", {}}, {"status", {}}, {"path", {}}, {"href", {}}, {"type_", "type"}}};
    NewDeviceOverview device;
    auto read = read_fields(value, kFields, [&device](std::size_t index, const Json& member) {
        switch (index) {
            case 0:
                return store(device.id, read_text(member));
            case 1:
                return store(device.name, read_text(member));
            case 2:
                return store(device.status, read_status(member));
            case 3:
                return store(device.path, read_path(member));
            case 4:
                return store(device.href, read_text(member));
            default:
                return store(device.type_, read_kind(member));
        }
    });
    return read.transform([&device] { return std::move(device); });
}

Read<NewGroupOverview> read_group(const Json& value) {
    static constexpr std::array<FieldSpec, 7> kFields = {{{"id", {}},
                                                          {"kind", {}},
                                                          {"name", {}},
                                                          {"status", {}},
                                                          {"path", {}},
                                                          {"href", {}},
                                                          {"type_", "type"}}};
    NewGroupOverview group;
    auto read = read_fields(value, kFields, [&group](std::size_t index, const Json& member) {
        switch (index) {
            case 0:
                return store(group.id, read_text(member));
            case 1:
                return store(group.kind, read_kind(member));
            case 2:
                return store(group.name, read_text(member));
            case 3:
                return store(group.status, read_status(member));
            case 4:
                return store(group.path, read_path(member));
            case 5:
                return store(group.href, read_text(member));
            default:
                return store(group.type_, read_kind(member));
        }
    });
    return read.transform([&group] { return std::move(group); });
}

Read<NewChannelRaw> read_channel_raw(const Json& value) {
    static constexpr std::array<FieldSpec, 2> kFields = {{{"id", {}}, {"name", {}}}};
    NewChannelRaw channel;
    auto read = read_fields(value, kFields, [&channel](std::size_t index, const Json& member) {
        return index == 0 ? store(channel.id, read_text(member))
                          : store(channel.name, read_text(member));
    });
    return read.transform([&channel] { return std::move(channel); });
}

Read<LastMeasurement> read_last_measurement(const Json& value) {
    static constexpr std::array<FieldSpec, 2> kFields = {
        {{"value", {}, false}, {"display_value", {}, false}}};
    LastMeasurement measurement;
    auto read = read_fields(value, kFields, [&measurement](std::size_t index, const Json& member) {
        return index == 0 ? store(measurement.value, read_number(member))
                          : store(measurement.display_value, read_number(member));
    });
    return read.transform([&measurement] { return measurement; });
}

Read<NewChannelInfo> read_channel_info(const Json& value) {
    static constexpr std::array<FieldSpec, 2> kFields = {
        {{"channel", {}}, {"last_measurement", {}, false}}};
    NewChannelInfo info;
    auto read = read_fields(value, kFields, [&info](std::size_t index, const Json& member) {
        return index == 0 ? store(info.channel, read_channel_raw(member))
                          : store(info.last_measurement, read_last_measurement(member));
    });
    return read.transform([&info] { return std::move(info); });
}

Read<Version> read_version(const Json& value) {
    static constexpr std::array<FieldSpec, 3> kFields = {
        {{"application_server_version", {}}, {"mevra_release_channel", {}}, {"mevra_version", {}}}};
    Version version;
    auto read = read_fields(value, kFields, [&version](std::size_t index, const Json& member) {
        switch (index) {
            case 0:
                return store(version.application_server_version, read_text(member));
            case 1:
                return store(version.mevra_release_channel, read_text(member));
            default:
                return store(version.mevra_version, read_text(member));
        }
    });
    return read.transform([&version] { return std::move(version); });
}

// Parses the body (exactly one JSON value) and reads it with `read_value`.
template <class ReadValue>
auto decode_with(std::string_view body, ReadValue read_value)
    -> dvk_common::Result<typename std::invoke_result_t<ReadValue, const Json&>::value_type,
                          DecodeError> {
    DomBuilder builder;
    try {
        if (!Json::sax_parse(body, &builder)) {
            return dvk_common::unexpected(DecodeError{builder.error()});
        }
    } catch (const std::exception& error) {  // the parser's own limits, e.g. memory
        return dvk_common::unexpected(DecodeError{error.what()});
    }
    auto read = read_value(builder.root());
    if (!read) {
        const Failure& failure = read.error();
        return dvk_common::unexpected(DecodeError{
            failure.place.empty() ? failure.message : failure.message + " at " + failure.place});
    }
    return std::move(*read);
}

template <class ReadElement>
auto list_of(ReadElement read_element) {
    return [read_element](const Json& value) { return read_list(value, read_element); };
}

}  // namespace

template <>
dvk_common::Result<std::vector<ObjectOverview>, DecodeError> decode(std::string_view body) {
    return decode_with(body, list_of(read_object_overview));
}
template <>
dvk_common::Result<std::vector<NewSensorOverview>, DecodeError> decode(std::string_view body) {
    return decode_with(body, list_of(read_sensor));
}
template <>
dvk_common::Result<NewSensorOverview, DecodeError> decode(std::string_view body) {
    return decode_with(body, read_sensor);
}
template <>
dvk_common::Result<NewDeviceOverview, DecodeError> decode(std::string_view body) {
    return decode_with(body, read_device);
}
template <>
dvk_common::Result<NewGroupOverview, DecodeError> decode(std::string_view body) {
    return decode_with(body, read_group);
}
template <>
dvk_common::Result<std::vector<NewChannelInfo>, DecodeError> decode(std::string_view body) {
    return decode_with(body, list_of(read_channel_info));
}
template <>
dvk_common::Result<Version, DecodeError> decode(std::string_view body) {
    return decode_with(body, read_version);
}

std::string encode_json(const AckRequest& request) {
    Json body = Json::object();
    body["duration"] = request.duration;
    body["message"] = request.message;
    // A message that is not valid UTF-8 is sent with replacement characters
    // rather than making the serialiser throw.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace mevra_api
