// A stand-in for two cloud services on 127.0.0.1, for the tests of their clients: the push
// relay (host enrolment, token registration, wakes, clears, Live Activity pushes) and the
// runner pool's control plane (enrolment by challenge and proof, provisioning, status,
// settings, pairing codes). It records every request and answers from what the test scripted,
// else as the service would. Node's standard library only.
//
//   node cloud_standin.mjs
//
// Prints {"port":N} as its first stdout line. Ends on SIGTERM or when stdin closes, so a parent
// that dies leaves no server behind.
//
// The test drives it through stdin, one JSON command per line, each answered by one JSON line on
// stdout ({"ok":true,...} or {"ok":false,"error":...}):
//   {"cmd":"respond","path","status","body","bodyBase64","count","raw","delayMs"}
//       the next `count` requests to `path` (without its query) get this answer instead: `body`
//       as is (a text) or the bytes of `bodyBase64`, `raw` true for a closed connection and no HTTP at all, `delayMs` to hold
//       the answer back that long
//   {"cmd":"requests","path"}  -> {"requests":[{method,path,query,authorization,contentType,body}]}
//       (`authorization` and `contentType` only when the request had them)
//   {"cmd":"revokeAll"}        every bearer issued so far is refused (401) from now on
//   {"cmd":"issued"}           -> {"hosts":[bearer...],"pools":[bearer...]} still accepted
//   {"cmd":"pool","instances"} -> {"instances":[...]}
//       with `instances` (a list), the pool becomes the test's own: the status lists exactly
//       those (missing fields take defaults), each provision adds a "booting" instance to it,
//       and pairing answers an instance only once it has a code (503 until then); without,
//       only the instances listed now
//   {"cmd":"instance","instanceId","fields"}
//       adds or changes one instance of the test's pool (making the pool the test's own):
//       `fields` replace its own, and its "pairingCode" is the text its pairing answers
//
// The push relay: POST /v1/host/enroll (no body) issues {"hostId","hostSecret"} (a secret with
// full stops in it); POST /v1/push/... with an issued bearer answers 200 {}, else 401.
//
// The runner pool: POST /v1/runner/enroll/challenge {"staticKey"} answers {"challengeId",
// "ephemeralPublicKey"}; POST /v1/runner/enroll {"challengeId","proof"} checks the proof as the
// service would (HMAC-SHA256 keyed by the X25519 secret of the ephemeral key and the device's
// static key, over the runner context label and the static-key text) and issues {"poolId" (hex
// SHA-256 of the static key), "poolSecret"}. The /v1/pool/... calls need an issued bearer:
// provision gives {"decision":"provisioned","instanceId":"i-N"}, status a pool of one ready
// runner, pairing (GET ?instance=ID) the text " CODE-<ID>\n", the others {}, unless the test
// made the pool its own ("pool", "instance").
import { createHash, createHmac, createPublicKey, diffieHellman, generateKeyPairSync, randomBytes, timingSafeEqual } from 'node:crypto';
import http from 'node:http';
import readline from 'node:readline';

const runnerContext = 'morvane-runner-enroll-v1:';

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const fromB64url = (text) => {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*={0,2}$/.test(text)) return null;
  return Buffer.from(text.replace(/=+$/, ''), 'base64url');
};

const requests = [];
const canned = new Map(); // path -> [{status, body, raw, delayMs, count}]
const hostBearers = new Set();
const poolBearers = new Set();
const challenges = new Map(); // challengeId -> {staticKeyText, staticKey, ephemeral}
let enrolledHosts = 0;
let provisioned = 0;

const fixedInstance = { instanceId: 'i-1', state: 'ready', sessions: 2, activeSessions: 1, epoch: 7, lastSeenAt: 1766200000.5, stale: false, roomId: 'room-1' };
// The test's own pool once it scripted one: its instances in order, and their pairing codes.
let scriptedPool = null;
const pairingCodes = new Map();
const newInstance = (instanceId) => ({ instanceId, state: 'booting', sessions: 0, activeSessions: 0, epoch: 7, lastSeenAt: 1766200000.5, stale: false, roomId: null });

const readBody = (request) =>
  new Promise((resolve) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });

const send = (response, status, body, type = 'application/json') => {
  response.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
  response.end(body);
};
const json = (response, status, value) => send(response, status, JSON.stringify(value));

const bearerOf = (request) => {
  const value = request.headers.authorization ?? '';
  return value.startsWith('Bearer ') ? value.slice(7) : null;
};
const parseObject = (body) => {
  try {
    const value = JSON.parse(body);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
};

const pushRoute = (request, response) => {
  if (!hostBearers.has(bearerOf(request) ?? '')) return json(response, 401, { error: 'unknown host' });
  json(response, 200, {});
};

const poolRoute = (handler) => (request, response, body, url) => {
  if (!poolBearers.has(bearerOf(request) ?? '')) return json(response, 401, { error: 'unknown pool' });
  handler(request, response, body, url);
};

const routes = {
  '/v1/host/enroll': (request, response) => {
    enrolledHosts += 1;
    const hostId = `host-${enrolledHosts}`;
    const hostSecret = `s.${b64url(randomBytes(9))}.${enrolledHosts}`;
    hostBearers.add(`${hostId}.${hostSecret}`);
    json(response, 200, { hostId, hostSecret });
  },
  '/v1/push/register': pushRoute,
  '/v1/push/notify': pushRoute,
  '/v1/push/liveActivityAdopt': pushRoute,
  '/v1/push/reconnect': pushRoute,
  '/v1/push/clear': pushRoute,
  '/v1/push/liveActivity': pushRoute,

  '/v1/runner/enroll/challenge': (request, response, body) => {
    const object = parseObject(body);
    const staticKey = fromB64url(object?.staticKey);
    if (!staticKey || staticKey.length !== 32) return send(response, 400, 'staticKey must be 32 bytes', 'text/plain');
    const ephemeral = generateKeyPairSync('x25519');
    const challengeId = `ch_${b64url(randomBytes(12))}`;
    challenges.set(challengeId, { staticKeyText: object.staticKey, staticKey, ephemeral });
    json(response, 200, { challengeId, ephemeralPublicKey: ephemeral.publicKey.export({ format: 'jwk' }).x });
  },
  '/v1/runner/enroll': (request, response, body) => {
    const object = parseObject(body);
    const challenge = challenges.get(object?.challengeId ?? '');
    if (!challenge) return send(response, 400, 'unknown challenge', 'text/plain');
    challenges.delete(object.challengeId);
    const proof = fromB64url(object.proof);
    const staticPublic = createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: b64url(challenge.staticKey) }, format: 'jwk' });
    const shared = diffieHellman({ privateKey: challenge.ephemeral.privateKey, publicKey: staticPublic });
    const expected = createHmac('sha256', shared).update(runnerContext + challenge.staticKeyText, 'utf8').digest();
    if (!proof || proof.length !== expected.length || !timingSafeEqual(proof, expected))
      return send(response, 401, 'proof does not verify', 'text/plain');
    const poolId = createHash('sha256').update(challenge.staticKey).digest('hex');
    const poolSecret = `p.${b64url(randomBytes(12))}`;
    poolBearers.add(`${poolId}.${poolSecret}`);
    json(response, 200, { poolId, poolSecret });
  },
  '/v1/pool/provision': poolRoute((request, response) => {
    provisioned += 1;
    const instanceId = `i-${provisioned}`;
    if (scriptedPool) scriptedPool.push(newInstance(instanceId));
    json(response, 200, { decision: 'provisioned', instanceId });
  }),
  '/v1/pool/wake': poolRoute((request, response) => json(response, 200, {})),
  '/v1/pool/stop': poolRoute((request, response) => json(response, 200, {})),
  '/v1/pool/prune': poolRoute((request, response) => json(response, 200, {})),
  '/v1/pool/settings': poolRoute((request, response) => json(response, 200, {})),
  '/v1/pool/status': poolRoute((request, response) =>
    json(response, 200, {
      poolId: bearerOf(request).split('.')[0],
      settings: { maxRunners: 4, idleTimeoutSeconds: 900, intelligenceMode: 'mesh' },
      epoch: 7,
      instances: scriptedPool ?? [fixedInstance],
    }),
  ),
  '/v1/pool/pairing': poolRoute((request, response, body, url) => {
    const instance = url.searchParams.get('instance') ?? '';
    if (!scriptedPool) return send(response, 200, ` CODE-${instance}\n`, 'text/plain');
    const code = pairingCodes.get(instance);
    if (code === undefined) return send(response, 503, 'runner not up yet', 'text/plain');
    send(response, 200, code, 'text/plain');
  }),
};

const handleRequest = async (request, response) => {
  const body = await readBody(request);
  const url = new URL(request.url, 'http://standin');
  const record = { method: request.method, path: url.pathname, query: url.search, body };
  if (request.headers.authorization !== undefined) record.authorization = request.headers.authorization;
  if (request.headers['content-type'] !== undefined) record.contentType = request.headers['content-type'];
  requests.push(record);

  const queue = canned.get(url.pathname);
  if (queue && queue.length) {
    const answer = queue[0];
    answer.count -= 1;
    if (answer.count <= 0) queue.shift();
    if (answer.delayMs) await new Promise((resolve) => setTimeout(resolve, answer.delayMs));
    if (answer.raw) return request.socket.destroy();
    if (answer.body === undefined && answer.status === undefined) {
      // A delay alone: the ordinary answer, later.
    } else {
      return send(response, answer.status ?? 200, answer.body ?? '');
    }
  }
  const route = routes[url.pathname];
  if (!route) return json(response, 404, { error: 'no such path' });
  route(request, response, body, url);
};

const commands = {
  respond: (c) => {
    if (!canned.has(c.path)) canned.set(c.path, []);
    const body = c.bodyBase64 !== undefined ? Buffer.from(c.bodyBase64, 'base64') : c.body;
    canned.get(c.path).push({ status: c.status, body, raw: c.raw, delayMs: c.delayMs, count: c.count ?? 1 });
    return {};
  },
  requests: (c) => ({ requests: requests.filter((r) => !c.path || r.path === c.path) }),
  revokeAll: () => {
    hostBearers.clear();
    poolBearers.clear();
    return {};
  },
  issued: () => ({ hosts: [...hostBearers], pools: [...poolBearers] }),
  pool: (c) => {
    if (Array.isArray(c.instances)) {
      scriptedPool = c.instances.map((instance) => ({ ...newInstance(instance.instanceId), ...instance }));
      pairingCodes.clear();
    }
    return { instances: scriptedPool ?? [fixedInstance] };
  },
  instance: (c) => {
    if (typeof c.instanceId !== 'string') throw new Error('instance needs an instanceId');
    if (!scriptedPool) scriptedPool = [];
    const { pairingCode, ...fields } = c.fields ?? {};
    let entry = scriptedPool.find((instance) => instance.instanceId === c.instanceId);
    if (!entry) {
      entry = newInstance(c.instanceId);
      scriptedPool.push(entry);
    }
    Object.assign(entry, fields, { instanceId: c.instanceId });
    if (pairingCode !== undefined) pairingCodes.set(c.instanceId, String(pairingCode));
    return {};
  },
};

const reply = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    return reply({ ok: false, error: 'not JSON' });
  }
  const handler = commands[command?.cmd];
  if (!handler) return reply({ ok: false, error: `unknown command ${command?.cmd}` });
  try {
    reply({ ok: true, ...handler(command) });
  } catch (error) {
    reply({ ok: false, error: String(error) });
  }
});

const server = http.createServer((request, response) => {
  handleRequest(request, response).catch((error) => {
    if (!response.headersSent) send(response, 500, String(error), 'text/plain');
  });
});
server.listen(0, '127.0.0.1', () => reply({ port: server.address().port }));

process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
