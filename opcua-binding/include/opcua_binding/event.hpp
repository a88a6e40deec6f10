#pragma once

// One alarm-condition event as the binding's client receives it, and the
// queue that carries events to their subscriber.

#include <cstddef>
#include <limits>
#include <optional>

#include "dvk_common/result.hpp"
#include "dvk_runtime/mpsc.hpp"
#include "opcua_binding/date_time.hpp"
#include "opcua_binding/errors.hpp"
#include "opcua_binding/strings.hpp"

namespace opcua_binding {

// The five selected fields of an event, in the order in which the client
// selects and decodes them; each carries its browse name (namespace 0). In a
// decoded event every optional value is present.
struct EventResult {
    EventField<std::optional<bool>> active;        // "ActiveState": the condition is active
    EventField<std::optional<bool>> acknowledged;  // "AckedState": it is acknowledged
    EventField<LocalizedText> message;             // "Message", locale and text as received
    EventField<LocalizedText> comment;             // "Comment", locale and text as received
    EventField<std::optional<UtcDateTime>> time;   // "Time"
};

// The fields the client asks the server for: their browse names, no values
// and the two texts an empty text with locale "en-US". `ParsingString` when a
// name cannot be made a library string.
[[nodiscard]] dvk_common::Result<EventResult, Error> build_event_filter();

// One item of a subscription's queue: the event, or the error that came in
// place of a malformed one.
using EventItem = dvk_common::Result<EventResult, Error>;

// The subscriber's end of the queue of one event subscription. It reports the
// end of the stream once the subscription has ended (it was unsubscribed, the
// library deleted its item, the client's event loop ended, or the client was
// released) and every queued item has been taken.
using EventReceiver = dvk_runtime::mpsc::Receiver<EventItem>;

// The most events one node's queue holds for its subscriber: no bound, so
// that no event is lost, since a lost acknowledgement never reaches Mevra.
// The queue grows only while its subscriber is held up (its consumer waits
// on a slow peer, with a time-out), and a condition's events come at the
// pace of its sensor's state changes and of operators' acknowledgements.
// Its places are taken only as events wait.
inline constexpr std::size_t event_queue_capacity = std::numeric_limits<std::size_t>::max();

}  // namespace opcua_binding
