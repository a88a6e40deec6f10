// A client of flood.py and items_churn.py, anonymous on the unencrypted
// endpoint, in one of these roles:
//
//     node flood_client.js reader <endpointUrl> <options as JSON>
//     node flood_client.js flood <endpointUrl> <options as JSON>
//     node flood_client.js legit <endpointUrl> <options as JSON>
//     node flood_client.js churn <endpointUrl> <options as JSON>
//     node flood_client.js trigger <endpointUrl> <options as JSON>
//     node flood_client.js alarms <endpointUrl> <options as JSON>
//     node flood_client.js holders <endpointUrl> <options as JSON>
//
// Each prints one JSON object a line on standard output and ends when its
// standard input closes, closing its session first, or at its own deadline
// (options.lifetimeMs) should flood.py be gone. With options.localAddress its
// connections come from that (loopback) address, as from another machine.
//
// reader: reads options.waitFor until every node is Good (within
//   options.readyMs), prints {ready}, then reads options.node every
//   options.intervalMs: {begin} before each read, {ms, status, sessions,
//   subscriptions} after it, the last two the server's current counts.
// flood: makes subscriptions with raw CreateSubscription requests, so that
//   node-opcua sends no Publish for them, until refused or options.subscriptions,
//   then monitored items of each of options.kinds in turn (default "time",
//   as for churn below) queued as deep as a client may ask, in batches of
//   options.batch until every subscription refuses or options.items are
//   made, within options.floodMs. Prints what it got once and holds it.
// legit: one ClientSubscription (with Publish) monitoring the nodes listed,
//   one node id a line, in the file options.nodesFile, at 1 s with queue 1.
//   Prints how many were created Good and how many had a value within
//   options.valuesMs, then how many changes came while it holds.
// request: sends the requests of options.kind, as the server's operation
//   limits let it, and prints {requests, refused, operations, ms} once done:
//   browse   every node of options.nodesFile (all references, both
//            directions), options.perRequest nodes a Browse (0: all at once),
//            following every continuation point with BrowseNext; also
//            {references};
//   read     the Value of every node of options.nodesFile, options.perRequest
//            a Read (0: all at once).
//   Then holds until standard input closes.
// churn: in one subscription without Publish, makes items of options.kind
//   ("time": on the Server's CurrentTime, sampled as fast and queued as deep
//   as a client may ask; "own-interval": the same, each at an interval of
//   its own; "event": event items on the Server object) as many a request as
//   the server's operation limit says, until the server refuses more, then
//   deletes them as many a request, oldest first; again until it has made
//   options.items. Prints what it made and deleted and how long the
//   requests took.
// trigger: in one subscription without Publish, makes "time" items until the
//   server refuses more (at most options.items), with options.sampling in
//   the sampling mode (so that a trigger queues a notification of each item
//   it links), prints {made}, waits options.linkAfterMs, then sends
//   SetTriggering requests: with options.all, one for every item, linking it
//   to options.links of the others; otherwise one, linking the first item to
//   the next options.links. Prints how the links were answered, then holds
//   them.
// alarms: an operator's alarm list: one subscription with Publish at
//   options.publishingMs and in it one event item on the Server object with
//   queue size 0 (the largest the server gives). Prints {alarmItem,
//   revisedQueueSize}, then {tally: {events, alarms, overflows}} at most
//   once a second while events come (alarms: those with an event since the
//   last "mark"). Commands, one a line on standard input:
//   mark         counts alarms anew, prints {marked};
//   refresh      calls ConditionRefresh and prints {refreshed: {status,
//                start, end, between, before, distinct, ms}} once RefreshEnd
//                came or options.refreshMs passed;
//   acknowledge  acknowledges every alarm whose last event shows it active
//                and unacknowledged, options.perCall (or the server's limit)
//                a Call, and prints {acknowledged: {asked, calls, perCall,
//                good, refused, ms}};
//   acknowledge <condition node id>
//                the same for that condition alone, with the EventId it
//                holds, whether or not an event of it came.
//   {alarmItem} also tells servedMs, the time from the start of the
//   connection until the item was made.
// holders: options.count sessions of their own, live: each reads the
//   Server's CurrentTime every options.keepMs; a session refused or lost is
//   tried again options.retryMs later. Prints {held, refused} whenever it
//   changes, at most once a second: the sessions open and the refusals so
//   far by their status.
"use strict";

const net = require("node:net");
const os = require("node:os");
const path = require("node:path");

const modules = path.resolve(__dirname, "../../tests/opcua-peer/node_modules");
const need = (name) => require(path.join(modules, name));
const { OPCUACertificateManager } = need("node-opcua-certificate-manager");
const {
    OPCUAClient,
    MessageSecurityMode,
    SecurityPolicy,
    AttributeIds,
    TimestampsToReturn,
    MonitoringMode,
    constructEventFilter,
    DataType,
    LocalizedText,
    makeBrowsePath,
} = need("node-opcua-client");
const types = need("node-opcua-types");

// node-opcua logs to the console; standard output carries the results only.
console.log = (...args) => console.error(...args);
console.info = console.log;
console.warn = console.log;
const emit = (object) => process.stdout.write(`${JSON.stringify(object)}\n`);

const [role, endpointUrl, optionsText] = process.argv.slice(2);
const options = JSON.parse(optionsText || "{}");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// node-opcua's transport looks createConnection up on the module at each
// connection, so this gives every connection the source address.
if (options.localAddress) {
    const createConnection = net.createConnection;
    net.createConnection = (connectOptions, ...rest) =>
        createConnection({ ...connectOptions, localAddress: options.localAddress }, ...rest);
}

// Resolves when flood.py closes standard input: the end of the hold.
const released = new Promise((resolve) => {
    process.stdin.on("end", resolve);
    process.stdin.on("close", resolve);
    process.stdin.resume();
});
let stopping = false;
released.then(() => {
    stopping = true;
});

let certificates = null;
function certificateManager() {
    if (!certificates) {
        const manager = new OPCUACertificateManager({
            rootFolder: path.join(os.tmpdir(), "mevra-flood-client-pki"),
            automaticallyAcceptUnknownCertificate: true,
        });
        certificates = manager.initialize().then(() => manager);
    }
    return certificates;
}

// When the first connection began, for the alarm client's servedMs.
let connectionBegan = null;

async function connect() {
    const clientCertificateManager = await certificateManager();
    connectionBegan ??= Date.now();
    const client = OPCUAClient.create({
        applicationName: "mevra-flood-client",
        applicationUri: "urn:mevra-flood-client",
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        clientCertificateManager,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
        keepSessionAlive: false,
        // The hold sends nothing: the session must outlive it.
        requestedSessionTimeout: options.sessionTimeoutMs || 600000,
        defaultTransactionTimeout: options.transactionMs || 20000,
    });
    await client.connect(endpointUrl);
    try {
        return { client, session: await client.createSession() };
    } catch (error) {
        await client.disconnect().catch(() => {});
        throw error;
    }
}

function transaction(session, request) {
    return new Promise((resolve, reject) => {
        session.performMessageTransaction(request, (error, response) =>
            error ? reject(error) : resolve(response));
    });
}

// The service result of a response, or of the ServiceFault that node-opcua
// turns into an error naming it; null for an error without an answer (a
// time-out, a closed connection).
function serviceResult(response) {
    if (!response.error) return response.responseHeader.serviceResult.name;
    const named = /serviceResult = (Bad\w+)/.exec(response.error.message);
    return named ? named[1] : null;
}

async function reader({ session }) {
    const readyBy = Date.now() + (options.readyMs || 300000);
    for (const nodeId of options.waitFor || []) {
        for (;;) {
            const dataValue = await session.read({ nodeId, attributeId: AttributeIds.Value }).catch(() => null);
            if (dataValue && dataValue.statusCode.isGood()) break;
            if (Date.now() > readyBy || stopping) {
                throw new Error(`${nodeId} is not readable within ${options.readyMs} ms`);
            }
            await sleep(1000);
        }
    }
    emit({ ready: true });
    const interval = options.intervalMs || 250;
    while (!stopping) {
        const begin = Date.now();
        emit({ begin });
        try {
            // The server's counts of sessions and subscriptions come with the
            // value, in the same request: flood.py waits on them after a phase.
            const [dataValue, sessions, subscriptions] = await session.read(
                [options.node, "i=2277", "i=2285"].map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })));
            emit({
                ms: Date.now() - begin,
                status: dataValue.statusCode.name,
                sessions: sessions.value.value,
                subscriptions: subscriptions.value.value,
            });
        } catch (error) {
            emit({ ms: Date.now() - begin, status: `error: ${error.message}` });
        }
        await sleep(Math.max(0, interval - (Date.now() - begin)));
    }
}

// A subscription that a client never sends Publish for: a long interval and
// lifetime keep it through the hold, late but never expired.
function silentSubscriptionRequest() {
    return new types.CreateSubscriptionRequest({
        requestedPublishingInterval: 60000,
        requestedLifetimeCount: 1000000,
        requestedMaxKeepAliveCount: 100000,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 0,
    });
}

async function flood({ session }) {
    const deadline = Date.now() + (options.floodMs || 180000);
    const result = {
        subscriptions: 0,
        items: 0,
        made: {},
        unconfirmed: 0,
        revisedSamplingInterval: null,
        revisedQueueSize: {},
        refusals: {},
        stoppedBy: null,
    };
    const refused = (name) => {
        result.refusals[name] = (result.refusals[name] || 0) + 1;
    };
    const subscriptions = [];
    while (subscriptions.length < (options.subscriptions || 50) && Date.now() < deadline && !stopping) {
        const response = await transaction(session, silentSubscriptionRequest()).catch((error) => ({ error }));
        const status = serviceResult(response);
        if (status === null) {
            result.stoppedBy = `CreateSubscription: ${response.error.message}`;
            break;
        }
        if (status !== "Good") {
            refused(`CreateSubscription ${status}`);
            break;
        }
        subscriptions.push(response.subscriptionId);
    }
    result.subscriptions = subscriptions.length;

    const maxItems = options.items || 250000;
    let handle = 1;
    // Each kind in turn, in every subscription until each refuses it.
    for (const kind of options.kinds || ["time"]) {
        let batch = options.batch || 5000;
        const open = new Set(subscriptions);  // those that have not refused this kind yet
        result.made[kind] = 0;
        while (open.size > 0 && result.items < maxItems && Date.now() < deadline && !stopping && !result.stoppedBy) {
            for (const subscriptionId of [...open]) {
                if (result.items >= maxItems || Date.now() >= deadline || stopping) break;
                const count = Math.min(batch, maxItems - result.items);
                const itemsToCreate = [];
                for (let i = 0; i < count; i += 1) {
                    itemsToCreate.push(itemRequest(kind, handle++, MonitoringMode.Reporting));
                }
                const response = await transaction(session, new types.CreateMonitoredItemsRequest({
                    subscriptionId,
                    timestampsToReturn: TimestampsToReturn.Both,
                    itemsToCreate,
                })).catch((error) => ({ error }));
                const status = serviceResult(response);
                if (status === null) {
                    // The server may still make them after the time-out.
                    result.unconfirmed += count;
                    result.stoppedBy = `CreateMonitoredItems: ${response.error.message}`;
                    break;
                }
                if (status !== "Good") {
                    refused(`CreateMonitoredItems ${status}`);
                    if (status === "BadTooManyMonitoredItems" || batch === 1) {
                        open.delete(subscriptionId);
                    } else {
                        // Too many operations or too large a message: smaller batches.
                        batch = Math.max(1, Math.floor(batch / 2));
                    }
                    continue;
                }
                let good = 0;
                for (const item of response.results) {
                    if (item.statusCode.isGood()) {
                        good += 1;
                        if (kind === "time") result.revisedSamplingInterval = item.revisedSamplingInterval;
                        result.revisedQueueSize[kind] = item.revisedQueueSize;
                    } else {
                        refused(`${kind} item ${item.statusCode.name}`);
                    }
                }
                result.items += good;
                result.made[kind] += good;
                if (good < count) open.delete(subscriptionId);
            }
        }
        if (!result.stoppedBy && (result.items >= maxItems || Date.now() >= deadline || stopping)) {
            result.stoppedBy = result.items >= maxItems ? "item cap" : stopping ? "released" : "time cap";
        }
    }
    result.stoppedBy = result.stoppedBy || "every subscription refused";
    emit(result);
    await released;
    // Deleted here, not left to CloseSession: a session that times out instead
    // of closing leaves its subscriptions detached in the server, for a
    // transfer, until their own lifetime ends.
    if (subscriptions.length > 0) {
        const response = await transaction(session, new types.DeleteSubscriptionsRequest({
            subscriptionIds: subscriptions,
        })).catch((error) => ({ error }));
        emit({ deleted: serviceResult(response) || response.error.message });
    }
}

// Server_ServerCapabilities_OperationLimits_MaxMonitoredItemsPerCall.
const MAX_MONITORED_ITEMS_PER_CALL = "ns=0;i=11714";

async function legit({ session }) {
    const nodes = require("node:fs").readFileSync(options.nodesFile, "utf8").split("\n").filter(Boolean);
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: 1000,
        requestedLifetimeCount: 120,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 0,
    });
    const valued = new Set();
    let changes = 0;
    const result = { requested: nodes.length, good: 0, refusals: {} };
    const started = Date.now();
    // As many items a request as the server says it takes, as a client that
    // follows its operation limits does.
    const limit = await session.read({ nodeId: MAX_MONITORED_ITEMS_PER_CALL, attributeId: AttributeIds.Value });
    const batch = Math.min(options.batch || 5000, limit.value.value || Infinity);
    for (let at = 0; at < nodes.length; at += batch) {
        const group = await subscription.monitorItems(
            nodes.slice(at, at + batch).map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
            { samplingInterval: 1000, queueSize: 1, discardOldest: true },
            TimestampsToReturn.Both);
        group.monitoredItems.forEach((item, index) => {
            if (item.statusCode.isGood()) {
                result.good += 1;
            } else {
                const name = item.statusCode.name;
                result.refusals[name] = (result.refusals[name] || 0) + 1;
            }
        });
        group.on("changed", (item, dataValue, index) => {
            changes += 1;
            valued.add(at + index);
        });
    }
    result.createdMs = Date.now() - started;
    const valuesBy = Date.now() + (options.valuesMs || 60000);
    while (valued.size < result.good && Date.now() < valuesBy && !stopping) await sleep(200);
    result.valued = valued.size;
    result.allValuedMs = valued.size >= result.good ? Date.now() - started : null;
    emit(result);
    const before = changes;
    await released;
    emit({ changesWhileHeld: changes - before });
    await subscription.terminate().catch(() => {});
}

// The node ids of a file, one a line.
function nodesOf(file) {
    return require("node:fs").readFileSync(file, "utf8").split("\n").filter((line) => line.length > 0);
}

// The pieces of `list` that one request takes.
function pieces(list, size) {
    const all = [];
    for (let start = 0; start < list.length; start += size || list.length) {
        all.push(list.slice(start, start + (size || list.length)));
    }
    return all;
}

async function request({ session }) {
    const begin = Date.now();
    const nodes = nodesOf(options.nodesFile);
    const outcome = { requests: 0, refused: {}, operations: nodes.length, references: 0 };
    const answered = async (message) => {
        outcome.requests += 1;
        const response = await transaction(session, message).catch((error) => ({ error }));
        const result = serviceResult(response);
        if (result !== "Good") {
            const name = result || response.error.message;
            outcome.refused[name] = (outcome.refused[name] || 0) + 1;
            return null;
        }
        return response;
    };
    for (const piece of pieces(nodes, options.perRequest)) {
        if (options.kind === "read") {
            await answered(new types.ReadRequest({
                nodesToRead: piece.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value })),
                timestampsToReturn: TimestampsToReturn.Both,
            }));
            continue;
        }
        const browsed = await answered(new types.BrowseRequest({
            nodesToBrowse: piece.map((nodeId) => ({ nodeId, browseDirection: 2, includeSubtypes: true, resultMask: 0x3f })),
        }));
        let open = browsed ? browsed.results : [];
        while (open.length > 0) {
            outcome.references += open.reduce((sum, result) => sum + (result.references || []).length, 0);
            const points = open.map((result) => result.continuationPoint).filter((point) => point && point.length > 0);
            if (points.length === 0) break;
            const next = await answered(new types.BrowseNextRequest({ continuationPoints: points, releaseContinuationPoints: false }));
            open = next ? next.results : [];
        }
    }
    emit({ ...outcome, ms: Date.now() - begin });
    await released;
}

// Server_ServerCapabilities_OperationLimits_MaxMonitoredItemsPerCall.
async function itemsPerCall(session) {
    const limit = await session.read({ nodeId: MAX_MONITORED_ITEMS_PER_CALL, attributeId: AttributeIds.Value });
    return limit.value.value || 1000;
}

// A subscription of its own, without Publish: the stranger's.
async function silentSubscription(session) {
    const response = await transaction(session, silentSubscriptionRequest());
    return response.subscriptionId;
}

function itemRequest(kind, handle, monitoringMode) {
    if (kind === "event") {
        return new types.MonitoredItemCreateRequest({
            itemToMonitor: { nodeId: "i=2253", attributeId: AttributeIds.EventNotifier },
            monitoringMode,
            requestedParameters: {
                clientHandle: handle,
                samplingInterval: 0,
                queueSize: 4294967295,
                discardOldest: true,
                filter: constructEventFilter(["EventId", "Message", "Time", "Severity"]),
            },
        });
    }
    return new types.MonitoredItemCreateRequest({
        itemToMonitor: { nodeId: "i=2258", attributeId: AttributeIds.Value },
        monitoringMode,
        requestedParameters: {
            clientHandle: handle,
            // Tenths of a millisecond apart: no interval divides another.
            samplingInterval: kind === "own-interval" ? 1000 + (handle % 90000) * 0.1 : 0,
            queueSize: 4294967295,
            discardOldest: true,
        },
    });
}

// Makes `count` items, reporting unless said; the ids of those made and how
// many were refused.
async function createItems(session, subscriptionId, kind, firstHandle, count,
    monitoringMode = MonitoringMode.Reporting) {
    const itemsToCreate = [];
    for (let i = 0; i < count; i += 1) itemsToCreate.push(itemRequest(kind, firstHandle + i, monitoringMode));
    const response = await transaction(session, new types.CreateMonitoredItemsRequest({
        subscriptionId,
        timestampsToReturn: TimestampsToReturn.Neither,
        itemsToCreate,
    }));
    const ids = response.results.filter((r) => r.statusCode.isGood()).map((r) => r.monitoredItemId);
    return { ids, refused: count - ids.length };
}

async function deleteItems(session, subscriptionId, monitoredItemIds) {
    await transaction(session, new types.DeleteMonitoredItemsRequest({ subscriptionId, monitoredItemIds }));
}

async function churn({ session }) {
    const batch = await itemsPerCall(session);
    const subscriptionId = await silentSubscription(session);
    const total = options.items || 100000;
    const result = { made: 0, deleted: 0, refused: 0, fills: 0, createMs: 0, deleteMs: 0, worstRequestMs: 0 };
    const timed = async (field, work) => {
        const begin = Date.now();
        await work();
        const ms = Date.now() - begin;
        result[field] += ms;
        result.worstRequestMs = Math.max(result.worstRequestMs, ms);
    };
    let held = [];
    const empty = async () => {
        while (held.length > 0 && !stopping) {
            const oldest = held.splice(0, batch);
            await timed("deleteMs", () => deleteItems(session, subscriptionId, oldest));
            result.deleted += oldest.length;
        }
        result.fills += 1;
    };
    while (result.made < total && !stopping) {
        let made;
        await timed("createMs", async () => {
            made = await createItems(session, subscriptionId, options.kind || "time", result.made,
                Math.min(batch, total - result.made));
        });
        held = held.concat(made.ids);
        result.made += made.ids.length;
        result.refused += made.refused;
        if (made.refused > 0) {
            if (made.ids.length === 0 && held.length === 0) throw new Error("the server makes no items");
            await empty();
        }
    }
    await empty();
    emit(result);
    await released;
}

async function trigger({ session }) {
    const batch = await itemsPerCall(session);
    const subscriptionId = await silentSubscription(session);
    const ids = [];
    const mode = options.sampling ? MonitoringMode.Sampling : MonitoringMode.Reporting;
    while (ids.length < (options.items || 100000) && !stopping) {
        const made = await createItems(session, subscriptionId, "time", ids.length,
            Math.min(batch, (options.items || 100000) - ids.length), mode);
        ids.push(...made.ids);
        if (made.refused > 0) break;
    }
    emit({ made: ids.length });
    await sleep(options.linkAfterMs || 0);
    const links = options.links || batch;
    const answers = {};
    const begin = Date.now();
    let worstRequestMs = 0;
    for (let t = 0; t < (options.all ? ids.length : 1) && !stopping; t += 1) {
        const linksToAdd = [];
        for (let l = 1; l <= links; l += 1) linksToAdd.push(ids[(t + l) % ids.length]);
        const sent = Date.now();
        const response = await transaction(session, new types.SetTriggeringRequest({
            subscriptionId,
            triggeringItemId: ids[t],
            linksToAdd,
            linksToRemove: [],
        })).catch((error) => ({ error }));
        worstRequestMs = Math.max(worstRequestMs, Date.now() - sent);
        const status = serviceResult(response);
        const results = status === "Good" ? response.addResults.map((s) => s.name) : [status || "no answer"];
        for (const name of results) answers[name] = (answers[name] || 0) + 1;
    }
    emit({ linked: answers, requestsMs: Date.now() - begin, worstRequestMs });
    await released;
}

// Events of the standard that the alarm client tells apart.
const REFRESH_START = "ns=0;i=2787";
const REFRESH_END = "ns=0;i=2788";
const QUEUE_OVERFLOW = "ns=0;i=3035";
const CONDITION_TYPE = "ns=0;i=2782";
const CONDITION_REFRESH = "ns=0;i=3875";
const ACKNOWLEDGE = "ns=0;i=9111";
// Server_ServerCapabilities_OperationLimits_MaxNodesPerMethodCall.
const MAX_NODES_PER_METHOD_CALL = "ns=0;i=11709";
const ALARM_FIELDS = ["EventId", "EventType", "ConditionId", "ActiveState.Id", "AckedState.Id"];

// An overflow event is told by its type, whether it carries the fields
// selected or its type alone.
function isOverflow(fields) {
    return fields.some((field) => field.dataType === DataType.NodeId && field.value.toString() === QUEUE_OVERFLOW);
}

// The commands of standard input, one a line, each handed to `run` in turn.
function commands(run) {
    const lines = require("node:readline").createInterface({ input: process.stdin });
    let queue = Promise.resolve();
    lines.on("line", (line) => {
        queue = queue.then(() => run(line.trim())).catch((error) => emit({ commandError: error.message }));
    });
}

async function alarms({ session }) {
    const subscription = await session.createSubscription2({
        requestedPublishingInterval: options.publishingMs || 1000,
        requestedLifetimeCount: 600,
        requestedMaxKeepAliveCount: 10,
        maxNotificationsPerPublish: 0,
        publishingEnabled: true,
        priority: 0,
    });
    // A refused item leaves the client without events; its commands still
    // answer, with nothing seen.
    let refusal = null;
    const item = await subscription.monitor(
        { nodeId: "i=2253", attributeId: AttributeIds.EventNotifier },
        { samplingInterval: 0, queueSize: 0, discardOldest: true, filter: constructEventFilter(ALARM_FIELDS) },
        TimestampsToReturn.Neither).catch((error) => {
        refusal = (/Bad\w+/.exec(error.message) || [error.message])[0];
        return null;
    });
    const itemStatus = refusal || item.statusCode.name;
    emit({ alarmItem: itemStatus, revisedQueueSize: item?.result?.revisedQueueSize,
           servedMs: Date.now() - connectionBegan });
    // The last event of each alarm, for acknowledging it.
    const known = new Map();
    const tally = { events: 0, alarms: 0, overflows: 0 };
    let window = new Set();
    let refresh = null;
    let changed = false;
    if (itemStatus === "Good") item.on("changed", (fields) => {
        tally.events += 1;
        changed = true;
        if (isOverflow(fields)) {
            tally.overflows += 1;
            // Whether it fills the fields selected, its EventId first.
            if (tally.overflows === 1) {
                emit({ overflowFields: fields.length === ALARM_FIELDS.length && fields[0].dataType === DataType.ByteString });
            }
            return;
        }
        const [eventId, eventType, conditionId, active, acked] = fields.map((field) => field.value);
        const type = eventType ? eventType.toString() : null;
        if (refresh && type === REFRESH_START) {
            refresh.start = refresh.between === 0 && refresh.before === 0 ? "first" : "late";
            return;
        }
        if (refresh && type === REFRESH_END) {
            refresh.end = true;
            refresh.done();
            return;
        }
        if (!conditionId) return;
        const condition = conditionId.toString();
        known.set(condition, { eventId, active: active === true, acked: acked === true });
        window.add(condition);
        tally.alarms = window.size;
        if (refresh && !refresh.end) {
            if (refresh.start) {
                refresh.between += 1;
                refresh.distinct.add(condition);
            } else {
                refresh.before += 1;
            }
        }
    });
    const tallies = setInterval(() => {
        if (changed) emit({ tally });
        changed = false;
    }, 1000);

    const refreshed = async () => {
        const begin = Date.now();
        let done;
        refresh = { start: null, end: false, between: 0, before: 0, distinct: new Set() };
        const ended = new Promise((resolve) => {
            done = resolve;
        });
        refresh.done = done;
        const status = await session.call({
            objectId: CONDITION_TYPE,
            methodId: CONDITION_REFRESH,
            inputArguments: [{ dataType: DataType.UInt32, value: subscription.subscriptionId }],
        }).then((result) => result.statusCode.name, (error) => error.message);
        await Promise.race([ended, sleep(options.refreshMs || 120000)]);
        const { start, end, between, before, distinct } = refresh;
        refresh = null;
        emit({ refreshed: { status, start, end, between, before, distinct: distinct.size, ms: Date.now() - begin } });
    };

    // The alarms to acknowledge: those named, with the EventId their
    // condition holds now, or else every one seen active and unacknowledged.
    const toAcknowledge = async (named) => {
        if (!named) return [...known.entries()].filter(([, alarm]) => alarm.active && !alarm.acked);
        const found = await session.translateBrowsePath(makeBrowsePath(named, "/EventId"));
        if (!found.statusCode.isGood()) return [[named, { eventId: null }]];
        const eventId = await session.read({ nodeId: found.targets[0].targetId, attributeId: AttributeIds.Value });
        return [[named, { eventId: eventId.value.value }]];
    };

    const acknowledged = async (named) => {
        const begin = Date.now();
        const limit = await session.read({ nodeId: MAX_NODES_PER_METHOD_CALL, attributeId: AttributeIds.Value });
        const perCall = Math.min(options.perCall || 1000, limit.value.value || Infinity);
        const open = await toAcknowledge(named);
        const outcome = { asked: open.length, calls: 0, good: 0, refused: {}, perCall };
        for (const piece of pieces(open, perCall)) {
            outcome.calls += 1;
            const results = await session.call(piece.map(([condition, alarm]) => ({
                objectId: condition,
                methodId: ACKNOWLEDGE,
                inputArguments: [
                    { dataType: DataType.ByteString, value: alarm.eventId },
                    { dataType: DataType.LocalizedText, value: new LocalizedText({ text: "flood: acknowledged" }) },
                ],
            }))).catch((error) => piece.map(() => ({ statusCode: { name: error.message } })));
            for (const result of results) {
                const name = result.statusCode.name;
                if (name === "Good") outcome.good += 1;
                else outcome.refused[name] = (outcome.refused[name] || 0) + 1;
            }
        }
        emit({ acknowledged: { ...outcome, ms: Date.now() - begin } });
    };

    commands(async (command) => {
        if (command === "mark") {
            window = new Set();
            tally.alarms = 0;
            emit({ marked: true });
        } else if (command === "refresh") {
            await refreshed();
        } else if (command.startsWith("acknowledge")) {
            await acknowledged(command.split(" ")[1]);
        } else {
            emit({ commandError: `unknown command ${command}` });
        }
    });
    await released;
    clearInterval(tallies);
    emit({ tally });
    await subscription.terminate().catch(() => {});
}

// The status a refusal names, from node-opcua's error; else what it says
// went wrong (the connection's error, when node-opcua wraps it).
function refusalOf(error) {
    const named = /Bad\w+/.exec(error.message);
    if (named) return named[0];
    const wrapped = /Err = \(([^]*)\)$/.exec(error.message);
    return (wrapped ? wrapped[1] : error.message).replace(/\s+/g, " ").replace(/\d+/g, "N").slice(0, 80);
}

async function holders() {
    const state = { held: 0, refused: {} };
    let changed = true;
    const hold = async () => {
        while (!stopping) {
            let connection = null;
            try {
                connection = await connect();
                state.held += 1;
                changed = true;
                while (!stopping) {
                    await connection.session.read({ nodeId: "i=2258", attributeId: AttributeIds.Value });
                    await sleep(options.keepMs || 2000);
                }
            } catch (error) {
                const code = refusalOf(error);
                state.refused[code] = (state.refused[code] || 0) + 1;
                changed = true;
            }
            if (connection) {
                state.held -= 1;
                changed = true;
                await connection.session.close(true).catch(() => {});
                await connection.client.disconnect().catch(() => {});
            }
            if (!stopping) await sleep(options.retryMs || 1000);
        }
    };
    const tellings = setInterval(() => {
        if (changed) emit({ held: state.held, refused: state.refused });
        changed = false;
    }, 1000);
    await Promise.all(Array.from({ length: options.count || 1 }, hold));
    clearInterval(tellings);
    emit({ closed: true });
}

async function main() {
    const roles = { reader, flood, legit, request, churn, trigger, alarms };
    // Ends the process should flood.py neither close standard input nor kill it.
    setTimeout(() => {
        console.error(`${role}: lifetime over`);
        process.exit(3);
    }, options.lifetimeMs || 1800000).unref();
    if (role === "holders") return holders();
    if (!roles[role]) throw new Error(`unknown role ${role}`);
    const connection = await connect();
    try {
        await roles[role](connection);
    } finally {
        // A session closed deletes its subscriptions at once; one left to time
        // out would keep its items in the server after the phase.
        await connection.session.close(true).then(
            () => emit({ closed: true }),
            (error) => emit({ closed: false, why: error.message }));
        await connection.client.disconnect().catch(() => {});
    }
}

main().then(() => process.exit(0), (error) => {
    console.error(`${role}: ${error.message}`);
    emit({ error: error.message });
    process.exit(1);
});
