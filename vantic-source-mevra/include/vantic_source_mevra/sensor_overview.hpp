#pragma once

// The sensor overview kind: one sensor with five fixed fields and one Float
// field per channel, whose id is the channel number:
//
//   1000000 "status" UnsignedInteger    1000001 "status_display" String
//   1000002 "name" String               1000003 "message" String
//   1000004 "sensor_kind" String        <number> "Channel <name>" Float (display value)
//
// Because the channels come and go, the description follows the server: an
// acquisition whose fields differ from the stored description (by id, name
// or type) stores the new one and marks it changed, so that the source sends
// it to its consumers before that acquisition's data point.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvk_runtime/executor.hpp"
#include "mevra_api/client.hpp"
#include "mevra_api/records.hpp"
#include "vantic_core_job/records.hpp"
#include "vantic_source_mevra/config.hpp"
#include "vantic_source_mevra/source_type.hpp"

namespace vantic_source_mevra {

// The channels that make a sensor's channel fields: one per channel number,
// named as the last channel of that number in the list, in the order the
// numbers first appear in it.
// The description follows from them, and they take a fraction of its room.
struct DescribedChannel {
    std::int32_t number = 0;
    std::string name;

    friend bool operator==(const DescribedChannel&, const DescribedChannel&) = default;
};
using DescribedChannels = std::vector<DescribedChannel>;

// The description of a sensor source, shared by its actor and its
// acquisitions. Each operation holds the lock for its whole step. Only the
// channels are kept: the source holds the description it delivered, and a
// second copy of it here would double the room every sensor takes.
class SensorDescriptionState {
  public:
    // Stores the sensor's description and marks it changed when it differs
    // from the stored one; gives whether it did.
    bool store_if_changed(const mevra_api::SensorOverview& sensor);
    // Whether a description was stored since the last call; clears the mark.
    bool take_changed();
    // Empty until a description is stored.
    [[nodiscard]] vantic_core_job::MeasurementDescription description() const;

  private:
    mutable std::mutex lock_;
    bool changed_ = false;
    std::optional<DescribedChannels> channels_;
};

// The kind value. Copies share the description state. The connection
// settings serve once, to get the client, and are not kept.
struct SensorOverviewSourceType {
    std::uint32_t sensor_id = 0;
    std::shared_ptr<SensorDescriptionState> description_state;
};

// The kind with an empty, unchanged description.
SensorOverviewSourceType make_sensor_overview_source(const SensorOverviewSourceRaw& raw);

DescribedChannels described_channels(const mevra_api::SensorOverview& sensor);
// The fixed fields, then one field per channel (replacing a fixed field of its number).
vantic_core_job::MeasurementDescription description_of(const DescribedChannels& channels);
vantic_core_job::MeasurementDescription sensor_overview_description(
    const mevra_api::SensorOverview& sensor);
// Whether `channels` equal described_channels(sensor), and so the
// descriptions; without making either.
bool describes(const DescribedChannels& channels, const mevra_api::SensorOverview& sensor);
vantic_core_job::Measurement sensor_overview_values(const mevra_api::SensorOverview& sensor);

// Reads the sensor and its channel data; a success updates the description state.
dvk_runtime::Task<vantic_core_job::MeasurementResult> acquire_data(SensorOverviewSourceType kind,
                                                                   mevra_api::V2Client client);
// The stored description; no request, never fails.
dvk_runtime::Task<DescriptionResult> measurement_description(SensorOverviewSourceType kind,
                                                             mevra_api::V2Client client);
bool take_description_changed(const SensorOverviewSourceType& kind);

template <>
struct SourceKind<SensorOverviewSourceType> {
    using Config = SensorOverviewSourceRaw;
    static constexpr SourceNames names{"sensor_overview", "SensorOverviewSource",
                                       "vantic_source_mevra::sensor_overview",
                                       "SensorOverviewSourceType"};
    static dvk_yaml::Result<Config> read_config(std::string_view text) {
        return read_sensor_overview_config(text);
    }
    static SensorOverviewSourceType make(const Config& config) {
        return make_sensor_overview_source(config);
    }
    // The stored description, so that the source keeps no copy of it.
    static vantic_core_job::MeasurementDescription current_description(
        const SensorOverviewSourceType& kind) {
        return kind.description_state->description();
    }
};

}  // namespace vantic_source_mevra
