/*
 * Turns a source's YAML text into its configuration record. The public readers name their record
 * and its own keys; a shared reader parses the text, takes those keys from the root mapping and
 * reads the remaining entries as connection settings. The first step that fails ends the read with
 * its error, so a record is built only once parsing, own fields and connection settings have all
 * succeeded.
 */
#include "vantic_source_mevra/config.hpp"

#include <optional>
#include <utility>

#include "mevra_api/config_yaml.hpp"

namespace vantic_source_mevra {
namespace {

// Parses the text and reads a record's own fields from its root mapping,
// then the connection settings from the entries they left.
dvk_yaml::Result<mevra_api::ApiConfig> read_source_config(
    std::string_view text, std::string_view record, std::initializer_list<dvk_yaml::Field> fields) {
    auto root = dvk_yaml::parse(text);
    if (!root) {
        return dvk_common::unexpected(std::move(root).error());
    }
    // The values read here go into the caller's variables that `fields` refers to, so those must
    // outlive this call.
    auto rest = dvk_yaml::read_fields(*root, record, fields);
    if (!rest) {
        return dvk_common::unexpected(std::move(rest).error());
    }
    return mevra_api::read_api_config(*rest);
}

// The records that name one monitored object by its id.
template <class Record>
dvk_yaml::Result<Record> read_object_config(std::string_view text, std::string_view record,
                                            std::string_view id_key) {
    std::uint32_t id = 0;
    // The read fills `id` before transform calls the lambda, and the lambda runs only on success,
    // so a missing or unreadable id gives an error and not a record with the initial 0.
    return read_source_config(text, record,
                              {dvk_yaml::required_field(id_key, id, dvk_yaml::read_u32)})
        .transform([&id](mevra_api::ApiConfig api) {
            return Record{id, std::move(api)};
        });
}

}  // namespace

std::string default_separator() {
    return "|";
}

dvk_yaml::Result<DeviceOverviewSourceType> read_device_overview_config(std::string_view text) {
    return read_object_config<DeviceOverviewSourceType>(text, "struct DeviceOverviewSourceType",
                                                        "device_id");
}

dvk_yaml::Result<GroupOverviewSourceType> read_group_overview_config(std::string_view text) {
    return read_object_config<GroupOverviewSourceType>(text, "struct GroupOverviewSourceType",
                                                       "group_id");
}

dvk_yaml::Result<SensorOverviewSourceRaw> read_sensor_overview_config(std::string_view text) {
    return read_object_config<SensorOverviewSourceRaw>(text, "struct SensorOverviewSourceRaw",
                                                       "sensor_id");
}

dvk_yaml::Result<TagStatusSummarySourceType> read_tag_status_summary_config(std::string_view text) {
    std::vector<std::string> tags;
    // Set before the read because the key is optional: without it this value stays, and the ids 12
    // and 34 are joined as "12|34".
    std::string separator = default_separator();
    return read_source_config(
               text, "struct TagStatusSummarySourceType",
               {dvk_yaml::required_field("tags", tags, dvk_yaml::read_text_list),
                dvk_yaml::optional_field("separator", separator, dvk_yaml::read_text)})
        .transform([&](mevra_api::ApiConfig api) {
            return TagStatusSummarySourceType{std::move(tags), std::move(separator),
                                              std::move(api)};
        });
}

}  // namespace vantic_source_mevra
