#pragma once

// What one client, and all clients together, may make the server hold. The
// library leaves subscriptions, monitored items, their queues, the
// retransmission queue and the size of a message unlimited by default, so
// that one anonymous client could take the server's memory and time. Each
// limit is sized twice: the largest legitimate peer of a site of 10,000
// sensors (a client that monitors all of its about 60,000 values at 1 s with
// queue 1, and the internal acknowledgement client's event item per alarm)
// is served, and a stranger's worst case stays bounded.
//
// A session holds at most a share of what the server holds: its monitored
// items, its event items and the notifications queued in its items (the
// library counts them per session by our patches). Each share is sized to
// the largest legitimate client, so that a stranger who takes all of its own
// leaves every such client served; the server's totals leave room for two
// of the largest beside a stranger who took its whole share and vanished,
// and the gateway's own acknowledgement client, whose
// session is counted apart and never refused for what strangers hold (it is
// recognised by the user token the server makes at each start, whose
// password never leaves the gateway). An item costs about 0.4–0.6 KB (0.7 KB with its value),
// a queued value about 0.15 KB more and a queued event what its selected
// fields take: 0.39 KB with its Message alone (a text as long as a sensor's
// name, about 90 characters), 15.2 KB with the Message in each of the 64
// select clauses the library allows. One stranger who takes all its shares
// held 38 MB with its 70,000 items and 25,000 queued events of the Message,
// ten (who share the totals, then 160,000 items; the 50,000 added since take
// about 22 MB more) 169 MB, against 256 MB and 768 MB allowed. A
// count alone kept no stranger of 64 clauses within bounds (one held 399 MB,
// ten 3.8 GB, at 25,000; no share that still takes an alarm client's 20,000
// events would do), so the queued notifications are also counted in bytes
// (a patch of ours): each is charged an estimate of its heap, which came to
// about 7/8 of what such an event takes. A stranger of 64 clauses then held
// 81 MB (3,530 queued events, 52 MB of them), ten 546 MB (30,800 events
// within the strangers' total). A triggering link costs 4 bytes,
// at most 25.6 MB with every item of the server at its most links.
//
// Making or deleting an item costs the server about what it costs on an
// empty server (our patches of the library: its timers, the look-up of an
// item by id, an event item's place on its node, a line at INFO for each),
// so the limits on how many items there are bound their cost, not the order
// in which they come. So do an Acknowledge and an event that selects its
// ConditionId: the library finds the alarm in a tree, not by walking all of
// them (a patch). A ConditionRefresh holds the server's thread at most 10 ms
// at a time (a patch: its Call returns once RefreshStart is queued, and the
// retained alarms' events follow in slices between other requests), so no
// share bounds how long one takes; one subscription has one under way at a
// time.

#include <cstdint>

namespace opcua_binding {

struct ServerLimits {
    // The sessions and secure channels of the strangers together, and the
    // shares of one client machine (one remote address) of them, so that no
    // one machine takes what the others need. A session counts against the
    // address of the channel it was made on for as long as it lives, also
    // after its client vanished. Past a share or a total, a new session first
    // takes the place of one of those it competes with (of its address, or
    // all): the oldest not activated, else the one longest without a request
    // if that is at least `session_reclaim_idle_ms` and no Publish of it
    // waits; a new channel that of a channel without a session. Otherwise
    // the session is refused with BadTooManySessions and the connection with
    // the TCP error BadTcpNotEnoughResources.
    //
    // A share is sized to the legitimate clients of one machine: a SCADA
    // pair, an alarm client and a few tools. flood.py's phase i measured
    // such a machine (two clients of every value, an alarm client, two
    // tools) at 5 sessions and 5 channels at once. A client that connects
    // anew holds two sessions for a while (its old one until it is reclaimed
    // or times out), and a channel more while it looks up the endpoints, so
    // 16 and 20 serve a machine of twice those clients all connecting anew
    // at once; with the shares, one machine's 100 live sessions held 16 and
    // a new alarm client of another machine was served in 57 to 101 ms
    // (66 ms on the idle server).
    std::uint16_t sessions;
    std::uint16_t sessions_per_address;
    std::uint16_t secure_channels;
    std::uint16_t secure_channels_per_address;
    // Set apart for the gateway's own internal clients, whose sessions and
    // channels count against none of the above: a client is known as one
    // only when its session is activated (with the user token the server
    // makes at each start), so a channel or session past the limits takes
    // one of these places on probation and is refused at activation unless
    // it proves to be the own client's.
    std::uint16_t own_client_sessions;
    std::uint16_t own_client_secure_channels;
    // A session not activated within this time is closed: no request
    // extends it before its activation.
    double session_activation_timeout_ms;
    double session_reclaim_idle_ms;
    std::uint32_t subscriptions_per_session;
    // Of the strangers' sessions together; the own client's are counted
    // apart against the same number.
    std::uint32_t subscriptions;
    // What a vanished client held ends within the longer of these: its
    // session times out at most this long after its last request, and each
    // of its subscriptions (also one left behind by the session) ends after
    // its lifetime without a Publish, counted in time whatever its publishing
    // interval. A client that asks a lifetime up to this gets it.
    double longest_session_timeout_ms;
    double longest_lifetime_ms;
    double slowest_publishing_ms;
    std::uint32_t monitored_items_per_subscription;
    // The shares of one session: all of its monitored items, and those of
    // them on events.
    std::uint32_t monitored_items_per_session;
    std::uint32_t event_items_per_session;
    // Of the strangers' sessions together; the own client's are counted
    // apart against the same number.
    std::uint32_t monitored_items;
    // The notifications queued in the items of one session, waiting for a
    // Publish: past it an item's queue no longer grows, a new notification
    // taking the place of its oldest as when its queue is full. Every item
    // keeps its newest, so that a client of every value with queue 1 is
    // served whole: a session holds at most this or one an item, whichever
    // is more.
    std::uint32_t queued_notifications_per_session;
    // What the notifications queued in the items of one session take, and
    // those of the strangers' sessions together (the own client's are
    // counted apart against the same number), held as the count of one
    // session is. Each notification is charged an estimate of its heap: its
    // record and, of each value, its allocation and its encoding, which grows
    // with its texts. An event of many select clauses of long texts so stops
    // its session's queues after fewer events than one of a few fields.
    std::uint64_t queued_notification_bytes_per_session;
    std::uint64_t queued_notification_bytes;
    // The largest queue of a data item: a client of every value asks 1.
    std::uint32_t queue_size;
    // The largest queue of an event item, and what an event item asking 0
    // gets (a setting the library gets by a patch; it had one bound for data
    // and events): twice the 10,000 alarms of a site, so that an alarm
    // client's one item on the Server object or an area takes a
    // ConditionRefresh of every alarm (between RefreshStart and RefreshEnd)
    // or a storm of all of them raised in one update interval whole, with
    // room for what comes before its next Publish. Past the queue it loses
    // the oldest and gets an overflow event in their place, filled as its
    // select clauses ask (also a patch), so that it knows to refresh. A
    // queued event costs about 1 KB with the eight fields of the BaseEventType
    // selected (0.35 KB with one; its values are copied into every item that
    // takes it), a full queue about 20 MB. A queue holds only
    // the events that came since its client's last Publish; what a session's
    // items hold together is bounded by its share of queued notifications,
    // in number and in bytes, not by this bound.
    std::uint32_t event_queue_size;
    // The fastest sampling of a monitored item. The values of the gateway
    // change at most once a second, and every item sampled costs the
    // server's thread its time.
    double fastest_sampling_ms;
    // The last notification messages of each subscription kept for a
    // Republish, the oldest dropped first (the library counted them per
    // session and dropped the newest: patches of ours).
    std::uint32_t retransmission_queue;
    // The largest message either way, and the chunks it may come in. An
    // answer is also held to what the client's Hello allows: the library
    // stops building one that would pass either and answers
    // BadResponseTooLarge instead, on a channel that stays open. A request
    // is decoded and freed in one go on the server's thread: one of many
    // small structures (browse paths of many elements, a million ids) takes
    // about 8 ms a MB, so that one of 16 MiB held it 140 ms. Clients such as
    // node-opcua hold the answers to the size the server takes, so the bound
    // is the same both ways; the largest answer a legitimate client asks
    // (a Read of every value of a site, about 3 MB; a Browse of the most
    // nodes, below) fits.
    std::uint32_t message_size;
    std::uint32_t message_chunks;
    // The references of one node in one answer; a node with more is
    // answered in pages, with a continuation point for the next (the library
    // keeps five a session).
    std::uint32_t references_per_node;
    // The nodes of one Browse, so that a client that splits its Browse by
    // this limit gets answers that fit into a message: a site's alarm
    // condition costs about 1.7 KB of an answer with its 32 references and
    // short names, more with long ones, and 1,000 of them fit into an 8 MiB
    // message up to 8 KB each.
    std::uint32_t nodes_per_browse;
    // The reference targets one Browse or BrowseNext looks at in all,
    // returned or passed over by a node class mask: a Browse naming a node
    // of 10,000 references (the Server object has one for every alarm
    // source) 1,000 times held the server's thread 313 ms, and 727 ms with a
    // mask that passes over them all; with this bound 26 ms and 7 ms. A node
    // not done within what is left ends its page with a continuation point
    // (or BadNoContinuationPoints when the session has none left). A Browse
    // of 1,000 alarm conditions, 32 references each, looks at 32,000.
    std::uint32_t browse_targets_per_request;
    // The operations of one request, which the server does in one go while
    // every other client waits: values read, and every other kind (values
    // written, paths translated, nodes registered, nodes managed). A write
    // costs about 5 µs even when it is refused (the library copies the node
    // first), so 100,000 held the thread half a second; the gateway takes no
    // writes. Whatever their number, the server stops once their results
    // pass what one answer carries.
    std::uint32_t values_per_request;
    std::uint32_t operations_per_request;
    // The methods of one Call: an Acknowledge costs the server's thread
    // about 58 µs, so that a Call of 1,000 holds it about 58 ms; an operator's
    // acknowledgement of a whole site comes in Calls of this many.
    std::uint32_t methods_per_call;
    // Monitored items made, changed, switched or deleted in one request, and
    // the triggering links one request adds and removes together. An item
    // costs the server's thread about 1 µs to make (a data item) up to 25–30
    // µs (an event item, whose filter is checked), whether the server holds
    // none or 100,000: a request of event items holds the thread about 30 ms.
    // A client of every value of a site makes its 60,000 items in 60 requests
    // within about a second; larger requests would serve no client better.
    std::uint32_t monitored_items_per_request;
    // The items one item triggers. Each sample of a triggering item costs the
    // server a look-up of each of its links (0.1–0.15 µs) and queues each linked
    // item's last value: a trigger on a sensor's status that guards the sensor's
    // other values (its four other fixed fields and a channel each, up to 60
    // channels) is served. A stranger who links each of 90,000 items on the
    // server's time, sampled every second and in the sampling mode, to 64 others
    // takes 0.6–0.9 of a core, and another client's read waited up to 0.2 s in
    // the gateway (0.6 s beside a test server in one process); with 256 links an
    // item the server no longer kept up with the sampling.
    std::uint32_t triggering_links_per_item;
    // What a peer makes the server write to its log counts as well: the log
    // files are rotated in a bounded space, and each line costs the server's
    // thread its formatting. A line of the library at INFO and above that
    // names a peer's remote address (its connection's, channel's and
    // session's lines, a refusal, a session never activated, a request
    // refused) is told once per episode of the same line of that address,
    // the same text but for its numbers and quoted texts: at once, with its
    // cause. The same line again is counted until this time passes without
    // one, and then an INFO line tells how many there were. A stranger that
    // connects in a loop so writes a line a minute for each kind, not one a
    // connection; a client of another machine has its own lines told at
    // once. At most `log_episodes` episodes are counted apart, the lines of
    // any more together in one.
    double log_episode_quiet_ms;
    std::uint32_t log_episodes;
};

// The smallest chunk OPC UA allows, and what it carries of a message at
// least: its headers take 24 bytes, a signature 32, the padding of an
// encrypted chunk up to two blocks of 16 and two bytes, and the encoder
// leaves up to 8 bytes free where a value does not fit whole.
inline constexpr std::uint32_t smallest_chunk = 8U * 1024U;
inline constexpr std::uint32_t smallest_chunk_body = smallest_chunk - (24U + 32U + 34U + 8U);

inline constexpr ServerLimits server_limits{
    .sessions = 100,
    .sessions_per_address = 16,
    .secure_channels = 120,
    .secure_channels_per_address = 20,
    .own_client_sessions = 4,
    .own_client_secure_channels = 4,
    .session_activation_timeout_ms = 5'000.0,
    .session_reclaim_idle_ms = 10'000.0,
    .subscriptions_per_session = 10,
    .subscriptions = 200,
    .longest_session_timeout_ms = 600'000.0,
    .longest_lifetime_ms = 600'000.0,
    .slowest_publishing_ms = 10'000.0,
    // A client of every value of the site (about 60,000 items) in one
    // subscription or in several.
    .monitored_items_per_subscription = 70'000,
    .monitored_items_per_session = 70'000,
    // An alarm client watches the Server object or a few areas.
    .event_items_per_session = 10,
    // Two clients of every value and an alarm client beside a stranger who
    // took its whole share and vanished, whose items stay until its
    // subscriptions' lifetimes end: with 160,000 in all, the two clients of
    // every value got 40,000 and 49,999 of their 60,000 items after such a
    // stranger. Ten strangers' 210,000 items take about 92 MB.
    .monitored_items = 210'000,
    // An alarm client's queue of 20,000 events (a whole site's refresh or
    // storm) and some values.
    .queued_notifications_per_session = 25'000,
    // An alarm client's refresh or storm of a whole site's 10,000 events of
    // up to about 5 KB of heap each (a rich alarm view of 25 fields takes
    // 2.7 KB, the eight fields of the BaseEventType 1 KB), or both at once
    // of up to about 2.5 KB. A stranger who asks the most of each event (64
    // clauses of the Message) then makes the server hold 57.6 MB by one
    // ConditionRefresh, within the 64 MB one request may make it hold; with
    // 64 MB a session its queued events alone took 76 MB, and with 48 MB
    // the same refresh made it hold 62.8 MB.
    .queued_notification_bytes_per_session = 44ULL * 1024U * 1024U,
    // Ten strangers' 210,000 items and their queued notifications within
    // 768 MB with room to spare.
    .queued_notification_bytes = 384ULL * 1024U * 1024U,
    .queue_size = 10,
    .event_queue_size = 20'000,
    .fastest_sampling_ms = 1000.0,
    .retransmission_queue = 10,
    .message_size = 8U * 1024U * 1024U,
    // A client that sends or takes the smallest chunks still gets a whole
    // message through: 1,037 of 8,094 bytes.
    .message_chunks = (8U * 1024U * 1024U + smallest_chunk_body - 1) / smallest_chunk_body,
    // A Browse of the most nodes, each a page of the most references (the
    // Server object with a reference for every alarm source, named 2,000
    // times), kept another session's read waiting under 1 s at 10,000
    // sensors.
    .references_per_node = 1'000,
    .nodes_per_browse = 1'000,
    .browse_targets_per_request = 50'000,
    // A read of 100,000 values held the server's thread 100–130 ms
    // (requests.py, 1,500 sensors); a client that reads every value of a
    // site of 10,000 sensors (60,000) does it in two Reads.
    .values_per_request = 50'000,
    .operations_per_request = 10'000,
    .methods_per_call = 1'000,
    .monitored_items_per_request = 1'000,
    .triggering_links_per_item = 64,
    .log_episode_quiet_ms = 60'000.0,
    .log_episodes = 256,
};

}  // namespace opcua_binding
