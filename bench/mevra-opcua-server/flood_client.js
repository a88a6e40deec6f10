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
//   made, within options.floodMs. Prints what it got once and holds it;
//   with options.refresh it first calls ConditionRefresh for each
//   subscription ({refreshed}), with options.publishes it holds as many
//   Publish requests under way, none acknowledging anything, until released
//   ({published: {answers, notifications, faults}}). options.eventMessages
//   selects the Message that many times in each event item, and
//   options.smallestHello makes the client's Hello take 8 KB chunks and
//   messages of four of them.
// largest: sends one request of options.service as large as the server
//   takes (see LARGEST), prints {largest: {service, status, results, bytes,
//   ms}}, then holds until standard input closes.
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
const SMALLEST_CHUNK = 8192;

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
        // The hold sends nothing: the session must outlive it, and so must
        // the connection, which node-opcua drops after 60 s idle by default,
        // leaving the session to time out and its subscriptions detached
        // instead of deleted.
        requestedSessionTimeout: options.sessionTimeoutMs || 600000,
        transportTimeout: options.sessionTimeoutMs || 600000,
        defaultTransactionTimeout: options.transactionMs || 20000,
        // The Hello: with options.smallestHello the smallest chunks OPC UA
        // allows, 8 KB, and messages of four of them, the fewest that still
        // carry the answer to CreateSession (the server's endpoints, each
        // with its certificate).
        ...(options.smallestHello ? {
            transportSettings: {
                receiveBufferSize: SMALLEST_CHUNK, sendBufferSize: SMALLEST_CHUNK,
                maxMessageSize: 4 * SMALLEST_CHUNK, maxChunkCount: 4,
            },
        } : {}),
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
    if (options.refresh) emit({ refreshed: await refreshAll(session, subscriptions) });
    if (options.publishes) {
        emit({ published: await publishUnacknowledged(session, options.publishes) });
    } else {
        await released;
    }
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

async function refreshAll(session, subscriptions) {
    const results = {};
    for (const subscriptionId of subscriptions) {
        const response = await transaction(session, new types.CallRequest({
            methodsToCall: [{
                objectId: CONDITION_TYPE, methodId: CONDITION_REFRESH,
                inputArguments: [{ dataType: DataType.UInt32, value: subscriptionId }],
            }],
        })).catch((error) => ({ error }));
        const name = serviceResult(response) === "Good" ? response.results[0].statusCode.name
            : serviceResult(response) || response.error.message;
        results[name] = (results[name] || 0) + 1;
    }
    return results;
}

// Keeps `count` Publish requests under way without acknowledging any, until
// released; what their answers brought.
async function publishUnacknowledged(session, count) {
    const outcome = { answers: 0, notifications: 0, faults: {} };
    const loop = async () => {
        while (!stopping) {
            const response = await transaction(session, new types.PublishRequest({
                subscriptionAcknowledgements: [],
            })).catch((error) => ({ error }));
            const status = serviceResult(response);
            if (status !== "Good") {
                const name = status || response.error.message.split("\n")[0].slice(0, 80);
                outcome.faults[name] = (outcome.faults[name] || 0) + 1;
                // A fault of the channel or the session ends the loop; a
                // refused answer or a time-out asks again.
                if (status === null && stopping) break;
                if (status === "BadNoSubscription" || status === "BadSessionIdInvalid") break;
                await sleep(100);
                continue;
            }
            outcome.answers += 1;
            for (const data of response.notificationMessage.notificationData || []) {
                outcome.notifications += (data.events || data.monitoredItems || []).length;
            }
        }
    };
    // Once released, an answer still awaited is not waited for.
    await Promise.race([Promise.all(Array.from({ length: count }, loop)), released.then(() => sleep(1000))]);
    return outcome;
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
                // options.eventMessages: the Message in as many select
                // clauses, the costliest event a client may ask for.
                filter: constructEventFilter(options.eventMessages
                    ? Array(options.eventMessages).fill("Message")
                    : ["EventId", "Message", "Time", "Severity"]),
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

// The largest request of each service that the server takes: as many
// operations as its limits let one request bring (or, where none bounds
// them, as fit into its largest request, 8 MiB, less room for the chunks'
// headers; node-opcua decodes no answer of more than 1,048,576 elements),
// each as large as the server's bounds let it be (browse names of 512
// characters, event filters at every bound).
const LARGEST_BYTES = 7.75 * 1024 * 1024;
const MOST_ELEMENTS = 1000000;
const OPERATIONS = 10000;
const METHODS = 1000;
const VALUES = 50000;
const ITEMS = 1000;
const EVENT_ITEMS = 10;
const longText = (length, fill = "x") => fill.repeat(length);
// A node id of `length` characters in the gateway's namespace, found nowhere.
const longNode = (index, length) => `ns=1;s=${String(index).padStart(8, "0")}${longText(length - 8)}`;

// The largest `count` up to `most` for which make(count) fits.
function fitted(make, most) {
    const one = make(1).binaryStoreSize();
    const two = make(2).binaryStoreSize();
    const count = Math.max(1, Math.floor((LARGEST_BYTES - one) / Math.max(1, two - one)) + 1);
    return make(Math.min(most || MOST_ELEMENTS, count));
}

const range = (count, of) => Array.from({ length: count }, (_, i) => of(i));

function operand(path) {
    return new types.SimpleAttributeOperand({
        typeDefinitionId: "ns=0;i=2041", browsePath: path.map((name) => ({ namespaceIndex: 0, name })),
        attributeId: AttributeIds.Value,
    });
}

// An event filter at every bound: 64 select clauses and 256 operands in its
// where clause; `valid` selects the Message, otherwise names of 240
// characters that no event has (16,384 bytes of names a filter at most).
// Its literals are texts of `literalLength` bytes (4,000 at most).
function filterOf(valid, literalLength) {
    const path = valid ? ["Message"] : [longText(240)];
    const literal = () => new types.LiteralOperand({ value: { dataType: DataType.String, value: longText(literalLength, "q") } });
    return new types.EventFilter({
        selectClauses: range(64, () => operand(path)),
        whereClause: new types.ContentFilter({
            elements: range(4, () => new types.ContentFilterElement({
                filterOperator: 9, // InList
                filterOperands: [operand(["Message"]), ...range(63, literal)],
            })),
        }),
    });
}

// The filter of filterOf whose literals are as long as they may be with
// EVENT_ITEMS of them in one request.
function boundedFilter(valid) {
    const small = filterOf(valid, 0).binaryStoreSize();
    const perByte = (filterOf(valid, 1000).binaryStoreSize() - small) / 1000;
    const length = Math.floor((LARGEST_BYTES / EVENT_ITEMS - small - 4096) / perByte);
    return filterOf(valid, Math.max(0, Math.min(4000, length)));
}

function eventItem(handle, filter) {
    return new types.MonitoredItemCreateRequest({
        itemToMonitor: { nodeId: "i=2253", attributeId: AttributeIds.EventNotifier },
        monitoringMode: MonitoringMode.Reporting,
        requestedParameters: { clientHandle: handle, samplingInterval: 0, queueSize: 10, discardOldest: true, filter },
    });
}

const ids = (count) => range(count, (i) => i + 1000);

const LARGEST = {
    "translate-names": () => fitted((n) => new types.TranslateBrowsePathsToNodeIdsRequest({
        browsePaths: range(n, () => makeBrowsePath("i=85", `/1:${longText(512, "\u20ac")}`)),
    }), OPERATIONS),
    "translate-deep": () => fitted((n) => new types.TranslateBrowsePathsToNodeIdsRequest({
        browsePaths: range(OPERATIONS, () => makeBrowsePath("i=84", "/Objects/Server".repeat(n))),
    })),
    "register-long-ids": () => fitted((n) => new types.RegisterNodesRequest({
        nodesToRegister: range(n, (i) => longNode(i, 1500)),
    }), OPERATIONS),
    "read-long-ids": () => fitted((n) => new types.ReadRequest({
        nodesToRead: range(n, (i) => ({ nodeId: longNode(i, 150), attributeId: AttributeIds.Value })),
        timestampsToReturn: TimestampsToReturn.Both,
    }), VALUES),
    "write-values": () => fitted((n) => new types.WriteRequest({
        nodesToWrite: range(n, (i) => ({
            nodeId: options.valueNodes[i % options.valueNodes.length], attributeId: AttributeIds.Value,
            value: { value: { dataType: DataType.String, value: longText(120) } },
        })),
    }), OPERATIONS),
    "browse-next": () => fitted((n) => new types.BrowseNextRequest({
        continuationPoints: range(n, (i) => Buffer.alloc(8, i % 256)), releaseContinuationPoints: false,
    })),
    "call-acknowledge": () => fitted((n) => new types.CallRequest({
        methodsToCall: range(n, (i) => ({
            objectId: options.conditions[i % options.conditions.length], methodId: ACKNOWLEDGE,
            inputArguments: [
                { dataType: DataType.ByteString, value: Buffer.alloc(16, i % 256) },
                { dataType: DataType.LocalizedText, value: new LocalizedText({ text: longText(1400) }) },
            ],
        })),
    }), METHODS),
    "call-refresh": (subscriptionId) => fitted((n) => new types.CallRequest({
        methodsToCall: range(n, () => ({
            objectId: CONDITION_TYPE, methodId: CONDITION_REFRESH,
            inputArguments: [{ dataType: DataType.UInt32, value: subscriptionId }],
        })),
    }), METHODS),
    "create-event-filters": (subscriptionId) => new types.CreateMonitoredItemsRequest({
        subscriptionId, timestampsToReturn: TimestampsToReturn.Neither,
        itemsToCreate: range(EVENT_ITEMS, (i) => eventItem(i + 1, boundedFilter(false))),
    }),
    "create-event-items": (subscriptionId) => new types.CreateMonitoredItemsRequest({
        subscriptionId, timestampsToReturn: TimestampsToReturn.Neither,
        itemsToCreate: range(EVENT_ITEMS, (i) => eventItem(i + 1, boundedFilter(true))),
    }),
    "create-data-items": (subscriptionId) => fitted((n) => new types.CreateMonitoredItemsRequest({
        subscriptionId, timestampsToReturn: TimestampsToReturn.Both,
        itemsToCreate: range(n, (i) => new types.MonitoredItemCreateRequest({
            itemToMonitor: { nodeId: longNode(i, 15000), attributeId: AttributeIds.Value },
            monitoringMode: MonitoringMode.Reporting,
            requestedParameters: { clientHandle: i + 1, samplingInterval: 1000, queueSize: 1, discardOldest: true },
        })),
    }), ITEMS),
    "set-triggering": (subscriptionId) => fitted((n) => new types.SetTriggeringRequest({
        subscriptionId, triggeringItemId: 1, linksToAdd: ids(n), linksToRemove: [],
    })),
    "delete-items": (subscriptionId) => fitted((n) => new types.DeleteMonitoredItemsRequest({
        subscriptionId, monitoredItemIds: ids(n),
    })),
    "set-monitoring-mode": (subscriptionId) => fitted((n) => new types.SetMonitoringModeRequest({
        subscriptionId, monitoringMode: MonitoringMode.Sampling, monitoredItemIds: ids(n),
    })),
    "publish-acks": (subscriptionId) => fitted((n) => new types.PublishRequest({
        subscriptionAcknowledgements: range(n, (i) => ({ subscriptionId, sequenceNumber: i + 1 })),
    })),
    "transfer-ids": () => fitted((n) => new types.TransferSubscriptionsRequest({ subscriptionIds: ids(n) })),
    "delete-subscriptions-ids": () => fitted((n) => new types.DeleteSubscriptionsRequest({ subscriptionIds: ids(n) })),
    "set-publishing-ids": () => fitted((n) => new types.SetPublishingModeRequest({
        publishingEnabled: false, subscriptionIds: ids(n),
    })),
    "add-nodes": () => fitted((n) => new types.AddNodesRequest({
        nodesToAdd: range(n, (i) => ({
            parentNodeId: "i=85", referenceTypeId: "i=35", requestedNewNodeId: longNode(i, 40),
            browseName: { namespaceIndex: 1, name: longText(512, "\u20ac") }, nodeClass: 1,
        })),
    }), OPERATIONS),
    "get-endpoints": () => fitted((n) => new types.GetEndpointsRequest({
        endpointUrl: endpointUrl, localeIds: [], profileUris: range(n, () => longText(100)),
    })),
};

// The modify of the largest filters goes to the items of create-event-items.
async function largest({ session }) {
    const service = options.service;
    let subscriptionId = 0;
    if (service === "publish-acks") {
        // One that answers a Publish within a second.
        const response = await transaction(session, new types.CreateSubscriptionRequest({
            requestedPublishingInterval: 1000, requestedLifetimeCount: 60, requestedMaxKeepAliveCount: 1,
            maxNotificationsPerPublish: 0, publishingEnabled: true, priority: 0,
        }));
        subscriptionId = response.subscriptionId;
    } else if (service !== "transfer-ids" && service !== "get-endpoints") {
        subscriptionId = await silentSubscription(session);
    }
    let request;
    if (service === "modify-event-filters") {
        const made = await transaction(session, LARGEST["create-event-items"](subscriptionId));
        request = new types.ModifyMonitoredItemsRequest({
            subscriptionId, timestampsToReturn: TimestampsToReturn.Neither,
            itemsToModify: made.results.map((result, i) => ({
                monitoredItemId: result.monitoredItemId,
                requestedParameters: { clientHandle: i + 1, samplingInterval: 0, queueSize: 10, discardOldest: true, filter: boundedFilter(false) },
            })),
        });
    } else {
        request = LARGEST[service](subscriptionId);
    }
    const bytes = request.binaryStoreSize();
    const begin = Date.now();
    const response = await transaction(session, request).catch((error) => ({ error }));
    const ms = Date.now() - begin;
    const status = serviceResult(response) || response.error.message.split("\n")[0].slice(0, 80);
    const results = {};
    for (const result of (response.results || [])) {
        const name = (result.statusCode || result).name || String(result);
        results[name] = (results[name] || 0) + 1;
    }
    emit({ largest: { service, status, results, bytes, ms } });
    await released;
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
    const roles = { reader, flood, legit, request, churn, trigger, alarms, largest };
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
