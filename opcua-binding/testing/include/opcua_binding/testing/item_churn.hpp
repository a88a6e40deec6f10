#pragma once

// Monitored items made and deleted by a client of the library on a test
// server, and what that costs the server: the tests' and the benchmarks' one
// way to tell whether an item costs more on a server that holds many.

#include <open62541/client.h>
#include <open62541/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dvk_common/result.hpp"
#include "opcua_binding/node_id.hpp"
#include "opcua_binding/server.hpp"
#include "opcua_binding/server_limits.hpp"
#include "opcua_binding/testing/server_fixture.hpp"

namespace opcua_binding::testing {

// A request or response of the library, cleared when it goes.
template <class T>
struct Owned {
    explicit Owned(const UA_DataType& of) : type(of) { UA_init(&value, &type); }
    ~Owned() { UA_clear(&value, &type); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&&) = delete;
    Owned& operator=(Owned&&) = delete;

    const UA_DataType& type;
    T value;
};

// A client of the library, anonymous, that sends service requests as they
// are built; throws when it cannot connect.
class RawClient {
  public:
    // Unencrypted.
    explicit RawClient(std::uint16_t port);
    // Unencrypted, taking messages of at most `largest_message` bytes in
    // chunks of that size, as its Hello says.
    RawClient(std::uint16_t port, std::uint32_t largest_message);
    // Over a signed channel of the policy with the credentials, its session
    // activated with the user token when one is given.
    RawClient(std::uint16_t port, const Credentials& own, SecurityPolicy policy,
              const UserToken* token = nullptr);
    // Connects unencrypted, its session activated with the user token when
    // one is given; the client, or the status that refused its channel or
    // its session.
    [[nodiscard]] static dvk_common::Result<std::unique_ptr<RawClient>, UA_StatusCode> connect(
        std::uint16_t port, const UserToken* token = nullptr);
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    RawClient(RawClient&&) = delete;
    RawClient& operator=(RawClient&&) = delete;
    ~RawClient();

    // Sends the request and waits for its answer; the service result.
    [[nodiscard]] UA_StatusCode send(const void* request, const UA_DataType& request_type,
                                     void* response, const UA_DataType& response_type);
    // As send; throws unless the service result is Good.
    void call(const void* request, const UA_DataType& request_type, void* response,
              const UA_DataType& response_type);

    // Goes as a client that vanished: the connection ends, and its session
    // and subscriptions stay on the server until they time out.
    void vanish();

  private:
    explicit RawClient(UA_Client* connected) noexcept : client_(connected) {}

    UA_Client* client_ = nullptr;
};

// An unencrypted channel on which a session was created and never
// activated, as a client that stops after CreateSession leaves it; it asks
// for the longest timeout. Throws when the channel cannot be opened.
class UnactivatedSession {
  public:
    explicit UnactivatedSession(std::uint16_t port);
    UnactivatedSession(const UnactivatedSession&) = delete;
    UnactivatedSession& operator=(const UnactivatedSession&) = delete;
    UnactivatedSession(UnactivatedSession&&) = delete;
    UnactivatedSession& operator=(UnactivatedSession&&) = delete;
    ~UnactivatedSession();

    // What CreateSession answered.
    [[nodiscard]] UA_StatusCode created() const noexcept { return created_; }

  private:
    UA_Client* client_;
    UA_StatusCode created_ = UA_STATUSCODE_GOOD;
};

// Opens an unencrypted secure channel and closes it again; what opening it
// answered.
[[nodiscard]] UA_StatusCode open_secure_channel(std::uint16_t port);

template <class Request, class Response>
void call(RawClient& client, Owned<Request>& request, Owned<Response>& response) {
    client.call(&request.value, request.type, &response.value, response.type);
}

// A subscription that publishes as slowly as the server lets it, or at the
// interval asked.
[[nodiscard]] std::uint32_t create_subscription(RawClient& client,
                                                std::optional<double> publishing_ms = {});

// Deletes the subscription and its items; throws unless the server did.
void delete_subscription(RawClient& client, std::uint32_t subscription);

// An event filter that selects the fields of the BaseEventType of the names,
// in their order: a dotted name is a browse path ("AckedState.Id"), and
// "ConditionId" the condition node's id.
[[nodiscard]] UA_EventFilter* base_event_filter(std::span<const std::string_view> fields);

// Makes an event item on the node that selects the fields, asking the queue
// size and discarding the oldest; the queue size the server revised it to.
// Throws when it is refused.
[[nodiscard]] std::uint32_t create_event_item(RawClient& client, std::uint32_t subscription,
                                              const NodeId& node, std::uint32_t queue_size,
                                              std::span<const std::string_view> fields);

// As create_event_item; the item's id as well.
struct MadeEventItem {
    std::uint32_t id = 0;
    std::uint32_t queue_size = 0;
};
[[nodiscard]] MadeEventItem make_event_item(RawClient& client, std::uint32_t subscription,
                                            const NodeId& node, std::uint32_t queue_size,
                                            std::span<const std::string_view> fields);

enum class ItemKind {
    // A data item that is disabled: it costs only its place in the server.
    Unsampled,
    // A data item sampled on a timer of its own (an hour's interval, so that
    // no sample falls into a measurement).
    Sampled,
    // As Sampled, but no interval a multiple of another: no timer can share
    // another's time.
    SampledOwnInterval,
    // A data item on the server's time sampled as often as the server lets
    // it: a notification with every sample.
    SampledEverySecond,
    // An event item on the Server object.
    Event,
    // As Event, with as deep a queue as the server gives.
    EventDeepQueue,
};

[[nodiscard]] std::string_view item_kind_name(ItemKind kind);

// Makes `count` items of the kind in one request (client handles from
// `first` on); each item's result, in order.
[[nodiscard]] std::vector<UA_StatusCode> try_create_items(RawClient& client,
                                                          std::uint32_t subscription, ItemKind kind,
                                                          std::uint32_t first, std::uint32_t count);

// As try_create_items; the ids the server gave them, in order. Throws when
// one is refused.
[[nodiscard]] std::vector<std::uint32_t> create_items(RawClient& client, std::uint32_t subscription,
                                                      ItemKind kind, std::uint32_t first,
                                                      std::uint32_t count);

// Asks for a new sampling interval for each of the items.
void modify_items(RawClient& client, std::uint32_t subscription, std::span<const std::uint32_t> ids,
                  double sampling_ms);

void delete_items(RawClient& client, std::uint32_t subscription,
                  std::span<const std::uint32_t> ids);

// Makes a data item on the node's value, sampled on every write of it, that
// asks the queue size and discards the oldest; its id. Throws when it is
// refused.
[[nodiscard]] std::uint32_t create_value_item(RawClient& client, std::uint32_t subscription,
                                              const NodeId& node, std::uint32_t queue_size);

// Sets the items to sample without reporting: a triggering item then reports
// their last value with its own.
void set_sampling_mode(RawClient& client, std::uint32_t subscription,
                       std::span<const std::uint32_t> ids);

// Links the trigger to the items `add` and unlinks it from `drop`; throws
// when a link is refused.
void set_triggering(RawClient& client, std::uint32_t subscription, std::uint32_t trigger,
                    std::span<const std::uint32_t> add, std::span<const std::uint32_t> drop);

// The server's CPU time per item, in µs, for making as many items as one
// request may carry and for deleting as many, the oldest first (as a client
// that made them in turn deletes them); each the median of `rounds`.
struct ChurnCost {
    double create_us = 0;
    double delete_us = 0;
};

// Raises `count` events of the base type on the Server object, the text (if
// one is given) their Message and SourceName; throws when one cannot be
// raised.
void raise_events(Server& running, std::size_t count, std::string_view text = {});

// One answer to a Publish: its status, its subscription and sequence
// number, whether the server has more queued, the events and values it
// carried and the messages of the subscription kept for a Republish; a
// keep-alive carries no notification and a sequence number not yet used.
struct Published {
    UA_StatusCode result = UA_STATUSCODE_GOOD;
    std::uint32_t subscription = 0;
    std::uint32_t sequence = 0;
    bool keep_alive = true;
    bool more = false;
    std::size_t events = 0;
    std::size_t values = 0;
    std::vector<std::uint32_t> available;
};

// A message to acknowledge with the next Publish.
struct PublishedAcknowledgement {
    std::uint32_t subscription = 0;
    std::uint32_t sequence = 0;
};

// Hands over each event of an answer: its subscription and its fields, valid
// during the call.
using PublishedEvent = std::function<void(std::uint32_t subscription, const UA_EventFieldList&)>;

// One Publish, acknowledging the message given; each event of the answer to
// `on_event` when one is given. A Publish waits for the next keep-alive when
// none is queued. A refused Publish is an answer with its status.
[[nodiscard]] Published publish(RawClient& client,
                                std::optional<PublishedAcknowledgement> acknowledge = {},
                                const PublishedEvent& on_event = {});

// Publish after Publish, each acknowledging the message before it, until
// `done` holds (asked before each); the events to `on_event`. False when it
// does not hold within `limit`; throws when a Publish is refused.
[[nodiscard]] bool publish_until(RawClient& client, const std::function<bool()>& done,
                                 const PublishedEvent& on_event, std::chrono::seconds limit);

// The notifications queued for the subscription, taken by Publish requests
// until none is left (the answers of the session's other subscriptions
// passed over), none acknowledged; throws when a Publish is refused.
struct Drained {
    std::size_t events = 0;
    std::size_t values = 0;
};
[[nodiscard]] Drained drain(RawClient& client, std::uint32_t subscription);
// The events of drain.
[[nodiscard]] std::size_t drain_events(RawClient& client, std::uint32_t subscription);

// The gateway's limits, but that one subscription may hold every item of the
// server, as the own client's may: what the server's total of items costs is
// measured in one session, which a stranger's shares would refuse.
inline constexpr ServerLimits one_session_limits = [] {
    ServerLimits limits = server_limits;
    limits.monitored_items_per_subscription = limits.monitored_items;
    limits.monitored_items_per_session = limits.monitored_items;
    limits.event_items_per_session = limits.monitored_items;
    return limits;
}();

// Starts a server with `one_session_limits`, makes `held` items of the
// kind in one subscription and measures the rounds in it.
[[nodiscard]] ChurnCost churn_cost(ItemKind kind, std::uint32_t held, int rounds);

// The clock of the CPU time of the thread that runs the server; throws when
// that thread does not name it within 10 s. A process's clock would not do:
// it counts another thread's time only at the scheduler's ticks, later than
// the answer to a short request comes.
[[nodiscard]] clockid_t server_thread_clock(Server& server);

// The CPU time, in µs, of the thread whose clock it is, to the moment.
[[nodiscard]] double cpu_us(clockid_t clock);

}  // namespace opcua_binding::testing
