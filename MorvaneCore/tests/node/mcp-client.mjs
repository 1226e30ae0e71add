// Drives an MCP server through the official SDK client, so our tests talk to the server the way
// the agents' own CLIs do.
//
//   node mcp-client.mjs <url> <steps-json>
//
// <url> is an http:// URL, or unix:<socket-path>[:<request-path>] for a Unix-domain socket
// (request path "/mcp" when left out). The bearer token comes from MORVANE_TEST_MCP_TOKEN, never
// from the command line, where every local user could read it.
//
// <steps-json> is an array run in order:
//   {"op":"connect"}                                initialize + notifications/initialized
//   {"op":"listTools"}
//   {"op":"callTool","name":"echo","arguments":{...},"timeoutMs":30000}
// ("timeoutMs" is allowed on every step.) Each step prints one JSON line to stdout:
//   {"op":...,"ok":true,"elapsedMs":N,"result":...}  or  {"op":...,"ok":false,"elapsedMs":N,"error":{"message":...,"code":...}}
// A failed step does not stop the run. Exit status: 0 when every step succeeded, 1 when one
// failed, 2 for a usage error.
import http from 'node:http';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

function usage(message) {
  process.stderr.write(`mcp-client: ${message}\nusage: node mcp-client.mjs <url> <steps-json>\n`);
  process.exit(2);
}

function emit(line) {
  process.stdout.write(JSON.stringify(line) + '\n');
}

// The SDK only speaks fetch, and Node's fetch has no Unix-socket option without undici's own
// Agent; a fetch over node:http with a socketPath is all the transport needs.
function unixSocketFetch(socketPath) {
  return (input, init = {}) =>
    new Promise((resolve, reject) => {
      const url = new URL(typeof input === 'string' ? input : input.url ?? String(input));
      const headers = {};
      new Headers(init.headers ?? {}).forEach((value, key) => {
        headers[key] = value;
      });
      const body = init.body == null ? undefined : Buffer.from(init.body);
      if (body) headers['content-length'] = String(body.length);
      const request = http.request(
        { socketPath, method: init.method ?? 'GET', path: url.pathname + url.search, headers, signal: init.signal },
        (response) => {
          const responseHeaders = new Headers();
          for (const [key, value] of Object.entries(response.headers)) {
            for (const one of Array.isArray(value) ? value : [value]) responseHeaders.append(key, one);
          }
          const noBody = response.statusCode === 202 || response.statusCode === 204 || response.statusCode === 304;
          if (noBody) response.resume();
          resolve(
            new Response(noBody ? null : webStream(response), {
              status: response.statusCode,
              statusText: response.statusMessage,
              headers: responseHeaders,
            }),
          );
        },
      );
      request.on('error', reject);
      request.end(body);
    });
}

// Readable.toWeb of Node 18 throws on a socket that closes after its end, so the body is
// bridged by hand.
function webStream(response) {
  let done = false;
  return new ReadableStream({
    start(controller) {
      response.on('data', (chunk) => controller.enqueue(new Uint8Array(chunk)));
      response.on('end', () => {
        if (!done) controller.close();
        done = true;
      });
      response.on('error', (error) => {
        if (!done) controller.error(error);
        done = true;
      });
    },
    cancel() {
      done = true;
      response.destroy();
    },
  });
}

function transportFor(target, token) {
  const requestInit = token ? { headers: { Authorization: `Bearer ${token}` } } : {};
  // A step that fails must fail at once rather than retry behind the test's back.
  const reconnectionOptions = {
    maxRetries: 0,
    initialReconnectionDelay: 1000,
    maxReconnectionDelay: 1000,
    reconnectionDelayGrowFactor: 1,
  };
  if (!target.startsWith('unix:')) {
    return new StreamableHTTPClientTransport(new URL(target), { requestInit, reconnectionOptions });
  }
  const rest = target.slice('unix:'.length);
  const split = rest.indexOf(':/');
  const socketPath = split < 0 ? rest : rest.slice(0, split);
  const requestPath = split < 0 ? '/mcp' : rest.slice(split + 1);
  if (!socketPath) usage('unix: URL without a socket path');
  return new StreamableHTTPClientTransport(new URL(requestPath, 'http://localhost'), {
    requestInit,
    reconnectionOptions,
    fetch: unixSocketFetch(socketPath),
  });
}

function describeError(error) {
  const described = { message: error?.message ?? String(error) };
  if (error?.code !== undefined) described.code = error.code;
  if (error?.data !== undefined) described.data = error.data;
  // fetch reports every socket-level failure as "fetch failed"; the reason is in its cause.
  if (error?.cause) described.cause = error.cause.message ?? String(error.cause);
  return described;
}

async function runStep(client, transport, step) {
  const options = step.timeoutMs === undefined ? undefined : { timeout: step.timeoutMs };
  switch (step.op) {
    case 'connect':
      await client.connect(transport, options);
      return {
        protocolVersion: transport.protocolVersion ?? null,
        serverInfo: client.getServerVersion() ?? null,
        capabilities: client.getServerCapabilities() ?? null,
        sessionId: transport.sessionId ?? null,
      };
    case 'listTools':
      return await client.listTools(undefined, options);
    case 'callTool':
      if (typeof step.name !== 'string') throw new Error('callTool step without a "name"');
      return await client.callTool({ name: step.name, arguments: step.arguments ?? {} }, undefined, options);
    default:
      throw new Error(`unknown step "${step.op}"`);
  }
}

async function main() {
  const [target, stepsText] = process.argv.slice(2);
  if (!target || stepsText === undefined) usage('missing arguments');
  let steps;
  try {
    steps = JSON.parse(stepsText);
  } catch (error) {
    usage(`steps are not JSON: ${error.message}`);
  }
  if (!Array.isArray(steps)) usage('steps must be a JSON array');

  const transport = transportFor(target, process.env.MORVANE_TEST_MCP_TOKEN ?? '');
  const client = new Client({ name: 'morvane-test-client', version: '0.1.0' });
  let failed = false;
  for (const step of steps) {
    const started = performance.now();
    const elapsed = () => Math.round(performance.now() - started);
    try {
      const result = await runStep(client, transport, step ?? {});
      emit({ op: step?.op ?? null, ok: true, elapsedMs: elapsed(), result });
    } catch (error) {
      failed = true;
      emit({ op: step?.op ?? null, ok: false, elapsedMs: elapsed(), error: describeError(error) });
    }
  }
  await client.close().catch(() => {});
  return failed ? 1 : 0;
}

process.exitCode = await main();
