#!/usr/bin/env node
// A small Mevra API server for tests and for trying the gateway out: serves
// the version 2 endpoints from a fixture file of probes, groups, devices and
// sensors, plus a control interface under /_control/ for tests.
// Node's built-in modules only, so that it needs no install step.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');
const { finished } = require('stream');

const MAX_LOGGED_REQUESTS = 10000;

function parseArgs(argv) {
  const options = {
    fixture: path.join(__dirname, 'fixtures', 'default.json'),
    host: '127.0.0.1',
    port: 0,
    https: false,
    httpsPort: 0,
    apiKey: undefined,
    pageSize: undefined,
    linkStyle: 'absolute',
    cert: undefined,
    key: undefined,
    exitOnStdinClose: false,
    controlPort: undefined,
  };
  const valueOf = (i) => {
    if (i + 1 >= argv.length) throw new Error(`missing value for ${argv[i]}`);
    return argv[i + 1];
  };
  for (let i = 0; i < argv.length; i++) {
    switch (argv[i]) {
      case '--fixture': options.fixture = valueOf(i++); break;
      case '--host': options.host = valueOf(i++); break;
      case '--port': options.port = Number(valueOf(i++)); break;
      case '--https': options.https = true; break;
      case '--https-port': options.https = true; options.httpsPort = Number(valueOf(i++)); break;
      case '--api-key': options.apiKey = valueOf(i++); break;
      case '--page-size': options.pageSize = Number(valueOf(i++)); break;
      case '--link-style': options.linkStyle = valueOf(i++); break;
      case '--cert': options.cert = valueOf(i++); break;
      case '--key': options.key = valueOf(i++); break;
      case '--exit-on-stdin-close': options.exitOnStdinClose = true; break;
      case '--control-port': options.controlPort = Number(valueOf(i++)); break;
      case '--help':
        process.stdout.write(fs.readFileSync(path.join(__dirname, 'README.md'), 'utf8'));
        process.exit(0);
        break;
      default: throw new Error(`unknown option ${argv[i]}`);
    }
  }
  if (!['absolute', 'relative'].includes(options.linkStyle)) {
    throw new Error('--link-style must be absolute or relative');
  }
  return options;
}

// ---------------------------------------------------------------- the model

const KIND = { root: 'ROOT', probe: 'PROBE', group: 'GROUP', device: 'DEVICE', sensor: 'SENSOR' };
const PLURAL = { root: 'root', probe: 'probes', group: 'groups', device: 'devices', sensor: 'sensors' };

function loadModel(fixturePath, options) {
  const fixture = JSON.parse(fs.readFileSync(fixturePath, 'utf8'));
  const objects = new Map();
  const add = (kind, record) => {
    const id = String(record.id);
    if (objects.has(id)) throw new Error(`fixture: id ${id} given twice`);
    const parent = record.parent === null ? null : String(record.parent ?? '0');
    objects.set(id, { ...record, id, kind, parent });
  };
  add('root', { id: '0', name: fixture.root_name || 'Root', status: 'UP', parent: null, tags: [] });
  for (const kind of ['probe', 'group', 'device', 'sensor']) {
    for (const record of fixture[`${kind}s`] || []) add(kind, record);
  }
  for (const object of objects.values()) {
    if (object.parent !== null && !objects.has(object.parent)) {
      throw new Error(`fixture: parent ${object.parent} of ${object.id} is missing`);
    }
    object.tags = object.tags || [];
    object.status = object.status || 'UP';
  }
  return {
    objects,
    apiKey: options.apiKey !== undefined ? options.apiKey : (fixture.api_key || 'test-api-key'),
    version: fixture.version || {
      application_server_version: '25.1.0', mevra_release_channel: 'stable', mevra_version: '25.1.102',
    },
    pageSize: options.pageSize || fixture.page_size || 100,
  };
}

function hrefOf(object) { return `/api/v2/${PLURAL[object.kind]}/${object.id}`; }

// The ancestors of an object, outermost first.
function pathOf(model, object) {
  const ancestors = [];
  for (let id = object.parent; id !== null; id = model.objects.get(id).parent) {
    const ancestor = model.objects.get(id);
    ancestors.unshift({ id: ancestor.id, type: KIND[ancestor.kind], name: ancestor.name, href: hrefOf(ancestor) });
  }
  return ancestors;
}

function isBelow(model, object, ancestorIds) {
  for (let id = object.parent; id !== null; id = model.objects.get(id).parent) {
    if (ancestorIds.has(id)) return true;
  }
  return false;
}

function withPath(model, record, object, includePath) {
  if (includePath) record.path = pathOf(model, object);
  return record;
}

function objectEntry(model, object, includePath) {
  return withPath(model, { id: object.id, name: object.name, type: KIND[object.kind] }, object, includePath);
}

function sensorRecord(model, sensor, includePath) {
  const record = { id: sensor.id, name: sensor.name, status: sensor.status, message: sensor.message ?? null,
    kind_name: sensor.kind_name || 'Ping' };
  withPath(model, record, sensor, includePath);
  record.href = hrefOf(sensor);
  record.type = 'SENSOR';
  return record;
}

function deviceRecord(model, device, includePath) {
  const record = { id: device.id, name: device.name, status: device.status };
  withPath(model, record, device, includePath);
  record.href = hrefOf(device);
  record.type = 'DEVICE';
  return record;
}

function groupRecord(model, group, includePath) {
  const record = { id: group.id, kind: group.group_kind || 'GROUP', name: group.name, status: group.status };
  withPath(model, record, group, includePath);
  record.href = hrefOf(group);
  record.type_ = 'osk.group';
  return record;
}

function channelData(sensor) {
  return (sensor.channels || []).map((channel) => ({
    channel: { id: `${sensor.id}.${channel.number}`, name: channel.name },
    last_measurement: channel.no_measurement ? null
      : { value: channel.value ?? null, display_value: channel.display_value ?? channel.value ?? null },
  }));
}

// The filter texts the gateway sends; anything else is refused as the real
// server refuses what it cannot parse.
function parseFilter(text) {
  if (text === undefined || text === '') return () => true;
  const quoted = /^"([^"\\]*)"$/;
  const descendants = /^descendants id in \[(.*)\]$/.exec(text);
  if (descendants) {
    const ids = descendants[1].split(', ').map((part) => quoted.exec(part));
    if (ids.some((match) => match === null)) return null;
    const set = new Set(ids.map((match) => match[1]));
    return (object, model) => isBelow(model, object, set);
  }
  const tags = text.split(' or ').map((term) => /^basic\.tags contains "([^"\\]*)"$/.exec(term));
  if (tags.some((match) => match === null)) return null;
  const wanted = tags.map((match) => match[1]);
  return (object) => object.tags.some((tag) => wanted.includes(tag));
}

// ------------------------------------------------------------------ serving

function json(status, value) {
  return { status, headers: { 'content-type': 'application/json; charset=utf-8' }, body: JSON.stringify(value) };
}
const notFound = () => json(404, { code: 404, message: 'Not Found' });

// One page of the matching objects, each turned into its record.
function pageOf(context, list, toRecord) {
  const { model, url } = context;
  const page = Math.max(1, Number(url.searchParams.get('page') || '1'));
  const size = model.pageSize;
  const items = list.slice((page - 1) * size, page * size).map(toRecord);
  const response = json(200, items);
  const linkTo = (target) => {
    const params = new URLSearchParams(url.searchParams);
    params.set('page', String(target));
    const relative = `${url.pathname}?${params.toString()}`;
    return context.linkStyle === 'relative' ? relative : `${context.origin}${relative}`;
  };
  const links = [];
  if (page > 1) links.push(`<${linkTo(page - 1)}>; rel="prev"`);
  if (page * size < list.length) links.push(`<${linkTo(page + 1)}>; rel="next"`);
  if (links.length > 0) response.headers.link = links;
  context.page = page;
  return response;
}

function listObjects(context, kinds, toRecord) {
  const { model, url } = context;
  const filter = parseFilter(url.searchParams.get('filter') ?? undefined);
  if (filter === null) return json(400, { code: 400, message: 'Invalid filter' });
  const includePath = url.searchParams.get('include') === 'path';
  const matches = [...model.objects.values()]
    .filter((object) => kinds.includes(object.kind) && filter(object, model));
  return pageOf(context, matches, (object) => toRecord(model, object, includePath));
}

function single(context, kind, id, toRecord) {
  const object = context.model.objects.get(id);
  if (!object || object.kind !== kind) return notFound();
  return json(200, toRecord(context.model, object, context.url.searchParams.get('include') === 'path'));
}

function acknowledge(context, id) {
  const sensor = context.model.objects.get(id);
  if (!sensor || sensor.kind !== 'sensor') return notFound();
  let body;
  try {
    body = JSON.parse(context.body);
  } catch (error) {
    return json(400, { code: 400, message: 'Invalid JSON body' });
  }
  if (!Number.isInteger(body.duration) || body.duration < 0 || typeof body.message !== 'string') {
    return json(400, { code: 400, message: 'Expected duration and message' });
  }
  // Made by the handler: at once, or with the answer (`effect_at_answer`).
  context.effect = () => {
    context.state.acks.push({ sensor_id: id, duration: body.duration, message: body.message,
      content_type: context.req.headers['content-type'] || null, at_ms: Date.now() });
    if (sensor.status === 'DOWN') sensor.status = 'DOWN_ACKNOWLEDGED';
  };
  return { status: 204, headers: {}, body: '' };
}

function serveApi(context) {
  const { req, model } = context;
  const route = context.url.pathname.slice('/api/v2/'.length);
  if (route === 'health' && req.method === 'GET') return json(200, { status: 'ok' });
  if (req.headers.authorization !== `Bearer ${model.apiKey}`) {
    return json(401, { code: 401, message: 'Unauthorized' });
  }
  let match;
  if (req.method === 'GET') {
    if (route === 'version') return json(200, model.version);
    if (route === 'experimental/objects') {
      return listObjects(context, ['probe', 'group', 'device', 'sensor'], objectEntry);
    }
    if (route === 'experimental/sensors') return listObjects(context, ['sensor'], sensorRecord);
    if ((match = /^sensors\/([^/]+)$/.exec(route))) return single(context, 'sensor', match[1], sensorRecord);
    if ((match = /^sensors\/([^/]+)\/data$/.exec(route))) {
      const sensor = model.objects.get(match[1]);
      return sensor && sensor.kind === 'sensor' ? json(200, channelData(sensor)) : notFound();
    }
    if ((match = /^devices\/([^/]+)$/.exec(route))) return single(context, 'device', match[1], deviceRecord);
    if ((match = /^groups\/([^/]+)$/.exec(route))) return single(context, 'group', match[1], groupRecord);
  }
  if (req.method === 'POST' && (match = /^sensors\/([^/]+)\/acknowledge$/.exec(route))) {
    return acknowledge(context, match[1]);
  }
  return notFound();
}

function ruleMatches(rule, context) {
  const pathname = context.url.pathname;
  return (rule.method === undefined || rule.method === context.req.method) &&
    (rule.path === undefined || rule.path === pathname) &&
    (rule.path_prefix === undefined || pathname.startsWith(rule.path_prefix)) &&
    (rule.page === undefined || rule.page === context.page) &&
    (rule.busy_over === undefined || context.state.open > rule.busy_over);
}

// A refusal takes nothing: an acknowledgement answered with an error or a
// dropped connection is not recorded.
function refuses(rule) {
  return rule.reset === true || (rule.status !== undefined && (rule.status < 200 || rule.status > 299));
}

// Applies the first matching control rule to a response: status, body, Link
// values (with {self} and {origin} replaced), a delay and whether to hold it.
function applyRules(context, response) {
  const rule = context.state.rules.find((candidate) => ruleMatches(candidate, context));
  if (!rule) return { response, delay: 0, hold: false };
  if (rule.times !== undefined && --rule.times <= 0) {
    context.state.rules.splice(context.state.rules.indexOf(rule), 1);
  }
  const changed = { ...response, headers: { ...response.headers } };
  if (rule.status !== undefined) {
    changed.status = rule.status;
    if (rule.body === undefined && rule.status >= 300) changed.body = JSON.stringify({ code: rule.status, message: 'forced' });
  }
  if (rule.body !== undefined) changed.body = rule.body;
  if (rule.content_type !== undefined) changed.headers['content-type'] = rule.content_type;
  if (rule.link !== undefined) {
    const self = `${context.origin}${context.req.url}`;
    changed.headers.link = rule.link.map((value) => value.replaceAll('{self}', self).replaceAll('{origin}', context.origin));
  }
  return { response: changed, delay: rule.delay_ms || 0, hold: rule.hold === true, cut: rule.cut === true,
    reset: rule.reset === true, refused: refuses(rule), effectAtAnswer: rule.effect_at_answer === true };
}

// Answers every held request, in the order they came, each after its delay.
function releaseHeld(state) {
  const held = state.held.splice(0);
  for (const entry of held) entry.answer();
  return held.length;
}

function serveControl(context) {
  const { req, state } = context;
  const route = context.url.pathname.slice('/_control/'.length);
  const body = () => JSON.parse(context.body || '{}');
  const key = `${req.method} ${route}`;
  switch (key) {
    case 'POST rules': state.rules.push(body()); return json(200, { rules: state.rules.length });
    case 'POST rules/clear': state.rules = []; return json(200, {});
    case 'GET requests': return json(200, state.requests);
    case 'POST requests/clear': state.requests = []; return json(200, {});
    case 'GET acks': return json(200, state.acks);
    case 'POST acks/clear': state.acks = []; return json(200, {});
    case 'POST status': {
      const { id, status } = body();
      const object = state.model.objects.get(String(id));
      if (!object) return notFound();
      object.status = status;
      return json(200, {});
    }
    case 'POST object': {
      // Replaces the given fields of a record (status, message, tags, channels,
      // name, ...); the id and the place in the tree stay.
      const { id, ...fields } = body();
      const object = state.model.objects.get(String(id));
      if (!object) return notFound();
      delete fields.parent;
      delete fields.kind;
      Object.assign(object, fields);
      return json(200, {});
    }
    case 'GET held': return json(200, { held: state.held.length });
    case 'GET stats': return json(200, { acks: state.acks.length, open: state.open, most_open: state.mostOpen });
    case 'POST stats/clear': state.mostOpen = state.open; return json(200, {});
    case 'POST release': return json(200, { released: releaseHeld(state) });
    case 'POST page-size': state.model.pageSize = Math.max(1, Number(body().page_size)); return json(200, {});
    case 'POST reset': state.reset(); return json(200, {});
    // The API's ports stop taking connections and drop those they have, as a
    // server that went down. Asked on the control port, they are down before
    // the answer, so that the asker's next request meets a server that is
    // down; asked on an API port, the answer has to come first.
    case 'POST down':
      if (context.controlOnly) state.down(); else context.after = () => state.down();
      return json(200, {});
    case 'POST up': return state.up().then(() => json(200, {}));
    default: return notFound();
  }
}

// Numbers the connections in the order they came, so that a test can tell
// whether requests shared one.
let connectionCount = 0;
const connectionNumbers = new WeakMap();
function connectionOf(socket) {
  if (!connectionNumbers.has(socket)) connectionNumbers.set(socket, ++connectionCount);
  return connectionNumbers.get(socket);
}

function logRequest(context) {
  const { req, state } = context;
  state.requests.push({
    method: req.method,
    scheme: context.scheme,
    connection: connectionOf(req.socket),
    url: req.url,
    path: context.url.pathname,
    query: context.url.search.startsWith('?') ? context.url.search.slice(1) : context.url.search,
    headers: {
      authorization: req.headers.authorization ?? null,
      'user-agent': req.headers['user-agent'] ?? null,
      'x-client-type': req.headers['x-client-type'] ?? null,
      'content-type': req.headers['content-type'] ?? null,
    },
    body: context.body,
  });
  if (state.requests.length > MAX_LOGGED_REQUESTS) state.requests.shift();
}

// Counts an API request as open from its arrival until its answer is written
// or its client has gone, and keeps the most open at once.
function countOpen(state, res) {
  state.open += 1;
  state.mostOpen = Math.max(state.mostOpen, state.open);
  let counted = true;
  const close = () => {
    if (counted) {
      counted = false;
      state.open -= 1;
    }
  };
  res.once('finish', close);
  res.once('close', close);
}

// `controlOnly`: the handler of the control port, which serves /_control/
// alone and stays up while the API is down.
function handler(state, scheme, controlOnly = false) {
  return (req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const origin = `${scheme}://${req.headers.host || `${state.host}:${req.socket.localPort}`}`;
      const context = { req, state, model: state.model, scheme, origin, linkStyle: state.linkStyle,
        url: new URL(req.url, origin), body: Buffer.concat(chunks).toString('utf8'), page: undefined,
        controlOnly };
      const failed = (error) => ({ response: json(500, { code: 500, message: String(error.message || error) }), delay: 0 });
      if (context.url.pathname.startsWith('/_control/')) {
        let answer;
        try {
          answer = Promise.resolve(serveControl(context));
        } catch (error) {
          answer = Promise.reject(error);
        }
        answer.then((response) => respond(res, { response, delay: 0, after: context.after }),
          (error) => respond(res, failed(error)));
        return;
      }
      let outcome;
      try {
        if (controlOnly) {
          outcome = { response: notFound(), delay: 0 };
        } else {
          logRequest(context);
          countOpen(state, res);
          const response = context.url.pathname.startsWith('/api/v2/') ? serveApi(context) : notFound();
          outcome = applyRules(context, response);
          if (context.effect && !outcome.refused) {
            if (outcome.effectAtAnswer) outcome.before = context.effect;
            else context.effect();
          }
        }
      } catch (error) {
        outcome = failed(error);
      }
      respond(res, outcome);
    });
  };

  // Writes the outcome's answer: at once, after its delay, or held.
  function respond(res, outcome) {
    // Calls `done` once the answer is written or the client has gone.
    const send = (done = () => {}) => {
      if (outcome.before) outcome.before();
      if (res.destroyed) {
        done();
        return;
      }
      finished(res, () => done());
      if (outcome.reset) {
        // No answer at all: the connection is dropped, as a server that
        // sheds load resets what it cannot take.
        res.socket.destroy();
        return;
      }
      if (outcome.cut) {
        // The whole length announced, half the body sent, then the
        // connection closed: an answer cut in the middle.
        const body = Buffer.from(outcome.response.body);
        res.writeHead(outcome.response.status,
          { ...outcome.response.headers, 'content-length': String(body.length) });
        res.write(body.subarray(0, Math.floor(body.length / 2)), () => res.destroy());
        return;
      }
      if (outcome.after) finished(res, outcome.after);
      res.writeHead(outcome.response.status, outcome.response.headers);
      res.end(outcome.response.body);
    };
    const answer = () => {
      if (outcome.delay > 0) setTimeout(send, outcome.delay); else send();
    };
    if (!outcome.hold) {
      answer();
      return;
    }
    // A held request whose client gives up no longer counts as held.
    const entry = { answer, send };
    state.held.push(entry);
    res.once('close', () => {
      const index = state.held.indexOf(entry);
      if (index >= 0) state.held.splice(index, 1);
    });
  }
}

function selfSignedCertificate(host) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mevra-api-double-'));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '2', '-subj', `/CN=${host}`, '-addext', `subjectAltName=IP:${host},DNS:localhost`],
  { stdio: ['ignore', 'ignore', 'pipe'] });
  return { cert, key, dir };
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    // Only this listen's failure rejects: up() listens again and again.
    server.once('error', reject);
    server.listen(port, host, () => {
      server.removeListener('error', reject);
      resolve(server.address().port);
    });
  });
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const state = {
    host: options.host,
    linkStyle: options.linkStyle,
    rules: [],
    requests: [],
    acks: [],
    held: [],  // requests whose answers wait for POST /_control/release
    open: 0,  // API requests received and not yet answered
    mostOpen: 0,  // the most of them at once since the start or the last stats/clear
    model: loadModel(options.fixture, options),
    api: [],  // the API's servers with their ports, for down and up
    down() {
      for (const { server } of this.api) {
        if (server.listening) server.close();
        server.closeAllConnections();
      }
    },
    up() {
      return Promise.all(this.api.filter(({ server }) => !server.listening)
        .map(({ server, port }) => listen(server, port, options.host)));
    },
    reset() {
      releaseHeld(this);
      this.model = loadModel(options.fixture, options);
      this.rules = [];
      this.requests = [];
      this.acks = [];
      this.mostOpen = this.open;
    },
  };
  const servers = [];
  const ports = {};
  let tempDir;
  const httpServer = http.createServer(handler(state, 'http'));
  servers.push(httpServer);
  ports.http = await listen(httpServer, options.port, options.host);
  state.api.push({ server: httpServer, port: ports.http });
  if (options.https) {
    let tls = { cert: options.cert, key: options.key };
    if (!tls.cert || !tls.key) {
      tls = selfSignedCertificate(options.host);
      tempDir = tls.dir;
    }
    const httpsServer = https.createServer(
      { cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, handler(state, 'https'));
    servers.push(httpsServer);
    ports.https = await listen(httpsServer, options.httpsPort, options.host);
    state.api.push({ server: httpsServer, port: ports.https });
    ports.cert = tls.cert;
  }
  if (options.controlPort !== undefined) {
    const controlServer = http.createServer(handler(state, 'http', true));
    servers.push(controlServer);
    ports.control = await listen(controlServer, options.controlPort, options.host);
  }
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    // Held requests get their answers, without their delays, before the
    // connections close, so that no client is left waiting on them.
    const answered = state.held.splice(0).map((entry) => new Promise((resolve) => entry.send(resolve)));
    Promise.all(answered).then(() => {
      for (const server of servers) server.closeAllConnections?.();
      if (tempDir) fs.rmSync(tempDir, { recursive: true, force: true });
      process.exit(0);
    });
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (options.exitOnStdinClose) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }
  process.stdout.write(`${JSON.stringify(ports)}\n`);
}

main().catch((error) => {
  process.stderr.write(`mevra-api-double: ${error.message}\n`);
  process.exit(2);
});
