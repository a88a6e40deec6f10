/*
 * Reads monitoring objects through a V2Client and turns the raw replies into overviews. List calls
 * first build a filter text; a text that cannot be quoted ends the call before a request goes out.
 * A single sensor takes two requests in order, the object and then its channel data, and the
 * second is sent only when the first succeeded. The conversion functions then move the raw fields
 * into the overview, dropping channels that have no measurement or no usable number. Nothing is
 * shared between calls: the public coroutines hold their client and arguments by value, so a
 * caller's temporaries may go while they wait.
 */
#include "mevra_api/endpoints.hpp"

#include <fmt/format.h>

#include <charconv>

#include "dvk_tracing.hpp"

namespace mevra_api {
namespace {

// Targets of the log records and the span: the first marks channels left out by filter_channels,
// the second the run and the failure of get_sensor_overview.
constexpr std::string_view kSensorOverviewTarget = "mevra_api::dto::sensor_overview";
constexpr std::string_view kSensorsTarget = "mevra_api::client::endpoints::sensors";

QueryPairs include_path() {
    return {{"include", "path"}};
}

// Joins the quoted texts with `separator`, each between `before` and `after`.
dvk_common::Result<std::string, ApiError> join_quoted(const std::vector<std::string>& texts,
                                                      std::string_view before,
                                                      std::string_view separator) {
    // Stays empty for an empty list, which is a success and not an error; descendants therefore
    // checks for that case before it asks for a filter.
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The texts are put between double quotes without any escaping, so a quote or backslash
        // inside one would change the meaning of the whole filter. The first such text refuses the
        // list and is named in the error.
        if (texts[i].find_first_of("\"\\") != std::string::npos) {
            return dvk_common::unexpected(ApiError::invalid_request_filter(texts[i]));
        }
        // The separator goes before each text but the first, so none trails. For a and b,
        // tags_filter gets: basic.tags contains "a" or basic.tags contains "b".
        joined += fmt::format("{}{}\"{}\"", i > 0 ? separator : "", before, texts[i]);
    }
    return joined;
}

QueryPairs list_query(std::string filter) {
    return {{"filter", std::move(filter)}, {"include", "path"}};
}

// Takes the kind last, while ReferencedObject has it second. The other three are all strings, so
// the compiler would not notice two of them swapped.
ReferencedObject reference_of(std::string id, std::string name, std::string href, ObjectKind kind) {
    return ReferencedObject{std::move(id), kind, std::move(name), std::move(href)};
}

// Takes the filter as a Result so that callers can pass on what a filter builder returned; its
// refusal then comes out of the awaited task like a failed request.
template <class T>
Task<dvk_common::Result<std::vector<T>, ApiError>> list_with_filter(
    V2Client client, std::string path, dvk_common::Result<std::string, ApiError> filter) {
    if (!filter) {
        co_return dvk_common::unexpected(std::move(filter).error());
    }
    co_return co_await client.get_objects<T>(std::move(path), list_query(std::move(*filter)));
}

template <class T>
Task<dvk_common::Result<std::vector<T>, ApiError>> descendants(V2Client client, std::string path,
                                                               std::vector<std::string> ids) {
    // Without ids there can be no descendants: the answer is an empty list, and no request is made
    // with an empty id list in its filter.
    if (ids.empty()) {
        co_return std::vector<T>{};
    }
    co_return co_await list_with_filter<T>(std::move(client), std::move(path),
                                           descendants_filter(ids));
}

// Takes the id as text because list replies carry it that way; request_channel_data converts its
// number first. Id 2054 gives sensors/2054/data.
std::string data_path(std::string_view id) {
    return fmt::format("sensors/{}/data", id);
}

// The requests of read_overview, made outside its frame: the arguments
// of a coroutine call are temporaries of the caller, and in a caller that is
// a coroutine too they take room in its frame for the whole await.
Task<dvk_common::Result<NewSensorOverview, ApiError>> request_sensor(const V2Client& client,
                                                                     std::uint32_t id) {
    return client.get_object<NewSensorOverview>(fmt::format("sensors/{}", id), include_path());
}

Task<dvk_common::Result<std::vector<NewChannelInfo>, ApiError>> request_channel_data(
    const V2Client& client, std::uint32_t id) {
    return client.get_json<std::vector<NewChannelInfo>>(data_path(std::to_string(id)));
}

// Expects `sensor` to hold a value and dereferences it unchecked: read_overview has returned
// already when it does not. Only the second reply is checked here.
dvk_common::Result<SensorOverview, ApiError> overview_of(
    dvk_common::Result<NewSensorOverview, ApiError>&& sensor,
    dvk_common::Result<std::vector<NewChannelInfo>, ApiError>&& data) {
    if (!data) {
        return dvk_common::unexpected(std::move(data).error());
    }
    return sensor_overview_from_raw(std::move(*sensor), std::move(*data));
}

// Awaited at once by its caller, which holds the client. Asio's per-thread
// cache keeps frames of up to about 1 KB only, each larger one is a new
// allocation: so the client is not copied into the frame.
Task<dvk_common::Result<SensorOverview, ApiError>> read_overview(const V2Client& client,
                                                                 std::uint32_t id) {
    auto sensor = co_await request_sensor(client, id);
    if (!sensor) {
        co_return dvk_common::unexpected(std::move(sensor).error());
    }
    auto data = co_await request_channel_data(client, id);
    co_return overview_of(std::move(sensor), std::move(data));
}

}  // namespace

// The id appears only in the text for a missing separator; for the other kind it has to be taken
// from the error itself.
std::string to_string(const ChannelIdError& error) {
    if (error.kind == ChannelIdError::Kind::NoSeparator) {
        return "Expected channel ID '" + error.id + "' to be separated by '.'";
    }
    return "Channel ID is not an integer";
}

// Reads the number after the last dot and ignores what stands before it: "2054.3" gives 3 and
// "2054.-4" gives -4.
dvk_common::Result<std::int32_t, ChannelIdError> parse_channel_id(std::string_view id) {
    const auto dot = id.rfind('.');
    if (dot == std::string_view::npos) {
        return dvk_common::unexpected(
            ChannelIdError{ChannelIdError::Kind::NoSeparator, std::string(id)});
    }
    std::string_view digits = id.substr(dot + 1);
    if (digits.starts_with('+')) {  // from_chars takes "-" but not "+"
        digits.remove_prefix(1);
        // With the plus gone, from_chars would read "+-4" as -4, so a second sign is refused here.
        if (digits.starts_with('-')) {
            return dvk_common::unexpected(
                ChannelIdError{ChannelIdError::Kind::NotAnInteger, std::string(id)});
        }
    }
    std::int32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // Requires that the digits were used up to the end: "2054.3x" stops at the x and is refused,
    // as are "2054." with nothing after the dot and 2147483648, which is one too large for 32
    // bits.
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
        return dvk_common::unexpected(
            ChannelIdError{ChannelIdError::Kind::NotAnInteger, std::string(id)});
    }
    return number;
}

dvk_common::Result<std::string, ApiError> tags_filter(const std::vector<std::string>& tags) {
    return join_quoted(tags, "basic.tags contains ", " or ");
}

// The ids 12 and 34 give: descendants id in ["12", "34"]. A refusal by join_quoted passes through
// transform unchanged.
dvk_common::Result<std::string, ApiError> descendants_filter(const std::vector<std::string>& ids) {
    return join_quoted(ids, "", ", ").transform([](const std::string& joined) {
        return "descendants id in [" + joined + "]";
    });
}

// One unusable channel does not fail the sensor: it is logged and left out, so the result can be
// shorter than the input. The order of the others is kept.
std::vector<ChannelValue> filter_channels(std::vector<NewChannelInfo> data) {
    std::vector<ChannelValue> channels;
    channels.reserve(data.size());
    for (auto& info : data) {
        // Logged at debug level only, unlike an unreadable id below, which is a warning.
        if (!info.last_measurement) {
            DVK_DEBUG(kSensorOverviewTarget, "skipped channel without measurement",
                      {"channel", info.channel});
            continue;
        }
        auto number = parse_channel_id(info.channel.id);
        if (!number) {
            DVK_WARN(kSensorOverviewTarget, "skipped un-deserializable channel",
                     {"err", to_string(number.error())});
            continue;
        }
        channels.push_back(
            ChannelValue{std::move(info.channel.name), *info.last_measurement, *number});
    }
    return channels;
}

// The id and name are needed twice, in the overview and in its reference. They are copied first
// and moved into the reference last; turning that order round would leave the overview with
// moved-from strings.
SensorOverview sensor_overview_from_raw(NewSensorOverview sensor,
                                        std::vector<NewChannelInfo> data) {
    SensorOverview overview;
    overview.id = sensor.id;
    overview.name = sensor.name;
    overview.status = sensor.status;
    // A sensor without a message gets an empty text, so readers of the overview have no missing
    // value to handle.
    overview.message = sensor.message.value_or("");
    overview.kind_name = std::move(sensor.kind_name);
    overview.path = std::move(sensor.path);
    overview.reference = reference_of(std::move(sensor.id), std::move(sensor.name),
                                      std::move(sensor.href), sensor.type_);
    overview.channels = filter_channels(std::move(data));
    return overview;
}

// The id and name are copied because the reference needs them too; path and href are used once and
// moved.
DeviceOverview device_overview_from_raw(NewDeviceOverview device) {
    return DeviceOverview{
        device.id, device.name, device.status, std::move(device.path),
        reference_of(device.id, device.name, std::move(device.href), device.type_)};
}

GroupOverview group_overview_from_raw(NewGroupOverview group) {
    return GroupOverview{group.id, group.name, group.status, std::move(group.path),
                         reference_of(group.id, group.name, std::move(group.href), group.type_)};
}

Task<dvk_common::Result<std::vector<ObjectOverview>, ApiError>> get_objects_by_tag(
    V2Client client, std::string tag) {
    return list_with_filter<ObjectOverview>(std::move(client), "experimental/objects",
                                            tags_filter({std::move(tag)}));
}

// Not a coroutine itself: the filter is built during the call, so `tags` need not outlive it
// although it is a reference. Several tags are joined with "or", so a sensor with one of them
// matches.
Task<dvk_common::Result<std::vector<NewSensorOverview>, ApiError>> get_sensors_by_tags(
    V2Client client, const std::vector<std::string>& tags) {
    return list_with_filter<NewSensorOverview>(std::move(client), "experimental/sensors",
                                               tags_filter(tags));
}

Task<dvk_common::Result<std::vector<ObjectOverview>, ApiError>> get_descendant_objects_of(
    V2Client client, std::vector<std::string> ids) {
    return descendants<ObjectOverview>(std::move(client), "experimental/objects", std::move(ids));
}

Task<dvk_common::Result<std::vector<NewSensorOverview>, ApiError>> get_descendant_sensors_of(
    V2Client client, std::vector<std::string> ids) {
    return descendants<NewSensorOverview>(std::move(client), "experimental/sensors",
                                          std::move(ids));
}

// Asks for the channel data of one sensor after another, so the time grows with the list. The
// first failure ends the call and drops the overviews made so far; otherwise the result has the
// order of the input.
Task<dvk_common::Result<std::vector<SensorOverview>, ApiError>> get_sensor_overviews(
    V2Client client, std::vector<NewSensorOverview> sensors) {
    std::vector<SensorOverview> overviews;
    overviews.reserve(sensors.size());
    for (auto& sensor : sensors) {
        // Uses the sensor's id before the sensor is moved into its overview below.
        auto data = co_await client.get_json<std::vector<NewChannelInfo>>(data_path(sensor.id));
        if (!data) {
            co_return dvk_common::unexpected(std::move(data).error());
        }
        overviews.push_back(sensor_overview_from_raw(std::move(sensor), std::move(*data)));
    }
    co_return overviews;
}

Task<dvk_common::Result<SensorOverview, ApiError>> get_sensor_overview(V2Client client,
                                                                       std::uint32_t id) {
    // Lives in the coroutine's frame until the end, so it covers both requests.
    const dvk_tracing::SpanGuard span(dvk_tracing::Level::Debug, kSensorsTarget,
                                      "get_sensor_overview", {{"id", id}});
    auto overview = co_await read_overview(client, id);
    if (!overview) {
        // The failure is logged and still returned, so a caller that logs it too records it twice.
        DVK_ERROR(kSensorsTarget, "Failed to get sensor overview",
                  {"error", to_string(overview.error())});
    }
    co_return overview;
}

// The same reads as get_sensor_overview, without its span and error record, for callers that
// report failures themselves.
Task<dvk_common::Result<SensorOverview, ApiError>> read_sensor_overview(V2Client client,
                                                                        std::uint32_t id) {
    co_return co_await read_overview(client, id);
}

Task<dvk_common::Result<DeviceOverview, ApiError>> get_device_overview(V2Client client,
                                                                       std::uint32_t id) {
    auto device = co_await client.get_object<NewDeviceOverview>(fmt::format("devices/{}", id),
                                                                include_path());
    // The conversion runs only on a value; an error goes to the caller as it is.
    co_return std::move(device).transform(&device_overview_from_raw);
}

Task<dvk_common::Result<GroupOverview, ApiError>> get_group_overview(V2Client client,
                                                                     std::uint32_t id) {
    auto group =
        co_await client.get_object<NewGroupOverview>(fmt::format("groups/{}", id), include_path());
    co_return std::move(group).transform(&group_overview_from_raw);
}

// Success carries no value. The duration is passed on as given, without a range check here.
Task<dvk_common::Result<void, ApiError>> acknowledge_sensor(V2Client client, std::uint32_t id,
                                                            std::uint64_t duration,
                                                            std::string message) {
    AckRequest request{duration, std::move(message)};  // a named local: see http::Client::send
    co_return co_await client.post_json(fmt::format("sensors/{}/acknowledge", id),
                                        std::move(request));
}

}  // namespace mevra_api
