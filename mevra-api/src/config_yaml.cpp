/*
 * Converts the API settings between YAML nodes and ApiConfig, and writes command-line settings as
 * YAML. Both read_api_config forms go through read_with, which describes the three keys once and
 * leaves the field lookup to the caller's lambda. Addresses are checked by deserialize_address on
 * the way in, and the writers share the key constants with the reader.
 */
#include "mevra_api/config_yaml.hpp"

namespace mevra_api {
namespace {

constexpr std::string_view kAddress = "address";
constexpr std::string_view kApiKey = "api_key";
constexpr std::string_view kAllowInvalid = "allow_invalid_certificates";

// Reads the three keys with `read` (one of dvk_yaml's read_fields forms).
template <class ReadFields>
dvk_yaml::Result<ApiConfig> read_with(ReadFields read) {
    // Optional because there is no Url to hold until the field is read; the field's reader
    // therefore wraps its result to match.
    std::optional<Url> address;
    std::string api_key;
    bool allow_invalid_certificates = false;
    // A braced list has no type to deduce, so `read` must declare an initializer_list parameter; a
    // generic lambda would not compile here.
    auto rest = read({
        dvk_yaml::required_field(
            kAddress, address,
            [](const dvk_yaml::Node& value) -> dvk_yaml::Result<std::optional<Url>> {
                return read_address(value).transform(
                    [](Url url) { return std::optional(std::move(url)); });
            }),
        dvk_yaml::required_field(kApiKey, api_key, dvk_yaml::read_secret_string),
        dvk_yaml::optional_field(kAllowInvalid, allow_invalid_certificates, dvk_yaml::read_bool),
    });
    if (!rest) {
        return dvk_common::unexpected(std::move(rest).error());
    }
    // The unchecked dereference relies on `address` being a required field, so that a missing key
    // has already ended in the error return above.
    return ApiConfig{std::move(*address), std::move(api_key), allow_invalid_certificates};
}

}  // namespace

dvk_yaml::Result<Url> read_address(const dvk_yaml::Node& value) {
    auto text = dvk_yaml::read_string(value);
    if (!text) {
        return dvk_common::unexpected(std::move(text).error());
    }
    auto url = deserialize_address(*text);
    if (!url) {
        return dvk_common::unexpected(dvk_yaml::Error::invalid_value(value, url.error().expected));
    }
    return std::move(*url);
}

dvk_yaml::Result<ApiConfig> read_api_config(const dvk_yaml::Remaining& remaining) {
    return read_with([&remaining](std::initializer_list<dvk_yaml::Field> fields) {
        return dvk_yaml::read_fields(remaining, fields);
    });
}

dvk_yaml::Result<ApiConfig> read_api_config(const dvk_yaml::Node& mapping) {
    return read_with([&mapping](std::initializer_list<dvk_yaml::Field> fields) {
        return dvk_yaml::read_fields(mapping, "struct ApiConfig", fields);
    });
}

// Writes the API key in clear, unlike to_debug_string, so the resulting text must be kept out of
// logs.
void write_api_config(const ApiConfig& config, dvk_yaml::Node& mapping) {
    mapping.append(std::string(kAddress), dvk_yaml::Node::string(config.address.text()));
    mapping.append(std::string(kApiKey), dvk_yaml::Node::string(config.api_key));
    mapping.append(std::string(kAllowInvalid),
                   dvk_yaml::Node::boolean(config.allow_invalid_certificates));
}

// An absent option leaves no key behind, while a present one is written even when it is false or
// an empty tag list.
void write_mevra_api_cli(const MevraApiCli& cli, dvk_yaml::Node& mapping) {
    if (cli.tags) {
        dvk_yaml::Node tags = dvk_yaml::Node::sequence();
        for (const auto& tag : *cli.tags) {
            tags.push_back(dvk_yaml::Node::string(tag));
        }
        mapping.append("tags", std::move(tags));
    }
    if (cli.address) {
        // The text goes out as given, without passing through deserialize_address.
        mapping.append(std::string(kAddress), dvk_yaml::Node::string(*cli.address));
    }
    if (cli.allow_invalid_certificates) {
        mapping.append(std::string(kAllowInvalid),
                       dvk_yaml::Node::boolean(*cli.allow_invalid_certificates));
    }
}

}  // namespace mevra_api
