// The YAML readers of outside configuration: the program's settings file, the
// sink configuration, the Mevra source configurations, the Mevra API
// connection keys, the alarm source's configuration and the acknowledgement
// sink's. The first input byte chooses the reader ('0'..'8'), the
// rest is the text. Whatever the text, a reader gives its record or an error,
// no error text and no debug text shows the value of an "api_key", and a sink
// configuration read writes back to one that reads equal (see
// check_sink_round_trip for its browse name).

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "dvk_common/error.hpp"
#include "dvk_yaml/parse.hpp"
#include "fuzz_support.hpp"
#include "mevra_api/config.hpp"
#include "mevra_api/config_yaml.hpp"
#include "mevra_opcua_server/settings.hpp"
#include "mevra_opcua_server/settings/sources.hpp"
#include "vantic_sink_mevra/config.hpp"
#include "vantic_sink_opcua/config.hpp"
#include "vantic_sink_opcua/node_identifier.hpp"
#include "vantic_source_mevra/config.hpp"
#include "vantic_source_opcua/config.hpp"

namespace {

enum class Reader : std::uint8_t {
    Settings,
    Sink,
    DeviceOverview,
    GroupOverview,
    SensorOverview,
    TagStatusSummary,
    ApiConfig,
    AlarmSource,
    AckSink,
};
constexpr auto kReaders = static_cast<std::uint8_t>(static_cast<std::uint8_t>(Reader::AckSink) + 1);

Reader reader_of(std::uint8_t byte) {
    const std::uint8_t number = byte >= '0' && byte <= '9' ? byte - '0' : byte;
    return static_cast<Reader>(number % kReaders);
}

// The error text, or the debug text of the record where it has one.
template <class T, class Describe>
std::string text_of(const dvk_yaml::Result<T>& read, Describe describe) {
    return read ? describe(*read) : dvk_common::error_chain_text(read.error());
}

template <class T>
std::string text_of(const dvk_yaml::Result<T>& read) {
    return text_of(read, [](const T&) { return std::string(); });
}

// The reader takes the main browse name through the identifier form, which
// is not a fixed point of itself ("Ping0FK" reads as "Ping0Fk"), so a
// configuration read twice has that name taken through it twice.
void check_sink_round_trip(const vantic_sink_opcua::Config& config) {
    const auto written = vantic_sink_opcua::serialize_opcua_sink_config(config);
    fuzz::check(written.has_value(), "a sink configuration read writes",
                written ? std::string() : to_string(written.error()));
    vantic_sink_opcua::Config expected = config;
    expected.browse_name = vantic_sink_opcua::to_node_identifier(config.browse_name);
    const auto again = vantic_sink_opcua::parse_opcua_sink_config(*written);
    fuzz::check(again.has_value() && *again == expected,
                "a written sink configuration reads back equal", *written);
}

// The text as the reader's YAML parser sees it: the settings file is decoded
// to UTF-8 first, the other readers take the text as it is.
std::string yaml_text_of(Reader reader, std::string_view input) {
    return reader == Reader::Settings ? mevra_opcua_server::decode_config_text(input)
                                      : std::string(input);
}

// What the reader shows of the YAML text: its error text or the record's
// debug text.
std::string read_with(Reader reader, std::string_view text) {
    namespace source = vantic_source_mevra;
    switch (reader) {
        case Reader::Settings: {
            auto root = dvk_yaml::parse(text);
            if (!root) {
                return to_string(root.error());
            }
            return text_of(mevra_opcua_server::read_settings(*root),
                           [](const auto& settings) { return to_debug_string(settings); });
        }
        case Reader::Sink: {
            auto config = vantic_sink_opcua::parse_opcua_sink_config(text);
            if (config) {
                check_sink_round_trip(*config);
            }
            return text_of(config);
        }
        case Reader::DeviceOverview:
            return text_of(source::read_device_overview_config(text));
        case Reader::GroupOverview:
            return text_of(source::read_group_overview_config(text));
        case Reader::SensorOverview:
            return text_of(source::read_sensor_overview_config(text));
        case Reader::TagStatusSummary:
            return text_of(source::read_tag_status_summary_config(text));
        case Reader::ApiConfig: {
            auto root = dvk_yaml::parse(text);
            if (!root) {
                return to_string(root.error());
            }
            return text_of(mevra_api::read_api_config(*root),
                           [](const auto& api) { return mevra_api::to_debug_string(api); });
        }
        case Reader::AlarmSource:
            return text_of(vantic_source_opcua::read_opcua_alarm_source_config(text),
                           [](const auto& config) { return to_debug_string(config); });
        case Reader::AckSink:
            return text_of(vantic_sink_mevra::read_config(text),
                           [](const auto& config) { return to_debug_string(config); });
    }
    return {};
}

void collect_api_keys(const dvk_yaml::Node& node, std::vector<std::string>& keys) {
    if (node.is_sequence()) {
        for (const dvk_yaml::Node& item : node.items()) {
            collect_api_keys(item, keys);
        }
    }
    if (!node.is_mapping()) {
        return;
    }
    for (const dvk_yaml::Entry& entry : node.entries()) {
        if (entry.key.is_scalar() && entry.key.text() == "api_key" && entry.value.is_scalar()) {
            keys.push_back(entry.value.text());
        }
        collect_api_keys(entry.value, keys);
    }
}

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos;
         at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A key shown in `shown` is a leak unless the text shown for the same input
// with another key of the same length shows it too (then it is a fixed word
// of the reader's, such as a key name). Short keys are skipped, as are keys
// that the text holds more than once (another value may be the one shown).
void check_no_key_shown(Reader reader, std::string_view text, const std::string& shown) {
    auto root = dvk_yaml::parse(text);
    if (!root) {
        return;
    }
    std::vector<std::string> keys;
    collect_api_keys(*root, keys);
    for (const std::string& key : keys) {
        if (key.size() < 8 || occurrences(text, key) != 1 || shown.find(key) == std::string::npos) {
            continue;
        }
        const char other = key.find('x') == std::string::npos ? 'x' : 'y';
        std::string changed(text);
        changed.replace(changed.find(key), key.size(), std::string(key.size(), other));
        if (read_with(reader, changed).find(key) == std::string::npos) {
            std::string detail = key;
            detail.append("\n").append(shown);
            fuzz::broken("no text shows the value of api_key", detail);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const Reader reader = reader_of(data[0]);
    const std::string text = yaml_text_of(reader, fuzz::as_text(data + 1, size - 1));
    check_no_key_shown(reader, text, read_with(reader, text));
    return 0;
}
