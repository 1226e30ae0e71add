// A stand-in for the relay service on 127.0.0.1, for the transport tests and benchmarks: the
// relay itself (connection tokens, the room WebSocket with its routing envelope, presence,
// ping/pong) and its control plane (enrolment by challenge and proof, membership tokens, the
// room log). On the ws package pinned in MorvaneCore/tests/node.
//
//   node relay_standin.mjs
//
// Prints {"port":N} as its first stdout line. With MORVANE_TEST_TLS_CERT and MORVANE_TEST_TLS_KEY
// (PEM files) it speaks https and wss with that certificate. Ends on SIGTERM or when stdin
// closes, so a parent that dies leaves no server behind.
//
// The test drives it through stdin, one JSON command per line, each answered by one JSON line on
// stdout ({"ok":true,...} or {"ok":false,"error":...}):
//   {"cmd":"membership","roomId","deviceId","role","behaviour":{...}}  -> {"token"}
//       behaviour: "pong": "auto" (default) | "never" | "once" (only the first ping);
//                  "greet": a text sent as soon as the socket is open;
//                  "chatterMs": a text sent every so many milliseconds;
//                  "presence": false to send this socket no presence notices;
//                  "echo": true to have the relay play the room's host and echo every frame;
//                  "stall": true to stop reading from the socket once it is open.
//   {"cmd":"revokeMembership","token"}                   later mints answer 403
//   {"cmd":"respond","path","status","body","count","raw"} the next `count` requests to `path`
//       get this answer instead (`raw`: these bytes and a closed connection, no HTTP at all)
//   {"cmd":"requests","path"}                            -> {"requests":[{method,path,authorization,contentType,body}]}
//   {"cmd":"send","roomId","deviceId","text"|"base64"}   a message to that device's sockets as is
//   {"cmd":"closeSocket","roomId","deviceId","code"}     the relay closes those sockets
//   {"cmd":"sockets","roomId"}                           -> {"sockets":[{deviceId,role}]}
//   {"cmd":"closes"}                                     -> {"closes":[{roomId,deviceId,code}]}
//   {"cmd":"pings","roomId","deviceId"}                  -> {"pings":N} pings received from it
//   {"cmd":"buffered","roomId","deviceId"}               -> {"bytes":N} sent to it but not yet taken
//   {"cmd":"revokeHost","hostId"}                        its bearer is refused (401) from now on
//   {"cmd":"hosts"}                                      -> {"hosts":[{hostId,roomId}]}
//
// The relay: POST /v1/relay/connect with "Authorization: Bearer <membership>" gives
// {"token","exp"}; GET /relay?t=<token> opens the socket once. A host's socket carries the
// routing envelope (0x01, the first 8 bytes of SHA-256 of the device ID, the bytes); a client's
// carries bare bytes. Every change of a room sends {"t":"presence","peers":[...]} to its sockets.
// GET /echo is a plain WebSocket echo, the benchmarks' baseline through the same server.
//
// The control plane checks the proof as the service would: HMAC-SHA256 keyed by the X25519
// secret of its ephemeral key and the device's static key, over the context label and the
// static-key text.
import { createHash, createHmac, createPublicKey, diffieHellman, generateKeyPairSync, randomBytes, timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { createRequire } from 'node:module';
import readline from 'node:readline';

const require = createRequire(new URL('../../node/package.json', import.meta.url));
const { WebSocketServer } = require('ws');

const relayContext = 'morvane-relay-enroll-v1:';
const tokenLifetimeSeconds = 60;

const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const fromB64url = (text) => {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*={0,2}$/.test(text)) return null;
  return Buffer.from(text.replace(/=+$/, ''), 'base64url');
};
const tagOf = (deviceId) => createHash('sha256').update(deviceId, 'utf8').digest().subarray(0, 8);
const nowSeconds = () => Date.now() / 1000;

// --- state -----------------------------------------------------------------------------------

const memberships = new Map(); // membership token -> {roomId, deviceId, role, behaviour, revoked}
const connectionTokens = new Map(); // connection token -> {membership, exp}
const rooms = new Map(); // roomId -> Set of sockets
const canned = new Map(); // path -> [{status, body, raw, count}]
const requests = [];
const closes = [];
const challenges = new Map(); // challengeId -> {staticKeyText, staticKey, ephemeral}
const hosts = new Map(); // bearer -> {hostId, roomId, revoked}
const roomLogs = new Map(); // roomId -> [lines]

const logRoom = (roomId, line) => {
  if (!roomLogs.has(roomId)) roomLogs.set(roomId, []);
  roomLogs.get(roomId).push(`${new Date().toISOString()} ${line}`);
};

const newMembership = (roomId, deviceId, role, behaviour = {}) => {
  const token = `m_${b64url(randomBytes(18))}`;
  memberships.set(token, { roomId, deviceId, role, behaviour, revoked: false });
  return token;
};

// --- HTTP ------------------------------------------------------------------------------------

const readBody = (request) =>
  new Promise((resolve) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
  });

const json = (response, status, value) => {
  const body = JSON.stringify(value);
  response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  response.end(body);
};
const text = (response, status, body) => {
  response.writeHead(status, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) });
  response.end(body);
};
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

const routes = {
  '/v1/relay/connect': (request, response) => {
    const membership = memberships.get(bearerOf(request) ?? '');
    if (!membership) return json(response, 401, { error: 'unknown membership' });
    if (membership.revoked) return json(response, 403, { error: 'membership revoked' });
    // Standard base64, so the token holds "+", "/" and "=" and the client must encode its query.
    const token = `c_${randomBytes(24).toString('base64')}+/=`;
    const exp = nowSeconds() + tokenLifetimeSeconds;
    connectionTokens.set(token, { membership, exp });
    json(response, 200, { token, exp });
  },

  '/v1/relay/enroll/challenge': (request, response, body) => {
    const object = parseObject(body);
    const staticKey = fromB64url(object?.staticKey);
    if (!staticKey || staticKey.length !== 32) return text(response, 400, 'staticKey must be 32 bytes in base64url');
    const ephemeral = generateKeyPairSync('x25519');
    const challengeId = `ch_${b64url(randomBytes(12))}`;
    challenges.set(challengeId, { staticKeyText: object.staticKey, staticKey, ephemeral });
    const raw = ephemeral.publicKey.export({ format: 'jwk' }).x;
    json(response, 200, { challengeId, ephemeralPublicKey: raw });
  },

  '/v1/relay/enroll': (request, response, body) => {
    const object = parseObject(body);
    const challenge = challenges.get(object?.challengeId ?? '');
    if (!challenge) return text(response, 400, 'unknown challenge');
    challenges.delete(object.challengeId);
    const proof = fromB64url(object.proof);
    const staticPublic = createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: b64url(challenge.staticKey) }, format: 'jwk' });
    const shared = diffieHellman({ privateKey: challenge.ephemeral.privateKey, publicKey: staticPublic });
    const expected = createHmac('sha256', shared).update(relayContext + challenge.staticKeyText, 'utf8').digest();
    if (!proof || proof.length !== expected.length || !timingSafeEqual(proof, expected))
      return text(response, 401, 'proof does not verify');
    const roomId = createHash('sha256').update(challenge.staticKey).digest('hex');
    const hostId = `h_${randomBytes(6).toString('hex')}`;
    // A full stop inside the secret: the client splits its stored bearer at the first one only.
    const hostSecret = `${b64url(randomBytes(16))}.${b64url(randomBytes(4))}`;
    hosts.set(`${hostId}.${hostSecret}`, { hostId, roomId, revoked: false });
    logRoom(roomId, `enrolled ${hostId}`);
    json(response, 200, { hostId, hostSecret, roomId });
  },

  '/v1/relay/token': (request, response, body) => {
    const host = hosts.get(bearerOf(request) ?? '');
    if (!host || host.revoked) return text(response, 401, 'unknown host credential');
    const object = parseObject(body);
    if (typeof object?.deviceId !== 'string' || typeof object?.role !== 'string')
      return text(response, 400, 'deviceId and role are required');
    const token = newMembership(host.roomId, object.deviceId, object.role);
    logRoom(host.roomId, `membership ${object.role} ${object.deviceId}`);
    json(response, 200, { token, exp: nowSeconds() + 30 * 24 * 3600 });
  },

  '/v1/relay/roomlog': (request, response) => {
    const host = hosts.get(bearerOf(request) ?? '');
    if (!host || host.revoked) return text(response, 401, 'unknown host credential');
    text(response, 200, (roomLogs.get(host.roomId) ?? []).join('\n') + '\n');
  },
};

const handleRequest = async (request, response) => {
  const body = await readBody(request);
  const path = new URL(request.url, 'http://standin').pathname;
  requests.push({
    method: request.method,
    path,
    authorization: request.headers.authorization ?? null,
    contentType: request.headers['content-type'] ?? null,
    body,
  });
  const queue = canned.get(path);
  if (queue?.length) {
    const answer = queue[0];
    if (--answer.count <= 0) queue.shift();
    if (answer.raw !== undefined) {
      request.socket.end(answer.raw);
      return;
    }
    response.writeHead(answer.status, { 'Content-Type': 'application/json', ...(answer.headers ?? {}) });
    response.end(answer.body ?? '');
    return;
  }
  const route = routes[path];
  if (!route || request.method !== 'POST') return text(response, 404, 'not found');
  route(request, response, body);
};

// --- the relay's sockets ---------------------------------------------------------------------

const pongingServer = new WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
const silentServer = new WebSocketServer({ noServer: true, maxPayload: 64 << 20, autoPong: false });
const echoServer = new WebSocketServer({ noServer: true, maxPayload: 64 << 20 });

echoServer.on('connection', (socket) => {
  socket.on('message', (data, isBinary) => socket.send(data, { binary: isBinary }));
});

const membersOf = (roomId) => rooms.get(roomId) ?? new Set();

const sendPresence = (roomId) => {
  const sockets = membersOf(roomId);
  const peers = [...sockets].map((s) => ({ deviceId: s.member.deviceId, role: s.member.role }));
  if ([...sockets].some((s) => s.member.behaviour.echo)) peers.push({ deviceId: 'echo-host', role: 'host' });
  const notice = JSON.stringify({ t: 'presence', peers });
  for (const socket of sockets) if (socket.member.behaviour.presence !== false) socket.send(notice);
};

const route = (from, data) => {
  const { roomId, deviceId, role, behaviour } = from.member;
  if (behaviour.echo) {
    from.send(data, { binary: true });
    return;
  }
  if (role === 'host') {
    if (data.length < 9 || data[0] !== 0x01) return;
    const tag = data.subarray(1, 9);
    for (const socket of membersOf(roomId))
      if (socket.member.role !== 'host' && tagOf(socket.member.deviceId).equals(tag)) socket.send(data.subarray(9), { binary: true });
    return;
  }
  const wrapped = Buffer.concat([Buffer.from([0x01]), tagOf(deviceId), data]);
  for (const socket of membersOf(roomId)) if (socket.member.role === 'host') socket.send(wrapped, { binary: true });
};

const onRelayConnection = (socket, member) => {
  socket.member = member;
  socket.pings = 0;
  const { roomId, behaviour } = member;
  if (!rooms.has(roomId)) rooms.set(roomId, new Set());
  rooms.get(roomId).add(socket);
  logRoom(roomId, `joined ${member.role} ${member.deviceId}`);
  socket.on('ping', (data) => {
    socket.pings += 1;
    if (behaviour.pong === 'once' && socket.pings === 1) socket.pong(data);
  });
  socket.on('message', (data, isBinary) => {
    if (isBinary) route(socket, data);
  });
  socket.on('close', (code) => {
    closes.push({ roomId, deviceId: member.deviceId, code });
    rooms.get(roomId)?.delete(socket);
    logRoom(roomId, `left ${member.role} ${member.deviceId} ${code}`);
    sendPresence(roomId);
  });
  socket.on('error', () => {});
  if (behaviour.greet !== undefined) socket.send(String(behaviour.greet));
  if (behaviour.stall) socket._socket.pause();
  if (behaviour.chatterMs) {
    const timer = setInterval(() => socket.send(JSON.stringify({ t: 'noise' })), behaviour.chatterMs);
    socket.on('close', () => clearInterval(timer));
  }
  sendPresence(roomId);
};

const onUpgrade = (request, socket, head) => {
  const url = new URL(request.url, 'http://standin');
  socket.on('error', () => {});
  if (url.pathname === '/echo') {
    echoServer.handleUpgrade(request, socket, head, (ws) => echoServer.emit('connection', ws, request));
    return;
  }
  const entry = url.pathname === '/relay' ? connectionTokens.get(url.searchParams.get('t') ?? '') : undefined;
  if (!entry || entry.exp < nowSeconds()) {
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  connectionTokens.delete(url.searchParams.get('t'));
  const member = entry.membership;
  const server = (member.behaviour.pong ?? 'auto') === 'auto' ? pongingServer : silentServer;
  server.handleUpgrade(request, socket, head, (ws) => onRelayConnection(ws, member));
};

// --- commands --------------------------------------------------------------------------------

const socketsOf = (roomId, deviceId) => [...membersOf(roomId)].filter((s) => s.member.deviceId === deviceId);

const commands = {
  membership: (c) => ({ token: newMembership(c.roomId, c.deviceId, c.role, c.behaviour ?? {}) }),
  revokeMembership: (c) => {
    const membership = memberships.get(c.token);
    if (membership) membership.revoked = true;
    return {};
  },
  respond: (c) => {
    if (!canned.has(c.path)) canned.set(c.path, []);
    canned.get(c.path).push({ status: c.status ?? 200, body: c.body, raw: c.raw, headers: c.headers, count: c.count ?? 1 });
    return {};
  },
  requests: (c) => ({ requests: requests.filter((r) => !c.path || r.path === c.path) }),
  send: (c) => {
    const sockets = socketsOf(c.roomId, c.deviceId);
    for (const socket of sockets) {
      if (c.text !== undefined) socket.send(c.text);
      else socket.send(Buffer.from(c.base64 ?? '', 'base64'), { binary: true });
    }
    return { sent: sockets.length };
  },
  closeSocket: (c) => {
    for (const socket of socketsOf(c.roomId, c.deviceId)) socket.close(c.code ?? 1000);
    return {};
  },
  sockets: (c) => ({ sockets: [...membersOf(c.roomId)].map((s) => ({ deviceId: s.member.deviceId, role: s.member.role })) }),
  closes: () => ({ closes }),
  pings: (c) => ({ pings: socketsOf(c.roomId, c.deviceId).reduce((n, s) => n + s.pings, 0) }),
  buffered: (c) => ({
    bytes: socketsOf(c.roomId, c.deviceId).reduce((n, s) => n + s.bufferedAmount, 0),
  }),
  revokeHost: (c) => {
    for (const host of hosts.values()) if (host.hostId === c.hostId) host.revoked = true;
    return {};
  },
  hosts: () => ({ hosts: [...hosts.values()].map(({ hostId, roomId }) => ({ hostId, roomId })) }),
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

// --- start -----------------------------------------------------------------------------------

const certificate = process.env.MORVANE_TEST_TLS_CERT;
const key = process.env.MORVANE_TEST_TLS_KEY;
const server =
  certificate && key
    ? https.createServer({ cert: readFileSync(certificate), key: readFileSync(key) }, handleRequest)
    : http.createServer(handleRequest);
server.on('upgrade', onUpgrade);
// Another address only for a stand-in serving machines of a namespace rig.
server.listen(0, process.env.MORVANE_RELAY_STANDIN_HOST || '127.0.0.1', () => reply({ port: server.address().port }));

process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
