// An OPC UA client driven by a test: one JSON request per line on standard
// input, one JSON reply per line on standard output, in order. A reply is
// {"id": <the request's id>, "ok": true, "result": ...} or
// {"id": ..., "ok": false, "error": "<text>"}. The process ends when its
// standard input closes. See README.md for the requests.
"use strict";

const readline = require("node:readline");
const fs = require("node:fs");
const path = require("node:path");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const {
    OPCUAClient,
    MessageSecurityMode,
    SecurityPolicy,
    AttributeIds,
    BrowseDirection,
    TimestampsToReturn,
    constructEventFilter,
    coerceNodeId,
    DataType,
    LocalizedText,
    Variant,
    VariantArrayType,
} = require("node-opcua-client");
const types = require("node-opcua-types");
const { census } = require("./census");

// node-opcua logs to the console; standard output carries the replies only.
console.log = (...args) => console.error(...args);
console.info = console.log;
console.warn = console.log;

const state = {
    client: null,
    session: null,
    subscription: null,
    events: [],
    eventWaiters: [],
    // The data items of monitor_values: their latest values and the waiters
    // of wait_values, checked after every change.
    dataSubscription: null,
    items: [],
    changes: 0,
    valueWaiters: [],
};

const eventFields = ["EventId", "ActiveState", "AckedState", "Message", "Comment", "Time", "Severity"];

function text(value) {
    if (value === null || value === undefined) {
        return null;
    }
    if (typeof value === "object" && "text" in value) {
        return value.text === undefined ? null : value.text;
    }
    return value;
}

function decodeEvent(fields) {
    const event = {};
    eventFields.forEach((name, index) => {
        const variant = fields[index];
        const value = variant ? variant.value : null;
        if (name === "EventId") {
            event.eventId = value ? Buffer.from(value).toString("hex") : null;
        } else if (name === "Time") {
            event.time = value instanceof Date ? value.toISOString() : null;
        } else if (name === "Severity") {
            event.severity = value;
        } else {
            const key = name.charAt(0).toLowerCase() + name.slice(1);
            event[key] = text(value);
        }
    });
    return event;
}

// A Value attribute as the replies show it.
function valueResult(dataValue) {
    const value = dataValue.value;
    return {
        value: value.value instanceof Date ? value.value.toISOString() : value.value,
        dataType: DataType[value.dataType],
        statusCode: dataValue.statusCode.name,
    };
}

function pushEvent(event) {
    const waiter = state.eventWaiters.shift();
    if (waiter) {
        waiter(event);
    } else {
        state.events.push(event);
    }
}

async function closeClient() {
    const { client, session } = state;
    state.client = null;
    state.session = null;
    state.subscription = null;
    state.dataSubscription = null;
    state.items = [];
    state.changes = 0;
    if (session) {
        await session.close().catch(() => {});
    }
    if (client) {
        await client.disconnect().catch(() => {});
    }
}

const handlers = {
    // endpointUrl, securityPolicy and securityMode (member names, e.g.
    // "Basic256Sha256", "SignAndEncrypt"), pkiFolder (the client's own
    // certificate store, created when missing), serverCertificate (a DER or
    // PEM file the client trusts), endpointMustExist (default true);
    // optionally certificateFile and privateKeyFile (PEM) in place of the
    // certificate that node-opcua creates in pkiFolder, and applicationUri
    // (default "urn:opcua-peer:client"), which must be the certificate's.
    async connect(request) {
        await closeClient();
        const certificateManager = new OPCUACertificateManager({
            rootFolder: request.pkiFolder,
            automaticallyAcceptUnknownCertificate: false,
        });
        await certificateManager.initialize();
        if (request.serverCertificate) {
            const bytes = fs.readFileSync(request.serverCertificate);
            await certificateManager.trustCertificate(bytes);
        }
        const client = OPCUAClient.create({
            applicationName: "opcua-peer",
            applicationUri: request.applicationUri || "urn:opcua-peer:client",
            securityMode: MessageSecurityMode[request.securityMode || "None"],
            securityPolicy: SecurityPolicy[request.securityPolicy || "None"],
            clientCertificateManager: certificateManager,
            certificateFile: request.certificateFile,
            privateKeyFile: request.privateKeyFile,
            endpointMustExist: request.endpointMustExist !== false,
            connectionStrategy: { maxRetry: 0, initialDelay: 100, maxDelay: 200 },
            keepSessionAlive: false,
            requestedSessionTimeout: request.sessionTimeoutMs || 60000,
            // What the client's Hello offers: maxMessageSize, maxChunkCount,
            // receiveBufferSize, sendBufferSize (node-opcua's defaults when absent).
            transportSettings: request.transportSettings,
        });
        state.client = client;
        try {
            await client.connect(request.endpointUrl);
            state.session = await client.createSession();
        } catch (error) {
            await closeClient();
            throw error;
        }
        return {
            certificateFile: path.resolve(client.certificateFile),
        };
    },

    async disconnect() {
        await closeClient();
        return {};
    },

    // The references from the node: [{browseName, displayName, nodeId, nodeClass}].
    async browse(request) {
        const result = await state.session.browse(request.nodeId);
        if (result.statusCode.isNotGood()) {
            throw new Error(result.statusCode.toString());
        }
        return result.references.map((reference) => ({
            browseName: reference.browseName.toString(),
            displayName: reference.displayName ? reference.displayName.text : null,
            nodeId: reference.nodeId.toString(),
            nodeClass: reference.nodeClass,
        }));
    },

    // One Browse of every node of nodeIds (all references, both directions,
    // at most requestedMaxReferencesPerNode each, 0: as the server decides),
    // then BrowseNext for every continuation point until none is left, as a
    // client that follows them does. Replies {serviceResult, results:
    // [{statusCode, references, pages}]}: the references of each node
    // gathered over its pages; serviceResult is the first refused request's.
    async browse_pages(request) {
        const browsed = await transaction(new types.BrowseRequest({
            nodesToBrowse: request.nodeIds.map((nodeId) => ({
                nodeId: coerceNodeId(nodeId),
                browseDirection: BrowseDirection.Both,
                includeSubtypes: true,
                resultMask: 0x3f,
            })),
            requestedMaxReferencesPerNode: request.requestedMaxReferencesPerNode || 0,
        }));
        if (browsed.responseHeader.serviceResult.isNotGood()) {
            return { serviceResult: browsed.responseHeader.serviceResult.name, results: [] };
        }
        const results = browsed.results.map((result) => ({
            statusCode: result.statusCode.name,
            references: (result.references || []).length,
            pages: 1,
            continuationPoint: result.continuationPoint,
        }));
        for (;;) {
            const open = results.filter((result) => result.continuationPoint && result.continuationPoint.length > 0);
            if (open.length === 0) {
                break;
            }
            const next = await transaction(new types.BrowseNextRequest({
                continuationPoints: open.map((result) => result.continuationPoint),
                releaseContinuationPoints: false,
            }));
            if (next.responseHeader.serviceResult.isNotGood()) {
                return { serviceResult: next.responseHeader.serviceResult.name, results: [] };
            }
            next.results.forEach((page, i) => {
                open[i].statusCode = page.statusCode.name;
                open[i].references += (page.references || []).length;
                open[i].pages += 1;
                open[i].continuationPoint = page.continuationPoint;
            });
        }
        return {
            serviceResult: "Good",
            results: results.map(({ statusCode, references, pages }) => ({ statusCode, references, pages })),
        };
    },

    // {value, dataType, statusCode}.
    async read(request) {
        const dataValue = await state.session.read({
            nodeId: request.nodeId,
            attributeId: AttributeIds.Value,
        });
        return valueResult(dataValue);
    },

    // The node's names and value in one Read: {browseName ("<namespace>:<name>"),
    // displayName, displayLocale, description, value, dataType, statusCode,
    // statusValue (the Value's status code as a number)}. Fails when the node
    // has no browse name (an unknown node).
    async read_attributes(request) {
        const attributes = [
            AttributeIds.BrowseName,
            AttributeIds.DisplayName,
            AttributeIds.Description,
            AttributeIds.Value,
        ];
        const [browse, display, description, value] = await state.session.read(
            attributes.map((attributeId) => ({ nodeId: request.nodeId, attributeId })),
        );
        if (browse.statusCode.isNotGood()) {
            throw new Error(browse.statusCode.toString());
        }
        const name = browse.value.value;
        const shown = display.value.value;
        return {
            browseName: `${name.namespaceIndex}:${name.name}`,
            displayName: text(shown),
            displayLocale: shown ? shown.locale : null,
            description: text(description.value.value),
            ...valueResult(value),
            statusValue: value.statusCode.value,
        };
    },

    // Subscribes to the events of the node (the fields in `eventFields`);
    // replies when the monitored item exists.
    async subscribe_events(request) {
        if (!state.subscription) {
            state.subscription = await state.session.createSubscription2({
                requestedPublishingInterval: 100,
                requestedLifetimeCount: 1000,
                requestedMaxKeepAliveCount: 10,
                publishingEnabled: true,
            });
        }
        const item = await state.subscription.monitor(
            { nodeId: coerceNodeId(request.nodeId), attributeId: AttributeIds.EventNotifier },
            { samplingInterval: 0, queueSize: 100, filter: constructEventFilter(eventFields) },
            TimestampsToReturn.Both,
        );
        item.on("changed", (fields) => pushEvent(decodeEvent(fields)));
        return {};
    },

    // The next event received, waiting at most timeoutMs (default 10000).
    async next_event(request) {
        if (state.events.length > 0) {
            return state.events.shift();
        }
        const timeout = request.timeoutMs || 10000;
        return new Promise((resolve, reject) => {
            const waiter = (event) => {
                clearTimeout(timer);
                resolve(event);
            };
            const timer = setTimeout(() => {
                state.eventWaiters = state.eventWaiters.filter((w) => w !== waiter);
                reject(new Error(`no event within ${timeout} ms`));
            }, timeout);
            state.eventWaiters.push(waiter);
        });
    },

    // Monitors the Value of every node of nodeIds (text forms) with one
    // subscription of its own, in calls of at most 1000 items;
    // samplingInterval and publishingInterval in ms (default 250 each).
    // Replies {created, failed: [{nodeId, statusCode}]} once every item exists.
    async monitor_values(request) {
        const interval = request.publishingInterval || 250;
        if (!state.dataSubscription) {
            state.dataSubscription = await state.session.createSubscription2({
                requestedPublishingInterval: interval,
                requestedLifetimeCount: 1000,
                requestedMaxKeepAliveCount: 10,
                maxNotificationsPerPublish: 0,
                publishingEnabled: true,
            });
        }
        const failed = [];
        const batch = 1000;
        for (let start = 0; start < request.nodeIds.length; start += batch) {
            const nodeIds = request.nodeIds.slice(start, start + batch);
            const first = state.items.length;
            nodeIds.forEach((nodeId) => state.items.push({ nodeId, value: undefined, status: null }));
            const group = await state.dataSubscription.monitorItems(
                nodeIds.map((nodeId) => ({ nodeId: coerceNodeId(nodeId), attributeId: AttributeIds.Value })),
                { samplingInterval: request.samplingInterval || interval, queueSize: 1, discardOldest: true },
                TimestampsToReturn.Neither,
            );
            group.on("changed", (_item, dataValue, index) => {
                const item = state.items[first + index];
                const before = state.valueWaiters.map((waiter) => itemHas(item, waiter.value));
                item.value = dataValue.value ? dataValue.value.value : null;
                item.status = dataValue.statusCode.name;
                state.changes += 1;
                state.valueWaiters.forEach((waiter, w) => {
                    waiter.matching += Number(itemHas(item, waiter.value)) - Number(before[w]);
                });
                checkValueWaiters();
            });
            group.monitoredItems.forEach((item, index) => {
                if (item.statusCode && item.statusCode.isNotGood()) {
                    failed.push({ nodeId: nodeIds[index], statusCode: item.statusCode.name });
                }
            });
        }
        return { created: request.nodeIds.length - failed.length, failed };
    },

    // Waits at most timeoutMs (default 30000) until every monitored item's
    // latest value is `value` with the status Good; replies {changes}, the
    // number of notifications received so far.
    async wait_values(request) {
        const timeout = request.timeoutMs || 30000;
        return new Promise((resolve, reject) => {
            const waiter = {
                value: request.value,
                // Kept up to date by every change, so a check costs no scan.
                matching: state.items.filter((item) => itemHas(item, request.value)).length,
                done: () => {
                    clearTimeout(timer);
                    resolve({ changes: state.changes });
                },
            };
            const timer = setTimeout(() => {
                state.valueWaiters = state.valueWaiters.filter((w) => w !== waiter);
                reject(new Error(`${waiter.matching} of ${state.items.length} items show ${request.value} after ${timeout} ms`));
            }, timeout);
            state.valueWaiters.push(waiter);
            checkValueWaiters();
        });
    },

    // Sends one request of any service: `type` names node-opcua's request
    // class (e.g. "DeleteNodesRequest", "CallRequest") and `fields` its
    // options, in which an object with "$type" becomes an instance of that
    // class (an extension object such as ObjectAttributes). Replies
    // {serviceResult, results: [status code name of each item]}, and the
    // names of every other list of status codes the answer has under its
    // own field (SetTriggering's addResults and removeResults).
    async service(request) {
        const Type = types[request.type];
        if (typeof Type !== "function") {
            throw new Error(`unknown request type ${request.type}`);
        }
        const response = await transaction(new Type(revive(request.fields || {})));
        const results = response.results || [];
        const otherResults = Object.entries(response)
            .filter(([key, value]) => key !== "results" && key.endsWith("Results") && Array.isArray(value))
            .map(([key, value]) => [key, value.map((status) => status.name)]);
        return {
            serviceResult: response.responseHeader.serviceResult.name,
            results: results.map((result) => (result.statusCode || result).name),
            ...Object.fromEntries(otherResults),
            // The check of each input argument, of the results of a Call.
            ...(results.some((result) => result.inputArgumentResults)
                ? { inputArgumentResults: results.map((result) =>
                    (result.inputArgumentResults || []).map((code) => code.name)) }
                : {}),
            // The whole answer, for its other fields (ids, revised values).
            ...(request.reply ? { response: JSON.parse(JSON.stringify(response)) } : {}),
        };
    },

    // Every method below `nodeId` (default Root) called on its object
    // without arguments: [{objectId, methodId, browseName, statusCode,
    // passed}], `passed` when the answer is not a refusal (see census.js).
    async census(request) {
        return census(state.session, request.nodeId);
    },

    // Acknowledges the condition for the event (eventId in hex) with a comment.
    async acknowledge(request) {
        const status = await state.session.acknowledgeCondition(
            coerceNodeId(request.conditionId),
            Buffer.from(request.eventId, "hex"),
            new LocalizedText({ locale: "en-US", text: request.comment || "" }),
        );
        return { statusCode: status.name };
    },
};

// The response to one request on the session; a refused service comes as a
// ServiceFault, which node-opcua hands over as an error that carries it.
function transaction(message) {
    return new Promise((resolve, reject) => {
        state.session.performMessageTransaction(message, (error, answer) =>
            error && !error.response ? reject(error) : resolve(error ? error.response : answer));
    });
}

// The options of a request with every {"$type": name, ...} made an instance
// of node-opcua's class of that name.
function revive(value) {
    if (Array.isArray(value)) {
        return value.map(revive);
    }
    if (value === null || typeof value !== "object") {
        return value;
    }
    const { $type, ...fields } = value;
    if ($type === "Variant") {
        return argument(fields);
    }
    const revived = Object.fromEntries(Object.entries(fields).map(([key, field]) => [key, revive(field)]));
    if ($type === undefined) {
        return revived;
    }
    const Type = types[$type];
    if (typeof Type !== "function") {
        throw new Error(`unknown type ${$type}`);
    }
    return new Type(revived);
}

// A method argument {"$type": "Variant", dataType, value, array}: dataType
// names a built-in type; a NodeId comes as its text form, a ByteString in hex.
// With array true, value is a list of such values, or null for a null array.
function argument({ dataType, value, array }) {
    const convert = {
        NodeId: (one) => coerceNodeId(one),
        ByteString: (one) => Buffer.from(one, "hex"),
        LocalizedText: (one) => new LocalizedText(one),
    }[dataType] || revive;
    if (array) {
        return new Variant({
            dataType: DataType[dataType],
            arrayType: VariantArrayType.Array,
            value: value === null ? null : value.map(convert),
        });
    }
    return new Variant({ dataType: DataType[dataType], value: convert(value) });
}

function itemHas(item, value) {
    return item.status === "Good" && item.value === value;
}

function checkValueWaiters() {
    state.valueWaiters = state.valueWaiters.filter((waiter) => {
        if (waiter.matching === state.items.length) {
            waiter.done();
            return false;
        }
        return true;
    });
}

function reply(message) {
    process.stdout.write(JSON.stringify(message) + "\n");
}

async function handle(line) {
    let request;
    try {
        request = JSON.parse(line);
    } catch (error) {
        reply({ id: null, ok: false, error: `not JSON: ${error.message}` });
        return;
    }
    const handler = handlers[request.op];
    if (!handler) {
        reply({ id: request.id, ok: false, error: `unknown op ${request.op}` });
        return;
    }
    try {
        reply({ id: request.id, ok: true, result: await handler(request) });
    } catch (error) {
        reply({ id: request.id, ok: false, error: String(error && error.message ? error.message : error) });
    }
}

async function main() {
    const lines = readline.createInterface({ input: process.stdin });
    for await (const line of lines) {
        if (line.trim().length > 0) {
            await handle(line);
        }
    }
    await closeClient();
    process.exit(0);
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
