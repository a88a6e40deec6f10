#pragma once

// Strict decoding of the Mevra API's JSON replies. Every id is a JSON string;
// a missing required key, a listed key given twice, a value of the wrong JSON
// type or an unrecognised status or kind text fails the whole body. Keys that
// a record does not list are skipped.

#include <string>
#include <string_view>
#include <vector>

#include "dvk_common/result.hpp"
#include "mevra_api/records.hpp"

namespace mevra_api {

// The first problem of a body: the JSON reader's description, or a breach of
// the record rules with the place where it was found.
struct DecodeError {
    std::string message;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};
inline std::string to_string(const DecodeError& error) {
    return error.message;
}

// Decodes a whole reply body as T. Defined for the reply shapes of the API:
// std::vector<ObjectOverview> (a page of the objects list),
// std::vector<NewSensorOverview> (a page of the sensors list), NewSensorOverview,
// NewDeviceOverview, NewGroupOverview, std::vector<NewChannelInfo> (the data of
// a sensor) and Version.
template <class T>
dvk_common::Result<T, DecodeError> decode(std::string_view body);

template <>
dvk_common::Result<std::vector<ObjectOverview>, DecodeError> decode(std::string_view body);
template <>
dvk_common::Result<std::vector<NewSensorOverview>, DecodeError> decode(std::string_view body);
template <>
dvk_common::Result<NewSensorOverview, DecodeError> decode(std::string_view body);
template <>
dvk_common::Result<NewDeviceOverview, DecodeError> decode(std::string_view body);
template <>
dvk_common::Result<NewGroupOverview, DecodeError> decode(std::string_view body);
template <>
dvk_common::Result<std::vector<NewChannelInfo>, DecodeError> decode(std::string_view body);
template <>
dvk_common::Result<Version, DecodeError> decode(std::string_view body);

// The compact JSON text of a record sent to the server.
std::string encode_json(const AckRequest& request);

}  // namespace mevra_api
