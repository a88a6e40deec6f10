/*
 * Finds the sensors that match a set of tags, counts them by status and joins the ids of those in
 * four problem states into texts. acquire_data makes two requests in turn, first the list and then
 * the overviews, passes the sensors to summarise_sensors and flattens the summary with
 * tag_status_summary_values. Values and description walk the same two tables, problem_texts and
 * counter_fields, so their ids agree: texts at 1 to 4, counters at 5 to 21. Nothing that is read
 * affects the description, so it stays the same for the life of a source.
 */
#include "vantic_source_mevra/tag_status_summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "dvk_common/text.hpp"
#include "dvk_tracing.hpp"
#include "mevra_api/endpoints.hpp"
#include "vantic_source_mevra/acquisition.hpp"

namespace vantic_source_mevra {
namespace {

using mevra_api::ObjectStatus;
using mevra_api::SensorStatusSummary;
using vantic_core_job::DataType;
using vantic_core_job::FieldDescription;
using vantic_core_job::FieldId;
using vantic_core_job::FieldValue;

constexpr std::string_view kTarget = "vantic_source_mevra::tag_status_summary";

using Counter = std::uint32_t SensorStatusSummary::*;

// The id of a counter is not stored but follows from its row: "total" is 0, "down" is 1 and
// "warning" is 16, before the shift behind the texts. Inserting or moving a row therefore
// renumbers the fields after it.
struct CounterField {
    std::string_view name;
    Counter counter;
};

// The record's order, which fixes the field ids.
constexpr std::array<CounterField, 17> counter_fields = {{
    {"total", &SensorStatusSummary::total},
    {"down", &SensorStatusSummary::down},
    {"down_acknowledged", &SensorStatusSummary::down_acknowledged},
    {"down_partial", &SensorStatusSummary::down_partial},
    {"collecting", &SensorStatusSummary::collecting},
    {"none", &SensorStatusSummary::none},
    {"paused_by_dependency", &SensorStatusSummary::paused_by_dependency},
    {"paused_by_license", &SensorStatusSummary::paused_by_license},
    {"paused_by_parent", &SensorStatusSummary::paused_by_parent},
    {"paused_by_schedule", &SensorStatusSummary::paused_by_schedule},
    {"paused_by_user", &SensorStatusSummary::paused_by_user},
    {"paused_by_user_until", &SensorStatusSummary::paused_by_user_until},
    {"probe_disconnected", &SensorStatusSummary::probe_disconnected},
    {"unknown", &SensorStatusSummary::unknown},
    {"unusual", &SensorStatusSummary::unusual},
    {"up", &SensorStatusSummary::up},
    {"warning", &SensorStatusSummary::warning},
}};

// The states whose sensors are listed by id, with the text field of each.
struct ProblemText {
    ObjectStatus status;
    FieldId id;
    std::string_view name;
    std::string TagStatusSummary::*text;
};

// The ids run from 1 without a gap, because counter_offset works out the first free id from the
// number of texts alone.
constexpr std::array<ProblemText, 4> problem_texts = {{
    {ObjectStatus::Down, FieldId(1), "sensors_down", &TagStatusSummary::sensors_down},
    {ObjectStatus::DownAcknowledged, FieldId(2), "sensors_down_acknowledged",
     &TagStatusSummary::sensors_down_acknowledged},
    {ObjectStatus::DownPartial, FieldId(3), "sensors_down_partial",
     &TagStatusSummary::sensors_down_partial},
    {ObjectStatus::Warning, FieldId(4), "sensors_warning", &TagStatusSummary::sensors_warning},
}};

// The counter of a sensor state; none for the summed-info states, which
// describe groups of objects rather than one sensor.
Counter counter_of(ObjectStatus status) {
    // There is no default label, so a compiler that checks switches over enums can point out a
    // state without a case. A value outside the enum also ends at nullptr.
    switch (status) {
        case ObjectStatus::None:
            return &SensorStatusSummary::none;
        case ObjectStatus::Unknown:
            return &SensorStatusSummary::unknown;
        case ObjectStatus::Collecting:
            return &SensorStatusSummary::collecting;
        case ObjectStatus::Up:
            return &SensorStatusSummary::up;
        case ObjectStatus::Warning:
            return &SensorStatusSummary::warning;
        case ObjectStatus::Down:
            return &SensorStatusSummary::down;
        case ObjectStatus::DownAcknowledged:
            return &SensorStatusSummary::down_acknowledged;
        case ObjectStatus::DownPartial:
            return &SensorStatusSummary::down_partial;
        case ObjectStatus::Unusual:
            return &SensorStatusSummary::unusual;
        case ObjectStatus::ProbeDisconnected:
            return &SensorStatusSummary::probe_disconnected;
        case ObjectStatus::PausedByUser:
            return &SensorStatusSummary::paused_by_user;
        case ObjectStatus::PausedByDependency:
            return &SensorStatusSummary::paused_by_dependency;
        case ObjectStatus::PausedBySchedule:
            return &SensorStatusSummary::paused_by_schedule;
        case ObjectStatus::PausedByLicense:
            return &SensorStatusSummary::paused_by_license;
        case ObjectStatus::PausedByUserUntil:
            return &SensorStatusSummary::paused_by_user_until;
        case ObjectStatus::PausedByParent:
            return &SensorStatusSummary::paused_by_parent;
        case ObjectStatus::SummedInfoDown:
        case ObjectStatus::SummedInfoDownAcknowledge:
        case ObjectStatus::SummedInfoWarning:
        case ObjectStatus::SummedInfoUnusual:
        case ObjectStatus::SummedInfoPaused:
        case ObjectStatus::SummedInfoUp:
        case ObjectStatus::SummedInfoUnknown:
            break;
    }
    return nullptr;
}

// The counters follow the texts: one past the fields already there, at least 5.
std::int32_t counter_offset(std::size_t fields) {
    // The extra one is needed because the text ids start at 1: four texts fill 1 to 4, and max(4 +
    // 1, 5) puts the counters at 5. Fewer texts would still give 5, while a fifth would move all
    // counters up to start at 6.
    return static_cast<std::int32_t>(std::max<std::size_t>(fields + 1, 5));
}

// Moves every entry of `from` into `into` under its id plus `offset`.
template <class Map>
void move_shifted(Map from, Map& into, std::int32_t offset) {
    // With offset 5, "total" goes from 0 to 5 and "warning" from 16 to 21. An entry already under
    // a target id would be replaced, so the offset must lie past the ids in use. The map is taken
    // by value, so its entries can be moved out.
    for (auto& [id, entry] : from) {
        into.insert_or_assign(FieldId(offset + id.value()), std::move(entry));
    }
}

}  // namespace

std::string to_debug_string(const TagStatusSummary& summary) {
    // Doubled braces are fmt's way to write one literal brace.
    return fmt::format(
        "TagStatusSummary {{ sensors_down: {}, sensors_down_acknowledged: {}, "
        "sensors_down_partial: {}, sensors_warning: {}, status_summary: {} }}",
        dvk_common::debug_quoted(summary.sensors_down),
        dvk_common::debug_quoted(summary.sensors_down_acknowledged),
        dvk_common::debug_quoted(summary.sensors_down_partial),
        dvk_common::debug_quoted(summary.sensors_warning),
        mevra_api::to_debug_string(summary.status_summary));
}

TagStatusSummary summarise_sensors(const std::vector<mevra_api::SensorOverview>& sensors,
                                   std::string_view separator) {
    TagStatusSummary summary;
    // One id list per row of problem_texts, matched by index. The lists hold views of the sensors'
    // ids, not copies, so `sensors` must stay unchanged until the texts are joined, and the loop
    // must take each sensor by reference.
    std::array<std::vector<std::string_view>, problem_texts.size()> ids;
    for (const auto& sensor : sensors) {
        const Counter counter = counter_of(sensor.status);
        if (counter == nullptr) {
            DVK_DEBUG(kTarget, "ignored unexpected SummedInfo on sensor",
                      {"sensor.status", mevra_api::status_name(sensor.status)},
                      {"sensor.id", sensor.id});
            // Such a sensor adds to no state counter and to no text.
            continue;
        }
        ++(summary.status_summary.*counter);
        // The states in the table are distinct, so a sensor lands in one list at most; one that is
        // up, for example, lands in none.
        for (std::size_t i = 0; i < problem_texts.size(); ++i) {
            if (problem_texts[i].status == sensor.status) {
                ids[i].push_back(sensor.id);
            }
        }
    }
    // The total is the length of the input, skipped sensors included: Up, Down and SummedInfoUp
    // give a total of 3 while the state counters add up to 2.
    summary.status_summary.total = static_cast<std::uint32_t>(sensors.size());
    for (std::size_t i = 0; i < problem_texts.size(); ++i) {
        // Ids keep the order of the input: "41" and "42" with the separator ", " give "41, 42". A
        // state without sensors gives an empty text, so its field is still present.
        summary.*problem_texts[i].text = fmt::format("{}", fmt::join(ids[i], separator));
    }
    return summary;
}

vantic_core_job::Measurement status_summary_values(const SensorStatusSummary& summary) {
    vantic_core_job::Measurement measurement;
    // Numbers the rows from 0, as status_summary_description does over the same table; the two
    // must go on counting alike.
    std::int32_t id = 0;
    for (const auto& field : counter_fields) {
        measurement.fields.insert_or_assign(FieldId(id++),
                                            FieldValue::unsigned_integer(summary.*field.counter));
    }
    return measurement;
}

vantic_core_job::MeasurementDescription status_summary_description() {
    vantic_core_job::MeasurementDescription description;
    std::int32_t id = 0;
    for (const auto& field : counter_fields) {
        description.descriptions.insert_or_assign(
            FieldId(id++), FieldDescription{std::string(field.name), DataType::UnsignedInteger});
    }
    return description;
}

vantic_core_job::Measurement tag_status_summary_values(const TagStatusSummary& summary) {
    vantic_core_job::Measurement measurement;
    for (const auto& text : problem_texts) {
        measurement.fields.insert_or_assign(text.id, FieldValue::string(summary.*text.text));
    }
    // The size is worked out before move_shifted starts to insert, when only the four texts are in
    // the map, so one offset of 5 holds for all counters.
    move_shifted(status_summary_values(summary.status_summary).fields, measurement.fields,
                 counter_offset(measurement.fields.size()));
    return measurement;
}

// The summary is not read; the fields are the same whatever it holds.
vantic_core_job::MeasurementDescription tag_status_summary_description(
    const TagStatusSummary& /*summary*/) {
    vantic_core_job::MeasurementDescription description;
    for (const auto& text : problem_texts) {
        description.descriptions.insert_or_assign(
            text.id, FieldDescription{std::string(text.name), DataType::String});
    }
    // As many texts are in the map here as in tag_status_summary_values at the same point, which
    // gives the same offset.
    move_shifted(status_summary_description().descriptions, description.descriptions,
                 counter_offset(description.descriptions.size()));
    return description;
}

dvk_runtime::Task<vantic_core_job::MeasurementResult> acquire_data(TagStatusSummarySourceType kind,
                                                                   mevra_api::V2Client client) {
    // The client is needed again for the overviews, so only the second request may move it.
    auto listed = co_await mevra_api::get_sensors_by_tags(client, kind.tags);
    if (!listed) {
        co_return dvk_common::unexpected(
            vantic_source_mevra::error_message_unless_timeout(listed.error()));
    }
    auto sensors = co_await mevra_api::get_sensor_overviews(std::move(client), std::move(*listed));
    if (!sensors) {
        // A failure of either request ends the acquisition with an error; no summary is made from
        // the list alone.
        co_return dvk_common::unexpected(
            vantic_source_mevra::error_message_unless_timeout(sensors.error()));
    }
    auto summary = summarise_sensors(*sensors, kind.separator);
    DVK_TRACE(kTarget, "converted tag status summary", {"summary", to_debug_string(summary)});
    co_return tag_status_summary_values(summary);
}

dvk_runtime::Task<DescriptionResult> measurement_description(TagStatusSummarySourceType /*kind*/,
                                                             mevra_api::V2Client /*client*/) {
    // Makes no request, so a source can get its description without finding out whether the tags
    // can be read. An empty summary serves because its content is ignored.
    co_return tag_status_summary_description(TagStatusSummary{});
}

bool take_description_changed(const TagStatusSummarySourceType& /*kind*/) {
    // The constant false makes the source's data handler skip the refresh of the description for
    // this kind.
    return false;
}

}  // namespace vantic_source_mevra
