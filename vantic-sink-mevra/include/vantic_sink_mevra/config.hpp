#pragma once

// The configuration of an acknowledgement sink: four settings, each a literal
// or a reference to a field of the job's data, and, at the same level of the
// mapping, the connection keys of the Mevra API:
//
//   sensor_id: !const 2105
//   message: !ref alarms/comment
//   do_ack: !ref alarms/acknowledge
//   acknowledged_at: !ref alarms/time
//   in_flight_ms: 60000
//   address: https://mevra.example
//   api_key: ...
//
// `in_flight_ms`, a plain number of milliseconds (any, the largest 64-bit
// one included), is how long an acknowledgement may be on its way to Mevra,
// its tries again included, from the moment it was made: `acknowledged_at`,
// whole seconds since 1970 (UTC), optional; without it, from when the sink
// takes the point.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "dvk_yaml/yaml.hpp"
#include "mevra_api/config.hpp"
#include "vantic_core_job/ids.hpp"

namespace vantic_sink_mevra {

// A setting given as a literal (YAML `!const value`) or as a field of the
// incoming data (YAML `!ref component/field`).
template <class T>
class ConstOrRef {
  public:
    static ConstOrRef constant(T value) {
        return ConstOrRef(Value(std::in_place_index<0>, std::move(value)));
    }
    static ConstOrRef ref(vantic_core_job::ComponentFieldRef field) {
        return ConstOrRef(Value(std::in_place_index<1>, std::move(field)));
    }

    // The literal of a const setting, else null.
    [[nodiscard]] const T* const_value() const noexcept { return std::get_if<0>(&value_); }
    // The reference of a ref setting, else null.
    [[nodiscard]] const vantic_core_job::ComponentFieldRef* field_ref() const noexcept {
        return std::get_if<1>(&value_);
    }

    friend bool operator==(const ConstOrRef&, const ConstOrRef&) = default;

  private:
    using Value = std::variant<T, vantic_core_job::ComponentFieldRef>;
    explicit ConstOrRef(Value value) : value_(std::move(value)) {}
    Value value_;
};

// Const(2105), Const("text"), Ref(alarms/comment).
std::string to_debug_string(const ConstOrRef<std::uint64_t>& setting);
std::string to_debug_string(const ConstOrRef<std::string>& setting);

// Without `in_flight_ms`: the least time that the alarm whose acknowledgement
// it is waits for Mevra to take it before the alarm is raised again.
inline constexpr std::chrono::milliseconds kDefaultInFlight{15'000};

// What a sink keeps of its configuration for its whole life: the four
// settings, bound afresh to each description, and the time an
// acknowledgement may take. The connection keys serve once, to get the client.
struct AckSettings {
    ConstOrRef<std::uint64_t> sensor_id;
    ConstOrRef<std::string> message;
    ConstOrRef<std::uint64_t> ack_duration = ConstOrRef<std::uint64_t>::constant(0);
    ConstOrRef<std::uint64_t> do_ack = ConstOrRef<std::uint64_t>::constant(1);
    std::optional<ConstOrRef<std::uint64_t>> acknowledged_at;
    // Read up to the largest count the milliseconds hold.
    std::chrono::milliseconds in_flight = kDefaultInFlight;

    friend bool operator==(const AckSettings&, const AckSettings&) = default;
};

struct Config : AckSettings {
    mevra_api::ApiConfig api;

    friend bool operator==(const Config&, const Config&) = default;
};

// Config { sensor_id: .., message: .., ack_duration: .., do_ack: .., acknowledged_at: ..,
// in_flight_ms: .., api: .. }; the API key is never shown.
std::string to_debug_string(const Config& config);

// Reads a whole configuration text. The five settings are read when met (a
// second one of a name is a duplicate), and so is in_flight_ms; every other
// key is set aside and must carry no local tag; then a missing sensor_id,
// then a missing message fail; ack_duration defaults to Const 0, do_ack to
// Const 1, in_flight_ms to kDefaultInFlight; the connection keys are read last
// from what was set aside. The first fault ends the reading.
dvk_yaml::Result<Config> read_config(std::string_view text);

}  // namespace vantic_sink_mevra
