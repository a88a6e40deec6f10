// An OTLP/HTTP trace receiver for the logging tests. It decodes every request
// body with protobufjs against trace.proto and writes one JSON line per
// request to standard output: {"method", "path", "content_type", "request"}
// or {"error"} when the body does not decode. The first line is {"port": N}.
//
//   node collector.js [--port N] [--status CODE] [--exit-on-stdin-close]
'use strict';

const http = require('http');
const path = require('path');
const protobuf = require('protobufjs');

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}

const port = Number(option('--port', '0'));
const status = Number(option('--status', '200'));
const root = new protobuf.Root().loadSync(path.join(__dirname, 'trace.proto'), { keepCase: true });
const Request = root.lookupType('opentelemetry.proto.ExportTraceServiceRequest');

function toHex(key, value) {
  if (value && value.type === 'Buffer' && Array.isArray(value.data)) {
    return Buffer.from(value.data).toString('hex');
  }
  return value;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const line = { method: req.method, path: req.url, content_type: req.headers['content-type'] || '' };
    try {
      const message = Request.decode(body);
      line.request = Request.toObject(message, { longs: String, enums: String, defaults: false });
    } catch (error) {
      line.error = String(error && error.message ? error.message : error);
    }
    process.stdout.write(JSON.stringify(line, toHex) + '\n');
    res.writeHead(status, { 'Content-Type': 'application/x-protobuf' });
    res.end();
  });
});

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});

if (process.argv.includes('--exit-on-stdin-close')) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('close', () => process.exit(0));
  process.stdin.resume();
}
