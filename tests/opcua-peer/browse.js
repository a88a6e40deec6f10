// Prints the address space below a node as a tree, with the value of every
// variable, for a person looking at a running server:
//
//     node tests/opcua-peer/browse.js [endpointUrl] [nodeId]
//
// Defaults: opc.tcp://localhost:4840 and the Objects folder (i=85). Connects
// without security, so the server needs its unencrypted endpoint; the
// server's own standard nodes (namespace 0) are not descended into.
"use strict";

const os = require("node:os");
const path = require("node:path");
const { OPCUACertificateManager } = require("node-opcua-certificate-manager");
const {
    OPCUAClient,
    MessageSecurityMode,
    SecurityPolicy,
    AttributeIds,
    NodeClass,
    BrowseDirection,
    DataType,
    VariantArrayType,
    resolveNodeId,
} = require("node-opcua-client");

const endpointUrl = process.argv[2] || "opc.tcp://localhost:4840";
const start = process.argv[3] || "i=85";
const maxDepth = 12;

// node-opcua's own messages go to standard error; the tree to standard output.
console.log = (...args) => console.error(...args);
console.warn = console.log;
const print = (line) => process.stdout.write(`${line}\n`);

function show(value) {
    if (value === null || value === undefined) return "null";
    if (Array.isArray(value) || ArrayBuffer.isView(value)) return `[${Array.from(value).map(show).join(", ")}]`;
    if (typeof value === "object" && "text" in value) return JSON.stringify(value.text ?? null);
    return typeof value === "string" ? JSON.stringify(value) : String(value);
}

// node-opcua gives a 64-bit integer as its high and low 32-bit words, which
// reads like an array of two; as a BigInt it is exact, above 2^53 too.
function int64Text(words, signed) {
    const bits = (BigInt(words[0]) << 32n) | BigInt(words[1]);
    return String(signed ? BigInt.asIntN(64, bits) : bits);
}

function showVariant(variant) {
    const signed = variant.dataType === DataType.Int64;
    if ((signed || variant.dataType === DataType.UInt64) && variant.value != null) {
        if (variant.arrayType === VariantArrayType.Scalar) return int64Text(variant.value, signed);
        return `[${Array.from(variant.value, (words) => int64Text(words, signed)).join(", ")}]`;
    }
    return show(variant.value);
}

async function walk(session, nodeId, depth, seen) {
    const result = await session.browse({
        nodeId,
        browseDirection: BrowseDirection.Forward,
        referenceTypeId: resolveNodeId("HierarchicalReferences"),
        includeSubtypes: true,
        resultMask: 63,
    });
    for (const reference of result.references || []) {
        const id = reference.nodeId.toString();
        if (seen.has(id)) continue;
        seen.add(id);
        const indent = "  ".repeat(depth);
        const name = reference.displayName.text || reference.browseName.toString();
        let line = `${indent}${name} [${reference.browseName.toString()}] ${id}`;
        if (reference.nodeClass === NodeClass.Variable) {
            const dataValue = await session.read({ nodeId: reference.nodeId, attributeId: AttributeIds.Value });
            line += ` = ${showVariant(dataValue.value)}`;
            if (!dataValue.statusCode.isGood()) line += ` (${dataValue.statusCode.name})`;
        }
        print(line);
        if (reference.nodeId.namespace !== 0 && depth < maxDepth) {
            await walk(session, reference.nodeId, depth + 1, seen);
        }
    }
}

async function main() {
    const certificateManager = new OPCUACertificateManager({
        rootFolder: path.join(os.tmpdir(), "opcua-peer-browse-pki"),
        automaticallyAcceptUnknownCertificate: true,
    });
    await certificateManager.initialize();
    const client = OPCUAClient.create({
        applicationName: "opcua-peer-browse",
        applicationUri: "urn:opcua-peer:browse",
        securityMode: MessageSecurityMode.None,
        securityPolicy: SecurityPolicy.None,
        clientCertificateManager: certificateManager,
        endpointMustExist: false,
        connectionStrategy: { maxRetry: 0 },
    });
    await client.connect(endpointUrl);
    try {
        const session = await client.createSession();
        print(`${endpointUrl} below ${start}:`);
        await walk(session, resolveNodeId(start), 0, new Set());
        await session.close();
    } finally {
        await client.disconnect();
    }
}

main().catch((error) => {
    console.error(`browse: ${error.message}`);
    process.exit(1);
});
