#include "mevra_api/decode.hpp"

#include <algorithm>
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
        if (members.size() == members.capacity()) {
            grow(members);
        }
        members.emplace_back(std::move(key_), std::move(value));
        return &members.back().second;
    }
    // A member's key is const, so a growing vector copies its members, each
    // with its whole subtree; grown here, only the keys are copied.
    static void grow(Members& members) {
        Members grown;
        grown.reserve(std::max<std::size_t>(8, members.capacity() * 2));
        for (auto& [key, value] : members) {
            grown.emplace_back(key, std::move(value));
        }
        members.swap(grown);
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

Read<std::string> read_text(Json& value) {
    if (!value.is_string()) {
        return dvk_common::unexpected(invalid_type(value, "a string"));
    }
    // The document is the decoder's own: its texts move into the record.
    return std::move(value.get_ref<Json::string_t&>());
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
auto read_list(Json& value, ReadElement read_element)
    -> Read<std::vector<typename std::invoke_result_t<ReadElement, Json&>::value_type>> {
    using Element = typename std::invoke_result_t<ReadElement, Json&>::value_type;
    if (!value.is_array()) {
        return dvk_common::unexpected(invalid_type(value, "a sequence"));
    }
    auto& elements = value.get_ref<Json::array_t&>();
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

// Binds one key of a record (and the second key name that fills the same
// member, where it has one) to the member it fills and the reader of its value.
template <class Record>
struct Member {
    std::string_view key;
    std::string_view alias;
    bool required = true;
    Read<void> (*read)(Record& record, Json& value) = nullptr;
};

template <class T>
struct MemberPointer;
template <class R, class M>
struct MemberPointer<M R::*> {
    using Record = R;
};
template <auto Field>
using RecordOf = typename MemberPointer<decltype(Field)>::Record;

// The member `Field`, filled from its key by `ReadValue`.
template <auto Field, auto ReadValue>
constexpr Member<RecordOf<Field>> required_field(std::string_view key,
                                                 std::string_view alias = {}) {
    return {key, alias, true, [](RecordOf<Field>& record, Json& value) -> Read<void> {
                auto read = ReadValue(value);
                if (!read) {
                    return dvk_common::unexpected(std::move(read).error());
                }
                record.*Field = std::move(*read);
                return {};
            }};
}

// The same for a member that stays absent when its key is missing or null.
template <auto Field, auto ReadValue>
constexpr Member<RecordOf<Field>> optional_field(std::string_view key) {
    auto member = required_field<Field, ReadValue>(key);
    member.required = false;
    return member;
}

// Reads the members of an object into a record: skips unlisted keys, rejects
// a listed key given twice (both names of a member count as one key), leaves
// an optional member absent when missing or null, and fails on a missing
// required key.
template <class Record, std::size_t N>
Read<Record> read_record(Json& value, const std::array<Member<Record>, N>& members) {
    if (!value.is_object()) {
        return dvk_common::unexpected(invalid_type(value, "a map"));
    }
    Record record{};
    std::array<bool, N> seen{};
    for (auto& [key, json] : static_cast<Members&>(value.get_ref<Json::object_t&>())) {
        const std::string_view name = key;  // clang 14 cannot capture a binding
        const auto* member = std::find_if(members.begin(), members.end(), [name](const auto& m) {
            return m.key == name || (!m.alias.empty() && m.alias == name);
        });
        if (member == members.end()) {
            continue;
        }
        auto& was_seen = seen[static_cast<std::size_t>(member - members.begin())];
        if (was_seen) {
            return dvk_common::unexpected(Failure{"duplicate field `" + key + "`", {}});
        }
        was_seen = true;
        if (!member->required && json.is_null()) {
            continue;
        }
        if (auto read = member->read(record, json); !read) {
            return dvk_common::unexpected(at_key(std::move(read).error(), key));
        }
    }
    for (std::size_t index = 0; index < N; ++index) {
        if (!seen[index] && members[index].required) {
            return dvk_common::unexpected(
                Failure{"missing field `" + std::string(members[index].key) + "`", {}});
        }
    }
    return record;
}

Read<ReferencedObject> read_referenced_object(Json& value) {
    using R = ReferencedObject;
    static constexpr std::array<Member<R>, 4> kMembers = {
        required_field<&R::id, read_text>("id"), required_field<&R::type, read_kind>("type"),
        required_field<&R::name, read_text>("name"), required_field<&R::href, read_text>("href")};
    return read_record(value, kMembers);
}

Read<std::vector<ReferencedObject>> read_path(Json& value) {
    return read_list(value, read_referenced_object);
}

Read<ObjectOverview> read_object_overview(Json& value) {
    using R = ObjectOverviewTmp;
    static constexpr std::array<Member<R>, 4> kMembers = {
        required_field<&R::id, read_text>("id"), required_field<&R::name, read_text>("name"),
        required_field<&R::type, read_text>("type"), required_field<&R::path, read_path>("path")};
    auto entry = read_record(value, kMembers);
    if (!entry) {
        return dvk_common::unexpected(std::move(entry).error());
    }
    auto kind = kind_from_name(entry->type);
    if (!kind) {
        return dvk_common::unexpected(at_key(Failure{to_string(kind.error()), {}}, "type"));
    }
    ObjectOverview overview{entry->id, entry->name, std::move(entry->path), {}};
    overview.reference = ReferencedObject{std::move(entry->id), *kind, std::move(entry->name), {}};
    return overview;
}

Read<NewSensorOverview> read_sensor(Json& value) {
    using R = NewSensorOverview;
    static constexpr std::array<Member<R>, 8> kMembers = {
        required_field<&R::id, read_text>("id"),
        required_field<&R::name, read_text>("name"),
        required_field<&R::status, read_status>("status"),
        optional_field<&R::message, read_text>("message"),
        required_field<&R::kind_name, read_text>("kind_name"),
        required_field<&R::path, read_path>("path"),
        required_field<&R::href, read_text>("href"),
        required_field<&R::type_, read_kind>("type_", "type")};
    return read_record(value, kMembers);
}

Read<NewDeviceOverview> read_device(Json& value) {
    using R = NewDeviceOverview;
    static constexpr std::array<Member<R>, 6> kMembers = {
        required_field<&R::id, read_text>("id"),
        required_field<&R::name, read_text>("name"),
        required_field<&R::status, read_status>("status"),
        required_field<&R::path, read_path>("path"),
        required_field<&R::href, read_text>("href"),
        required_field<&R::type_, read_kind>("type_", "type")};
    return read_record(value, kMembers);
}

Read<NewGroupOverview> read_group(Json& value) {
    using R = NewGroupOverview;
    static constexpr std::array<Member<R>, 7> kMembers = {
        required_field<&R::id, read_text>("id"),
        required_field<&R::kind, read_kind>("kind"),
        required_field<&R::name, read_text>("name"),
        required_field<&R::status, read_status>("status"),
        required_field<&R::path, read_path>("path"),
        required_field<&R::href, read_text>("href"),
        required_field<&R::type_, read_kind>("type_", "type")};
    return read_record(value, kMembers);
}

Read<NewChannelRaw> read_channel_raw(Json& value) {
    using R = NewChannelRaw;
    static constexpr std::array<Member<R>, 2> kMembers = {
        required_field<&R::id, read_text>("id"), required_field<&R::name, read_text>("name")};
    return read_record(value, kMembers);
}

Read<LastMeasurement> read_last_measurement(Json& value) {
    using R = LastMeasurement;
    static constexpr std::array<Member<R>, 2> kMembers = {
        optional_field<&R::value, read_number>("value"),
        optional_field<&R::display_value, read_number>("display_value")};
    return read_record(value, kMembers);
}

Read<NewChannelInfo> read_channel_info(Json& value) {
    using R = NewChannelInfo;
    static constexpr std::array<Member<R>, 2> kMembers = {
        required_field<&R::channel, read_channel_raw>("channel"),
        optional_field<&R::last_measurement, read_last_measurement>("last_measurement")};
    return read_record(value, kMembers);
}

Read<Version> read_version(Json& value) {
    using R = Version;
    static constexpr std::array<Member<R>, 3> kMembers = {
        required_field<&R::application_server_version, read_text>("application_server_version"),
        required_field<&R::mevra_release_channel, read_text>("mevra_release_channel"),
        required_field<&R::mevra_version, read_text>("mevra_version")};
    return read_record(value, kMembers);
}

// Parses the body (exactly one JSON value) and reads it with `read_value`.
template <class ReadValue>
auto decode_with(std::string_view body, ReadValue read_value)
    -> dvk_common::Result<typename std::invoke_result_t<ReadValue, Json&>::value_type,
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
    return [read_element](Json& value) { return read_list(value, read_element); };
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
