/*
 * Builds the sink's errors from one table of names, display texts and cause rules. Each factory
 * pairs a kind with the values its text needs, and the constructor looks up the row of that kind
 * and hands both to ErrorBase.
 */
#include "vantic_sink_mevra/error.hpp"

#include <utility>

namespace vantic_sink_mevra {
namespace {

using dvk_common::CauseRule;

// A row does not state its kind other than by name, so the rows must follow the order of the Kind
// enumerators, and a new kind needs its row at the same position. The carried texts fill the {}
// marks in order.
constexpr dvk_common::ErrorRows<AckSinkError::Kind> ack_sink_error_rows({
    {"ClientOperationFailed", "Client operation failed", CauseRule::Carried},
    {"NoMessage", "No value for message provided, can't acknowledge", CauseRule::None},
    {"NoAckDuration", "No value for acknowledge duration provided, can't acknowledge",
     CauseRule::None},
    {"UnexpectedFieldType", "Expected field of type {}", CauseRule::None},
    {"NoSensorId", "Can not acknowledge without sensor ID", CauseRule::None},
    {"SensorIdOutOfRange", "The sensor ID {} is out of the range of the API's sensor IDs",
     CauseRule::None},
    {"GaveUp",
     "Gave up after try {}, within the {} ms an acknowledgement may take on its way to Mevra",
     CauseRule::Carried},
    {"NoTurn",
     "Waited its turn behind other acknowledgements for all of the {} ms it may take on its way "
     "to Mevra",
     CauseRule::None},
    {"Late", "Came after the {} ms it may take on its way to Mevra had passed", CauseRule::None},
    {"Stopped", "Gave up at the stop of the program, on its way to Mevra", CauseRule::None},
});

}  // namespace

// Kinds without values or a cause use the empty default for what is carried.
AckSinkError::AckSinkError(Kind kind, dvk_common::Carried carried)
    : ErrorBase(ack_sink_error_rows[kind], std::move(carried)), kind_(kind) {}

AckSinkError AckSinkError::client_operation_failed(mevra_api::ApiError error) {
    return {Kind::ClientOperationFailed, dvk_common::carried_error(std::move(error))};
}

AckSinkError AckSinkError::no_message() {
    return AckSinkError(Kind::NoMessage);
}

AckSinkError AckSinkError::no_ack_duration() {
    return AckSinkError(Kind::NoAckDuration);
}

AckSinkError AckSinkError::unexpected_field_type(std::string_view expected) {
    // The view is copied into a string the error owns, so it does not depend on the caller's
    // storage.
    return {Kind::UnexpectedFieldType, dvk_common::carried_text(std::string(expected))};
}

AckSinkError AckSinkError::no_sensor_id() {
    return AckSinkError(Kind::NoSensorId);
}

AckSinkError AckSinkError::sensor_id_out_of_range(std::string value) {
    // Copied before the value is moved into the display texts, as both need it.
    std::string debug = value;
    return {Kind::SensorIdOutOfRange, {{std::move(value)}, {}, std::move(debug)}};
}

AckSinkError AckSinkError::gave_up(std::uint32_t tries, std::chrono::milliseconds in_flight,
                                   AckSinkError last) {
    // Written before `last` is moved into the cause below. With 3 tries and 15000 ms it reads "3,
    // 15000, " followed by the debug text of the last failure, while the display text says "Gave
    // up after try 3, within the 15000 ms" and leaves that failure to the cause.
    std::string debug =
        std::to_string(tries) + ", " + std::to_string(in_flight.count()) + ", " + last.debug_text();
    return {Kind::GaveUp,
            {{std::to_string(tries), std::to_string(in_flight.count())},
             dvk_common::Cause(std::move(last)),
             std::move(debug)}};
}

AckSinkError AckSinkError::no_turn(std::chrono::milliseconds in_flight) {
    // Only the bare count is carried, as the row's text already supplies the unit.
    return {Kind::NoTurn, dvk_common::carried_text(std::to_string(in_flight.count()))};
}

AckSinkError AckSinkError::late(std::chrono::milliseconds in_flight) {
    return {Kind::Late, dvk_common::carried_text(std::to_string(in_flight.count()))};
}

AckSinkError AckSinkError::stopped() {
    return AckSinkError(Kind::Stopped);
}

}  // namespace vantic_sink_mevra
