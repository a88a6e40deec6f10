#pragma once

// The acknowledgements' own way to one Mevra server. Every sink that talks
// to the server holds a copy of the same client, so the client carries what
// they share: a bound on their requests in flight, taken in the order the
// acknowledgements were made, the count of those that are being tried
// again, so that such an episode is told once however many sinks it holds,
// and the stop of the program, which ends every wait on the way and keeps
// the sensors whose acknowledgements were given up for it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "dvk_runtime/clock.hpp"
#include "dvk_runtime/duration.hpp"
#include "dvk_runtime/executor.hpp"
#include "dvk_runtime/semaphore.hpp"
#include "dvk_runtime/watch.hpp"
#include "mevra_api/error.hpp"

namespace mevra_api {

// Acknowledgements asked of one Mevra server at once, each its sensor read,
// its data read and its POST one after the other; the rest wait their turn
// in the order they were made. A burst of thousands of connections at once
// is what made a server refuse part of them. At the README's site the
// polling keeps about 313 connections to the server, so 64 more are a fifth
// more than it already serves. An operator who acknowledges all 10,000 alarms
// of the site asks 30,000 requests, which must be answered within the 60 s
// an acknowledgement may be on its way there (two update intervals of 30 s):
// 500 a second, which 64 in flight give while the server answers each within
// 128 ms, half of the 240 ms that the polling's 1,300 requests a second over
// its 313 connections allow at most; 32 would need 64 ms. Against the API
// test double answering each request after 100 ms, the 10,000 took 49.0 s
// with 64 in flight, as long as the double took for the same requests asked
// directly with 64 (48.7 s), while with 32 only 6,208 of them got their
// turn within the 60 s (bench/vantic-sink-mevra).
inline constexpr std::size_t kAcknowledgementsInFlight = 64;

class AcknowledgementLane {
  public:
    explicit AcknowledgementLane(std::size_t in_flight = kAcknowledgementsInFlight);

    // One place for each acknowledgement whose requests are on their way.
    [[nodiscard]] const dvk_runtime::Semaphore& turns() const noexcept { return turns_; }

    // A place once it is this acknowledgement's turn; none when `deadline`
    // (the runtime's time) comes first or the lane is closed.
    [[nodiscard]] dvk_runtime::Task<std::optional<dvk_runtime::Semaphore::Permit>> take_turn(
        dvk_runtime::TimePoint deadline) const;
    // Waits for `pause`; false, at once, when the lane is or becomes closed.
    [[nodiscard]] dvk_runtime::Task<bool> pause(dvk_runtime::Duration pause) const;

    // The program stops: every wait for a turn or in a pause ends now, and
    // none begins. A request on its way runs to its end, within its time-out.
    void close();
    [[nodiscard]] bool closed() const;

    // An acknowledgement of the sensor was given up for the stop.
    void given_up(std::uint32_t sensor_id);
    // The sensors of those given up so far, in the order they were; taken
    // out of the lane.
    [[nodiscard]] std::vector<std::uint32_t> take_given_up();

    // An acknowledgement begins to be tried again; true for the first one
    // while no other is, which opens an episode.
    [[nodiscard]] bool begin_retrying() noexcept {
        return retrying_.fetch_add(1, std::memory_order_acq_rel) == 0;
    }
    // One of them has ended, taken or given up; true for the last one,
    // which closes the episode.
    [[nodiscard]] bool end_retrying() noexcept {
        return retrying_.fetch_sub(1, std::memory_order_acq_rel) == 1;
    }

  private:
    dvk_runtime::Semaphore turns_;
    std::atomic<std::size_t> retrying_{0};
    dvk_runtime::watch::Sender<bool> closing_;
    std::mutex given_up_lock_;
    std::vector<std::uint32_t> given_up_;
};

// Whether a request that failed so may pass when it is made again soon: no
// connection or one dropped, a time-out, a reply or a handshake cut short,
// and an answer that the server is failing or too busy for now (5xx, 408
// Request Timeout, 429 Too Many Requests). A refused certificate, a request
// that cannot be made (a malformed URL, a transfer that could not be set up)
// and any other status would fail the same way again, and so would a reply
// that cannot be read or decoded.
[[nodiscard]] bool is_transient(const ApiError& error) noexcept;

}  // namespace mevra_api
