// A stranger's census of the methods a session can call: every method below
// a node (default Root), found through the hierarchical references of the
// objects and object types, called on its object without arguments. A call
// that is refused answers BadNotExecutable (denied to the session),
// BadInternalError (the method has no implementation) or BadMethodInvalid;
// any other answer means the server went on to the method's arguments.
//
//     node tests/opcua-peer/census.js [endpointUrl] [nodeId]
//
// prints one line per pair of object and method, those that got past the
// refusal first, connecting anonymously without security.
"use strict";

const { OPCUAClient, MessageSecurityMode, SecurityPolicy, NodeClass, BrowseDirection } =
    require("node-opcua-client");

const REFUSALS = new Set(["BadNotExecutable", "BadInternalError", "BadMethodInvalid"]);
const HIERARCHICAL_REFERENCES = "ns=0;i=33";
const BATCH = 200;

// Calls every method below `start` on its object: [{objectId, methodId,
// browseName, statusCode, passed}].
async function census(session, start = "ns=0;i=84") {
    const seen = new Set([start]);
    const pairs = [];
    let frontier = [start];
    while (frontier.length > 0) {
        const next = [];
        for (let i = 0; i < frontier.length; i += BATCH) {
            const nodes = frontier.slice(i, i + BATCH);
            const results = await session.browse(nodes.map((nodeId) => ({
                nodeId,
                browseDirection: BrowseDirection.Forward,
                referenceTypeId: HIERARCHICAL_REFERENCES,
                includeSubtypes: true,
                nodeClassMask: 0,
                resultMask: 0x3f,
            })));
            results.forEach((result, index) => {
                for (const reference of result.references || []) {
                    const target = reference.nodeId.toString();
                    if (reference.nodeClass === NodeClass.Method) {
                        pairs.push({ objectId: nodes[index], methodId: target,
                                     browseName: reference.browseName.toString() });
                    } else if ((reference.nodeClass === NodeClass.Object ||
                                reference.nodeClass === NodeClass.ObjectType) && !seen.has(target)) {
                        seen.add(target);
                        next.push(target);
                    }
                }
            });
        }
        frontier = next;
    }
    for (let i = 0; i < pairs.length; i += BATCH) {
        const batch = pairs.slice(i, i + BATCH);
        const results = await session.call(batch.map((pair) => ({
            objectId: pair.objectId, methodId: pair.methodId, inputArguments: [] })));
        results.forEach((result, index) => {
            batch[index].statusCode = result.statusCode.name;
            batch[index].passed = !REFUSALS.has(result.statusCode.name);
        });
    }
    return pairs;
}

module.exports = { census };

if (require.main === module) {
    const endpointUrl = process.argv[2] || "opc.tcp://localhost:4840";
    const start = process.argv[3] || "ns=0;i=84";
    (async () => {
        const client = OPCUAClient.create({
            endpointMustExist: false,
            securityMode: MessageSecurityMode.None,
            securityPolicy: SecurityPolicy.None,
        });
        await client.connect(endpointUrl);
        const session = await client.createSession();
        const pairs = await census(session, start);
        pairs.sort((a, b) => Number(b.passed) - Number(a.passed));
        for (const pair of pairs) {
            console.log(`${pair.passed ? "PASSED " : "refused"} ${pair.statusCode} ` +
                        `${pair.browseName} ${pair.methodId} on ${pair.objectId}`);
        }
        console.log(`${pairs.filter((pair) => pair.passed).length} of ${pairs.length} ` +
                    "pairs got past the refusal");
        await session.close();
        await client.disconnect();
    })().catch((error) => {
        console.error(error.message);
        process.exit(1);
    });
}
