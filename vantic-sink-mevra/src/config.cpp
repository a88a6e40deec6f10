/*
 * Turns the YAML text of an acknowledgement sink into a Config and renders settings and whole
 * configurations as debug text. Reading runs in one direction: the text becomes a root node, the
 * named settings are taken from it into local variables, and what remains goes to the Mevra API's
 * own reader. The Config is put together only after both steps succeed, so a caller gets either a
 * complete one or the first error.
 */
#include "vantic_sink_mevra/config.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "dvk_common/debug.hpp"
#include "dvk_common/text.hpp"
#include "dvk_common/try.hpp"
#include "mevra_api/config_yaml.hpp"
#include "vantic_core_job/field_ref_yaml.hpp"

namespace vantic_sink_mevra {
namespace {

// The kind comes from the local tag; the literal from the tagged node itself.
template <class T, class ReadLiteral>
auto const_or_ref(ReadLiteral read_literal) {
    // The literal reader is captured by copy, so the returned reader stays usable after this call
    // and one instance can serve several settings.
    return [read_literal](const dvk_yaml::Node& node) {
        return vantic_core_job::read_const_or_ref<ConstOrRef<T>>(node, read_literal);
    };
}

// The caller renders the literal because its form depends on the type; for a reference that
// argument is ignored.
template <class T>
std::string setting_debug(const ConstOrRef<T>& setting, const std::string& literal) {
    if (setting.const_value() != nullptr) {
        return "Const(" + literal + ")";
    }
    return "Ref(" + setting.field_ref()->to_text() + ")";
}

// A text without any document reads as an empty one, and so as an empty
// mapping: it then fails on the first required key.
dvk_yaml::Result<dvk_yaml::Node> parse_document(std::string_view text) {
    auto root = dvk_yaml::parse(text);
    // Only the end-of-stream error is replaced; any other parse error goes back to the caller
    // unchanged.
    if (!root && root.error().kind() == dvk_yaml::Error::Kind::EndOfStream) {
        return dvk_yaml::Node::mapping();
    }
    return root;
}

}  // namespace

std::string to_debug_string(const ConstOrRef<std::uint64_t>& setting) {
    const std::uint64_t* literal = setting.const_value();
    return setting_debug(setting, literal != nullptr ? std::to_string(*literal) : std::string());
}

std::string to_debug_string(const ConstOrRef<std::string>& setting) {
    const std::string* literal = setting.const_value();
    // Quoting keeps a text apart from a number: the message 5 shows as Const("5"), the sensor id 5
    // as Const(5).
    return setting_debug(setting,
                         literal != nullptr ? dvk_common::debug_quoted(*literal) : std::string());
}

std::string to_debug_string(const Config& config) {
    return dvk_common::DebugStruct("Config")
        .field("sensor_id", to_debug_string(config.sensor_id))
        .field("message", to_debug_string(config.message))
        .field("ack_duration", to_debug_string(config.ack_duration))
        .field("do_ack", to_debug_string(config.do_ack))
        .field("acknowledged_at",
               config.acknowledged_at ? to_debug_string(*config.acknowledged_at) : "None")
        .field("in_flight_ms", std::to_string(config.in_flight.count()))
        .field("api", mevra_api::to_debug_string(config.api))
        .finish();
}

dvk_yaml::Result<Config> read_config(std::string_view text) {
    DVK_TRY_ASSIGN(const dvk_yaml::Node root, parse_document(text));
    // Empty until read, since a ConstOrRef has no default constructor and these two settings have
    // no default value.
    std::optional<ConstOrRef<std::uint64_t>> sensor_id;
    std::optional<ConstOrRef<std::string>> message;
    // These starting values stay when the key is absent. They repeat the initializers in
    // AckSettings, which do not apply here because the Config below is given every member, so a
    // changed default must be changed in both places.
    auto ack_duration = ConstOrRef<std::uint64_t>::constant(0);
    auto do_ack = ConstOrRef<std::uint64_t>::constant(1);
    std::optional<ConstOrRef<std::uint64_t>> acknowledged_at;
    auto in_flight_ms = static_cast<std::uint64_t>(kDefaultInFlight.count());
    const auto integer = const_or_ref<std::uint64_t>(dvk_yaml::read_u64);
    DVK_TRY_ASSIGN(
        const dvk_yaml::Remaining rest,
        dvk_yaml::read_fields(
            root, "struct Config",
            {
                dvk_yaml::required_field("sensor_id", sensor_id, integer),
                dvk_yaml::required_field("message", message,
                                         const_or_ref<std::string>(dvk_yaml::read_text)),
                dvk_yaml::optional_field("ack_duration", ack_duration, integer),
                dvk_yaml::optional_field("do_ack", do_ack, integer),
                dvk_yaml::optional_field("acknowledged_at", acknowledged_at, integer),
                dvk_yaml::optional_field("in_flight_ms", in_flight_ms, dvk_yaml::read_u64),
            },
            dvk_yaml::refuse_local_tags));
    DVK_TRY_ASSIGN(mevra_api::ApiConfig api, mevra_api::read_api_config(rest));
    // A number past what a duration holds means as long as one can hold.
    const auto in_flight = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(in_flight_ms, std::numeric_limits<std::int64_t>::max())));
    // Both dereferences rely on the required fields above having returned an error when a key is
    // missing. The inner braces fill the AckSettings base in its order of declaration. An
    // in_flight_ms of 18446744073709551615 arrives here as 9223372036854775807, where a bare cast
    // would have given -1.
    return Config{{std::move(*sensor_id), std::move(*message), std::move(ack_duration),
                   std::move(do_ack), std::move(acknowledged_at), in_flight},
                  std::move(api)};
}

}  // namespace vantic_sink_mevra
