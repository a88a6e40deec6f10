#pragma once

// ApiConfig in YAML configurations. Its keys stand in the mapping of the
// enclosing record (a component configuration, the settings section), so its
// reader takes the entries that the enclosing record's reader set aside:
//
//   Config config;
//   auto rest = dvk_yaml::read_fields(root, "struct Config", {
//       dvk_yaml::required_field("sensor_id", config.sensor_id, dvk_yaml::read_u32)});
//   if (!rest) return dvk_common::unexpected(rest.error());
//   auto api = mevra_api::read_api_config(*rest);

#include "dvk_yaml/yaml.hpp"
#include "mevra_api/cli.hpp"
#include "mevra_api/config.hpp"

namespace mevra_api {

// Takes "address" (required, read by deserialize_address), "api_key"
// (required) and "allow_invalid_certificates" (a boolean, false when absent)
// from the entries; others are left. A missing address is reported before a
// missing key.
dvk_yaml::Result<ApiConfig> read_api_config(const dvk_yaml::Remaining& remaining);

// The same for a mapping that holds the keys of an ApiConfig and nothing the
// caller wants to read itself.
dvk_yaml::Result<ApiConfig> read_api_config(const dvk_yaml::Node& mapping);

// An address value: any scalar text, read by deserialize_address.
dvk_yaml::Result<Url> read_address(const dvk_yaml::Node& value);

// Appends "address", "api_key" (plain, as the configuration needs it) and
// "allow_invalid_certificates" to a mapping, in this order.
void write_api_config(const ApiConfig& config, dvk_yaml::Node& mapping);

// Appends the given values of the command line ("tags", "address",
// "allow_invalid_certificates") to a mapping, each only when given.
void write_mevra_api_cli(const MevraApiCli& cli, dvk_yaml::Node& mapping);

}  // namespace mevra_api
