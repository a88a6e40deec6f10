/*
 * Reads one device or one group from the Mevra API and turns it into a measurement of three
 * fields: the name, the status as a number and the status as text. What differs between the two
 * kinds lies in the overloads of read_object and fields_of; the two templates are written once on
 * top of them. Both templates take their ids from fields_of, so a value and its description meet
 * under the same id.
 */
#include "vantic_source_mevra/object_overview.hpp"

#include "mevra_api/endpoints.hpp"
#include "vantic_source_mevra/acquisition.hpp"

namespace vantic_source_mevra {
namespace {

using vantic_core_job::DataType;
using vantic_core_job::FieldId;
using vantic_core_job::FieldValue;

// Where the three values of an object stand.
struct OverviewFields {
    FieldId name;
    FieldId status;
    FieldId status_display;
};

// How each kind reads its object, and where it puts the values.
dvk_runtime::Task<dvk_common::Result<mevra_api::DeviceOverview, mevra_api::ApiError>> read_object(
    const DeviceOverviewSourceType& kind, mevra_api::V2Client client) {
    return mevra_api::get_device_overview(std::move(client), kind.device_id);
}
dvk_runtime::Task<dvk_common::Result<mevra_api::GroupOverview, mevra_api::ApiError>> read_object(
    const GroupOverviewSourceType& kind, mevra_api::V2Client client) {
    return mevra_api::get_group_overview(std::move(client), kind.group_id);
}
// The parameter only selects the overload. A device has its name at 0 and the two status fields at
// 1 and 2; a group has the status fields at 0 and 1 and its name at 2.
constexpr OverviewFields fields_of(const DeviceOverviewSourceType& /*kind*/) {
    return {FieldId(0), FieldId(1), FieldId(2)};
}
constexpr OverviewFields fields_of(const GroupOverviewSourceType& /*kind*/) {
    return {FieldId(2), FieldId(0), FieldId(1)};
}

}  // namespace

template <ObjectOverviewKind Kind>
dvk_runtime::Task<vantic_core_job::MeasurementResult> acquire_data(Kind kind,
                                                                   mevra_api::V2Client client) {
    // read_object takes the kind by reference. The kind is a by-value parameter, so it lives in
    // this coroutine's frame and the reference holds for the whole await.
    auto object = co_await read_object(kind, std::move(client));
    if (!object) {
        co_return dvk_common::unexpected(
            vantic_source_mevra::error_message_unless_timeout(object.error()));
    }
    const OverviewFields fields = fields_of(kind);
    vantic_core_job::Measurement measurement;
    auto& map = measurement.fields;
    // Only the name is moved out of the object; its status is still read below.
    map.insert_or_assign(fields.name, FieldValue::string(std::move(object->name)));
    map.insert_or_assign(fields.status,
                         FieldValue::unsigned_integer(mevra_api::status_value(object->status)));
    map.insert_or_assign(fields.status_display,
                         FieldValue::string(std::string(mevra_api::status_name(object->status))));
    co_return measurement;
}

// Only whether the object can be read matters; its data do not.
template <ObjectOverviewKind Kind>
dvk_runtime::Task<DescriptionResult> measurement_description(Kind kind,
                                                             mevra_api::V2Client client) {
    auto object = co_await read_object(kind, std::move(client));
    if (!object) {
        // The API error goes on unchanged here, while acquire_data puts it through
        // error_message_unless_timeout.
        co_return dvk_common::unexpected(std::move(object).error());
    }
    const OverviewFields fields = fields_of(kind);
    vantic_core_job::MeasurementDescription description;
    auto& map = description.descriptions;
    map.insert_or_assign(fields.name, vantic_core_job::FieldDescription{"name", DataType::String});
    map.insert_or_assign(fields.status,
                         vantic_core_job::FieldDescription{"status", DataType::UnsignedInteger});
    map.insert_or_assign(fields.status_display,
                         vantic_core_job::FieldDescription{"status_display", DataType::String});
    co_return description;
}

// The templates are defined in this source file, so other translation units can link only to the
// kinds instantiated here. A further kind needs its read_object and fields_of overloads and both
// instantiations.
template dvk_runtime::Task<vantic_core_job::MeasurementResult> acquire_data(
    DeviceOverviewSourceType kind, mevra_api::V2Client client);
template dvk_runtime::Task<vantic_core_job::MeasurementResult> acquire_data(
    GroupOverviewSourceType kind, mevra_api::V2Client client);
template dvk_runtime::Task<DescriptionResult> measurement_description(DeviceOverviewSourceType kind,
                                                                      mevra_api::V2Client client);
template dvk_runtime::Task<DescriptionResult> measurement_description(GroupOverviewSourceType kind,
                                                                      mevra_api::V2Client client);

}  // namespace vantic_source_mevra
