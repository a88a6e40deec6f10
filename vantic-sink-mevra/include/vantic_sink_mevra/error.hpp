#pragma once

// Why an acknowledgement of the sink failed. Each kind has a fixed display
// text; ClientOperationFailed keeps the API client's error as its cause,
// outside its own text, and GaveUp the failure of the last try.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "dvk_common/error.hpp"
#include "dvk_common/error_kind.hpp"
#include "mevra_api/error.hpp"

namespace vantic_sink_mevra {

class AckSinkError : public dvk_common::ErrorBase {
  public:
    enum class Kind : std::uint8_t {
        ClientOperationFailed,
        NoMessage,
        NoAckDuration,
        UnexpectedFieldType,
        NoSensorId,
        // A sensor id that the API's sensor ids (32 bits, unsigned) cannot hold.
        SensorIdOutOfRange,
        // Every try failed for now, and the next would have come after the
        // time the acknowledgement may take on its way.
        GaveUp,
        // That time ran out while the acknowledgement waited its turn,
        // before its first try.
        NoTurn,
        // That time had run out when the acknowledgement came to the sink.
        Late,
        // The program stopped while the acknowledgement was on its way.
        Stopped,
        kind_count,
    };

    // The expectations UnexpectedFieldType names.
    static constexpr std::string_view kUnsignedInteger = "unsigned integer";
    static constexpr std::string_view kStringAndInteger = "string and integer";

    [[nodiscard]] static AckSinkError client_operation_failed(mevra_api::ApiError error);
    [[nodiscard]] static AckSinkError no_message();
    [[nodiscard]] static AckSinkError no_ack_duration();
    // `expected`: kUnsignedInteger or kStringAndInteger.
    [[nodiscard]] static AckSinkError unexpected_field_type(std::string_view expected);
    [[nodiscard]] static AckSinkError no_sensor_id();
    // `value`: the id as given, in decimal.
    [[nodiscard]] static AckSinkError sensor_id_out_of_range(std::string value);
    // `last`: why the last of the `tries` failed.
    [[nodiscard]] static AckSinkError gave_up(std::uint32_t tries,
                                              std::chrono::milliseconds in_flight,
                                              AckSinkError last);
    [[nodiscard]] static AckSinkError no_turn(std::chrono::milliseconds in_flight);
    [[nodiscard]] static AckSinkError late(std::chrono::milliseconds in_flight);
    [[nodiscard]] static AckSinkError stopped();

    [[nodiscard]] Kind kind() const noexcept { return kind_; }

  private:
    AckSinkError(Kind kind, dvk_common::Carried carried = {});

    Kind kind_;
};

}  // namespace vantic_sink_mevra
