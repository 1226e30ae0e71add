// The SDK's own Streamable-HTTP server, as a known-good peer: it proves the test client against a
// server we did not write, and it is the comparison point of the tools/call benchmark.
//
//   node sdk-server.mjs
//
// Listens on 127.0.0.1 with a port the system picks and prints that port as its first stdout
// line. Stateful: every initialize opens a session named by the mcp-session-id header. Replies
// are plain JSON, never streams. When MORVANE_TEST_MCP_TOKEN is set, a request must carry it as
// a bearer token, so a client that loses its Authorization header fails instead of passing.
// Ends on SIGTERM, SIGINT or when stdin closes, so a parent that dies leaves no server behind.
import { randomUUID, webcrypto } from 'node:crypto';
import http from 'node:http';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

// Node 18 (Debian 12's) has Web Crypto only under node:crypto; the SDK expects the global.
globalThis.crypto ??= webcrypto;

const token = process.env.MORVANE_TEST_MCP_TOKEN ?? '';
const transports = new Map();

function toolServer() {
  const server = new McpServer({ name: 'morvane-test-sdk-server', version: '0.1.0' });
  server.registerTool(
    'echo',
    { description: 'Returns its text argument.', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }),
  );
  server.registerTool(
    'slow',
    { description: 'Waits the given milliseconds, then answers.', inputSchema: { ms: z.number().int().min(0) } },
    async ({ ms }) => {
      await new Promise((resolve) => setTimeout(resolve, ms));
      return { content: [{ type: 'text', text: `waited ${ms} ms` }] };
    },
  );
  return server;
}

function reply(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function handle(req, res) {
  if (token && req.headers.authorization !== `Bearer ${token}`) {
    reply(res, 401, { error: 'invalid bearer token' });
    return;
  }
  const sessionId = req.headers['mcp-session-id'];
  const known = typeof sessionId === 'string' ? transports.get(sessionId) : undefined;
  if (req.method !== 'POST') {
    if (!known) {
      reply(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'Unknown session' }, id: null });
      return;
    }
    await known.handleRequest(req, res);
    return;
  }

  let body;
  try {
    body = JSON.parse(await readBody(req));
  } catch {
    reply(res, 400, { jsonrpc: '2.0', error: { code: -32700, message: 'Parse error' }, id: null });
    return;
  }
  if (known) {
    await known.handleRequest(req, res, body);
    return;
  }
  if (sessionId !== undefined || !isInitializeRequest(body)) {
    reply(res, 400, { jsonrpc: '2.0', error: { code: -32000, message: 'Unknown session' }, id: null });
    return;
  }
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: true,
    onsessioninitialized: (id) => transports.set(id, transport),
  });
  transport.onclose = () => {
    if (transport.sessionId) transports.delete(transport.sessionId);
  };
  await toolServer().connect(transport);
  await transport.handleRequest(req, res, body);
}

const httpServer = http.createServer((req, res) => {
  handle(req, res).catch((error) => {
    process.stderr.write(`sdk-server: ${error?.stack ?? error}\n`);
    if (!res.headersSent) reply(res, 500, { error: 'internal error' });
    else res.end();
  });
});

function shutdown() {
  for (const transport of transports.values()) transport.close().catch(() => {});
  httpServer.close();
  httpServer.closeAllConnections?.();
  setTimeout(() => process.exit(0), 200).unref();
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
process.stdin.on('end', shutdown);
process.stdin.on('error', shutdown);
process.stdin.resume();

httpServer.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${httpServer.address().port}\n`);
});
