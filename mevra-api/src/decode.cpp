#include "mevra_api/decode.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace mevra_api {
namespace {

using Json = nlohmann::json;

// One event of the parser, kept in document order. A container's token is
// followed by its members (key and value tokens, for an object) and an `End`;
// `next` is the place after the whole value, so skipping a value of any depth
// is one step. Numbers are kept as the double every reader takes them as. The
// text of a string or key is a range of the body's one text buffer: a token
// owns no string, so recording and dropping it allocates and frees nothing,
// and the parser keeps the room of its own buffer for the next string.
struct Token {
    enum class Kind : std::uint8_t {
        Null,
        Boolean,
        Integer,
        Float,
        String,
        Binary,
        Key,
        Object,
        Array,
        End,
    };

    Kind kind = Kind::Null;
    double number = 0.0;
    std::size_t next = 0;
    std::size_t text_at = 0;  // of a string or key, in the texts
    std::size_t text_size = 0;
};
using Tokens = std::pmr::vector<Token>;
// The texts of all strings and keys of a body, one after the other.
using Texts = std::pmr::string;

// Keeps the parser's events as a flat list instead of building a document:
// the readers below walk the list, every occurrence of a key included, so that
// a record can reject a listed key given twice and still skip repeated keys it
// does not list, and a reply costs no allocation per JSON value. The whole
// body is parsed before any record rule is checked, so a syntax error anywhere
// is the error of the body.
class TokenRecorder {
  public:
    TokenRecorder(Tokens& tokens, Texts& texts, std::pmr::memory_resource* memory)
        : tokens_(tokens), texts_(texts), open_(memory) {
        open_.reserve(kUsualDepth);
    }

    bool null() { return add(Token::Kind::Null); }
    bool boolean(bool /*value*/) { return add(Token::Kind::Boolean); }
    bool number_integer(Json::number_integer_t value) {
        return add(Token::Kind::Integer, static_cast<double>(value));
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return add(Token::Kind::Integer, static_cast<double>(value));
    }
    bool number_float(Json::number_float_t value, const std::string& /*text*/) {
        return add(Token::Kind::Float, value);
    }
    bool string(Json::string_t& value) { return add_text(Token::Kind::String, value); }
    bool binary(Json::binary_t& /*value*/) { return add(Token::Kind::Binary); }
    bool key(Json::string_t& key) { return add_text(Token::Kind::Key, key); }
    bool start_object(std::size_t /*elements*/) { return open(Token::Kind::Object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t /*elements*/) { return open(Token::Kind::Array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                     const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    // Deeper documents grow the list of open containers.
    static constexpr std::size_t kUsualDepth = 16;

    bool add(Token::Kind kind, double number = 0.0) {
        tokens_.push_back(Token{kind, number, tokens_.size() + 1, 0, 0});
        return true;
    }
    bool add_text(Token::Kind kind, const Json::string_t& text) {
        tokens_.push_back(Token{kind, 0.0, tokens_.size() + 1, texts_.size(), text.size()});
        texts_.append(text);
        return true;
    }
    bool open(Token::Kind kind) {
        open_.push_back(tokens_.size());
        return add(kind);
    }
    bool close() {
        add(Token::Kind::End);
        tokens_[open_.back()].next = tokens_.size();
        open_.pop_back();
        return true;
    }

    Tokens& tokens_;
    Texts& texts_;
    std::pmr::vector<std::size_t> open_;  // the containers not closed yet
    std::string error_;
};

// The value a reader is at; a reader that succeeds leaves it after its value.
struct Cursor {
    const Tokens& tokens;
    const Texts& texts;
    std::size_t at = 0;

    [[nodiscard]] const Token& token() const { return tokens[at]; }
    [[nodiscard]] std::string_view text() const {
        const Token& value = token();
        return std::string_view(texts).substr(value.text_at, value.text_size);
    }
    void skip() { at = tokens[at].next; }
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

std::string_view json_type(const Token& value) {
    switch (value.kind) {
        case Token::Kind::Null:
            return "null";
        case Token::Kind::Boolean:
            return "boolean";
        case Token::Kind::String:
            return "string";
        case Token::Kind::Array:
            return "sequence";
        case Token::Kind::Object:
            return "map";
        case Token::Kind::Integer:
            return "integer";
        case Token::Kind::Float:
            return "floating point";
        default:
            return "value";
    }
}

Failure invalid_type(const Token& value, std::string_view expected) {
    return Failure{
        "invalid type: " + std::string(json_type(value)) + ", expected " + std::string(expected),
        {}};
}

// The name of a status or kind, read by `convert`.
template <class Convert>
auto read_string(Cursor& cursor, std::string_view expected, Convert convert)
    -> Read<typename std::invoke_result_t<Convert, std::string_view>::value_type> {
    const Token& value = cursor.token();
    if (value.kind != Token::Kind::String) {
        return dvk_common::unexpected(invalid_type(value, expected));
    }
    const std::string_view text = cursor.text();
    cursor.skip();
    return convert(text).transform_error([](const auto& e) { return Failure{to_string(e), {}}; });
}

Read<std::string> read_text(Cursor& cursor) {
    const Token& value = cursor.token();
    if (value.kind != Token::Kind::String) {
        return dvk_common::unexpected(invalid_type(value, "a string"));
    }
    std::string text(cursor.text());
    cursor.skip();
    return text;
}

Read<double> read_number(Cursor& cursor) {
    const Token& value = cursor.token();
    if (value.kind != Token::Kind::Integer && value.kind != Token::Kind::Float) {
        return dvk_common::unexpected(invalid_type(value, "f64"));
    }
    cursor.skip();
    return value.number;
}

Read<ObjectStatus> read_status(Cursor& cursor) {
    return read_string(cursor, "a status name",
                       [](std::string_view text) { return status_from_name(text); });
}

Read<ObjectKind> read_kind(Cursor& cursor) {
    return read_string(cursor, "a kind name",
                       [](std::string_view text) { return kind_from_name(text); });
}

template <class ReadElement>
auto read_list(Cursor& cursor, ReadElement read_element)
    -> Read<std::vector<typename std::invoke_result_t<ReadElement, Cursor&>::value_type>> {
    using Element = typename std::invoke_result_t<ReadElement, Cursor&>::value_type;
    const Token& value = cursor.token();
    if (value.kind != Token::Kind::Array) {
        return dvk_common::unexpected(invalid_type(value, "a sequence"));
    }
    const std::size_t end = value.next - 1;  // the array's End
    std::size_t count = 0;                   // one step over each element, however deep
    for (std::size_t at = cursor.at + 1; at < end; at = cursor.tokens[at].next) {
        ++count;
    }
    std::vector<Element> list;
    list.reserve(count);
    ++cursor.at;
    for (std::size_t i = 0; cursor.at < end; ++i) {
        auto element = read_element(cursor);
        if (!element) {
            return dvk_common::unexpected(at_index(std::move(element).error(), i));
        }
        list.push_back(std::move(*element));
    }
    cursor.at = end + 1;
    return list;
}

// Binds one key of a record (and the second key name that fills the same
// member, where it has one) to the member it fills and the reader of its value.
template <class Record>
struct Member {
    std::string_view key;
    std::string_view alias;
    bool required = true;
    Read<void> (*read)(Record& record, Cursor& value) = nullptr;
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
    return {key, alias, true, [](RecordOf<Field>& record, Cursor& value) -> Read<void> {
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
Read<Record> read_record(Cursor& cursor, const std::array<Member<Record>, N>& members) {
    const Token& value = cursor.token();
    if (value.kind != Token::Kind::Object) {
        return dvk_common::unexpected(invalid_type(value, "a map"));
    }
    const std::size_t end = value.next - 1;  // the object's End
    Record record{};
    std::array<bool, N> seen{};
    ++cursor.at;
    while (cursor.at < end) {
        const std::string_view name = cursor.text();
        ++cursor.at;  // to the member's value
        const auto* member = std::find_if(members.begin(), members.end(), [name](const auto& m) {
            return m.key == name || (!m.alias.empty() && m.alias == name);
        });
        if (member == members.end()) {
            cursor.skip();
            continue;
        }
        auto& was_seen = seen[static_cast<std::size_t>(member - members.begin())];
        if (was_seen) {
            return dvk_common::unexpected(
                Failure{"duplicate field `" + std::string(name) + "`", {}});
        }
        was_seen = true;
        if (!member->required && cursor.token().kind == Token::Kind::Null) {
            cursor.skip();
            continue;
        }
        if (auto read = member->read(record, cursor); !read) {
            return dvk_common::unexpected(at_key(std::move(read).error(), name));
        }
    }
    cursor.at = end + 1;
    for (std::size_t index = 0; index < N; ++index) {
        if (!seen[index] && members[index].required) {
            return dvk_common::unexpected(
                Failure{"missing field `" + std::string(members[index].key) + "`", {}});
        }
    }
    return record;
}

Read<ReferencedObject> read_referenced_object(Cursor& value) {
    using R = ReferencedObject;
    static constexpr std::array<Member<R>, 4> kMembers = {
        required_field<&R::id, read_text>("id"), required_field<&R::type, read_kind>("type"),
        required_field<&R::name, read_text>("name"), required_field<&R::href, read_text>("href")};
    return read_record(value, kMembers);
}

Read<std::vector<ReferencedObject>> read_path(Cursor& value) {
    return read_list(value, read_referenced_object);
}

Read<ObjectOverview> read_object_overview(Cursor& value) {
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

Read<NewSensorOverview> read_sensor(Cursor& value) {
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

Read<NewDeviceOverview> read_device(Cursor& value) {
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

Read<NewGroupOverview> read_group(Cursor& value) {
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

Read<NewChannelRaw> read_channel_raw(Cursor& value) {
    using R = NewChannelRaw;
    static constexpr std::array<Member<R>, 2> kMembers = {
        required_field<&R::id, read_text>("id"), required_field<&R::name, read_text>("name")};
    return read_record(value, kMembers);
}

Read<LastMeasurement> read_last_measurement(Cursor& value) {
    using R = LastMeasurement;
    static constexpr std::array<Member<R>, 2> kMembers = {
        optional_field<&R::value, read_number>("value"),
        optional_field<&R::display_value, read_number>("display_value")};
    return read_record(value, kMembers);
}

Read<NewChannelInfo> read_channel_info(Cursor& value) {
    using R = NewChannelInfo;
    static constexpr std::array<Member<R>, 2> kMembers = {
        required_field<&R::channel, read_channel_raw>("channel"),
        optional_field<&R::last_measurement, read_last_measurement>("last_measurement")};
    return read_record(value, kMembers);
}

Read<Version> read_version(Cursor& value) {
    using R = Version;
    static constexpr std::array<Member<R>, 3> kMembers = {
        required_field<&R::application_server_version, read_text>("application_server_version"),
        required_field<&R::mevra_release_channel, read_text>("mevra_release_channel"),
        required_field<&R::mevra_version, read_text>("mevra_version")};
    return read_record(value, kMembers);
}

// The tokens and texts of a single record's reply fit on the stack (a sensor
// with its path is about 60 tokens); a longer body takes the rest from the
// heap, reserved at once from its length (the replies' tokens take about 6
// bytes of text each, and the texts are never longer than the body).
constexpr std::size_t kStackTokens = 256;
constexpr std::size_t kStackTextBytes = 2048;
constexpr std::size_t kBytesPerToken = 6;

// Parses the body (exactly one JSON value) and reads it with `read_value`.
template <class ReadValue>
auto decode_with(std::string_view body, ReadValue read_value)
    -> dvk_common::Result<typename std::invoke_result_t<ReadValue, Cursor&>::value_type,
                          DecodeError> {
    std::array<std::byte, kStackTokens * sizeof(Token) + kStackTextBytes> stack;
    std::pmr::monotonic_buffer_resource memory(stack.data(), stack.size());
    Tokens tokens(&memory);
    Texts texts(&memory);
    TokenRecorder recorder(tokens, texts, &memory);
    try {
        tokens.reserve(std::max(kStackTokens / 2, body.size() / kBytesPerToken));
        texts.reserve(body.size());
        if (!Json::sax_parse(body, &recorder)) {
            return dvk_common::unexpected(DecodeError{recorder.error()});
        }
    } catch (const std::exception& error) {  // the limits of memory and of the parser
        return dvk_common::unexpected(DecodeError{error.what()});
    }
    Cursor cursor{tokens, texts};
    auto read = read_value(cursor);
    if (!read) {
        const Failure& failure = read.error();
        return dvk_common::unexpected(DecodeError{
            failure.place.empty() ? failure.message : failure.message + " at " + failure.place});
    }
    return std::move(*read);
}

template <class ReadElement>
auto list_of(ReadElement read_element) {
    return [read_element](Cursor& value) { return read_list(value, read_element); };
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
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["duration"] = request.duration;
    body["message"] = request.message;
    // A message that is not valid UTF-8 is sent with replacement characters
    // rather than making the serialiser throw.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mevra_api
