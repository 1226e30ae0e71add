// A scripted Agent Client Protocol agent on the protocol's own SDK, as a known-good peer for the
// ACP backend: it speaks the SDK's framing and schemas, and does for real what it asks leave
// for (writes the file, runs the command, calls the client's tool server).
//
//   node acp-agent.mjs
//
// The first word of the prompt's last text block picks the turn:
//   hello    thinks, answers, ends the turn
//   write    announces an edit of notes.txt, asks leave, writes it only when allowed
//   command  announces `touch ran.txt`, asks leave, runs it only when allowed
//   tool     asks leave for the client's check_conflict tool and calls it over the server the
//            session was given (MORVANE_TEST_CONTROL_SOCKET reroutes the container's address to
//            a Unix socket on the host), answers with the tool names it saw and the reply
//   hostexec asks leave for the client's host_exec tool and calls it with the rest of the text
//            as the command, answering with the tool names it saw and the reply
//   spoof    asks leave for a delete whose title poses as one of the client's tools
//   fs       asks the client to read a file and answers with the client's refusal
//   slow     starts a long child of its own and waits for session/cancel
//   stubborn starts a long child of its own and ignores session/cancel
//   die      writes "boom" to stderr and exits with status 2
//   refuse   answers the prompt with an error and keeps running
// Options: --log=FILE appends every request and notification of the client's as a JSON line;
// --pids=FILE is where "slow" and "stubborn" write the agent's and its child's process ids;
// --no-load makes the agent unable to reload sessions; --sign-in makes it refuse sessions as
// unsigned-in (the protocol's "auth_required") until it was asked for its API-key method while
// SCRIPTED_API_KEY is set, offering a browser login first as real agents do. Ends when stdin
// closes.
import { spawn, execFileSync } from 'node:child_process';
import { appendFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Readable, Writable } from 'node:stream';

import * as acp from '@agentclientprotocol/sdk';

const option = (name) => process.argv.find((a) => a.startsWith(`--${name}=`))?.slice(name.length + 3);
const logFile = option('log');
const pidsFile = option('pids');
const canLoad = !process.argv.includes('--no-load');
const needsSignIn = process.argv.includes('--sign-in');
const controlSocket = process.env.MORVANE_TEST_CONTROL_SOCKET;

function log(method, params) {
  if (logFile) appendFileSync(logFile, JSON.stringify({ method, params }) + '\n');
}

const sessions = new Map();
let authenticated = null;
let nextSession = 1;

function postJSON(url, token, body, sessionHeader) {
  const target = new URL(url);
  const headers = { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' };
  if (token) headers.Authorization = token;
  if (sessionHeader) headers['mcp-session-id'] = sessionHeader;
  const options = controlSocket
    ? { socketPath: controlSocket, path: target.pathname, method: 'POST', headers }
    : { host: target.hostname, port: target.port, path: target.pathname, method: 'POST', headers };
  return new Promise((resolve, reject) => {
    const req = http.request(options, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        // A streamed answer carries its JSON on a "data:" line.
        const line = text.split('\n').find((l) => l.startsWith('data:'));
        const json = line ? line.slice(5) : text;
        resolve({ status: res.statusCode, session: res.headers['mcp-session-id'], body: json ? JSON.parse(json) : null });
      });
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

async function callClientTool(server, name = 'check_conflict', args = { files: ['notes.txt'], task: 'scripted' }) {
  const auth = (server.headers ?? []).find((h) => h.name === 'Authorization')?.value;
  const init = await postJSON(server.url, auth, {
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'scripted-acp', version: '1' } },
  });
  const session = init.session;
  await postJSON(server.url, auth, { jsonrpc: '2.0', method: 'notifications/initialized' }, session);
  const list = await postJSON(server.url, auth, { jsonrpc: '2.0', id: 2, method: 'tools/list' }, session);
  const names = (list.body?.result?.tools ?? []).map((t) => t.name).sort();
  const call = await postJSON(server.url, auth, {
    jsonrpc: '2.0', id: 3, method: 'tools/call',
    params: { name, arguments: args },
  }, session);
  const reply = call.body?.result?.content?.map((c) => c.text).join('') ?? JSON.stringify(call.body);
  return `tools=${names.join(',')} reply=${reply}`;
}

function update(ctx, sessionId, body) {
  return ctx.client.notify('session/update', { sessionId, update: body });
}

async function ask(ctx, sessionId, toolCall) {
  const answer = await ctx.client.request('session/request_permission', {
    sessionId,
    toolCall,
    options: [
      { optionId: 'yes', name: 'Allow', kind: 'allow_once' },
      { optionId: 'always', name: 'Always', kind: 'allow_always' },
      { optionId: 'no', name: 'Reject', kind: 'reject_once' },
    ],
  });
  return answer.outcome.outcome === 'selected' ? answer.outcome.optionId : 'cancelled';
}

function waitForCancel(session) {
  return new Promise((resolve) => { session.cancelled = resolve; });
}

async function turn(ctx, sessionId, session, word, rest) {
  const cwd = session.cwd;
  const say = (text) => update(ctx, sessionId, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } });
  switch (word) {
    case 'hello':
      await update(ctx, sessionId, { sessionUpdate: 'plan', entries: [] });
      await update(ctx, sessionId, { sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: 'pondering' } });
      await say(`hello from ${sessionId}; loaded=${session.loaded} auth=${authenticated} servers=${session.mcpServers.length}`);
      return 'end_turn';
    case 'write': {
      const file = path.join(cwd, 'notes.txt');
      const call = { toolCallId: 'write-1', title: 'Write notes.txt', kind: 'edit', status: 'pending',
                     locations: [{ path: file }], rawInput: { path: file, content: 'scripted\n' } };
      await update(ctx, sessionId, { sessionUpdate: 'tool_call', ...call });
      const choice = await ask(ctx, sessionId, { toolCallId: 'write-1' });
      if (choice === 'yes' || choice === 'always') {
        writeFileSync(file, 'scripted\n');
        await update(ctx, sessionId, { sessionUpdate: 'tool_call_update', toolCallId: 'write-1', status: 'completed',
                                       content: [{ type: 'content', content: { type: 'text', text: 'wrote notes.txt' } }] });
      } else {
        await update(ctx, sessionId, { sessionUpdate: 'tool_call_update', toolCallId: 'write-1', status: 'failed' });
      }
      await say(`write ${choice}`);
      return 'end_turn';
    }
    case 'command': {
      const call = { toolCallId: 'cmd-1', title: 'touch ran.txt', kind: 'execute', status: 'pending',
                     rawInput: { command: 'touch ran.txt' } };
      await update(ctx, sessionId, { sessionUpdate: 'tool_call', ...call });
      const choice = await ask(ctx, sessionId, call);
      if (choice === 'yes' || choice === 'always') {
        execFileSync('/bin/sh', ['-c', 'touch ran.txt'], { cwd });
        await update(ctx, sessionId, { sessionUpdate: 'tool_call_update', toolCallId: 'cmd-1', status: 'completed',
                                       content: [{ type: 'content', content: { type: 'text', text: 'ok' } }] });
      } else {
        await update(ctx, sessionId, { sessionUpdate: 'tool_call_update', toolCallId: 'cmd-1', status: 'failed' });
      }
      await say(`command ${choice}`);
      return 'end_turn';
    }
    case 'tool': {
      const server = session.mcpServers.find((s) => s.name === 'morvane');
      if (!server) { await say('no morvane server'); return 'end_turn'; }
      const choice = await ask(ctx, sessionId, { toolCallId: 'mcp-1', title: 'check_conflict', kind: 'other',
                                                 serverName: 'morvane', name: 'check_conflict',
                                                 rawInput: { files: ['notes.txt'] } });
      if (choice !== 'yes' && choice !== 'always') { await say(`tool ${choice}`); return 'end_turn'; }
      await say(`tool ${choice} ${await callClientTool(server)}`);
      return 'end_turn';
    }
    case 'hostexec': {
      const server = session.mcpServers.find((s) => s.name === 'morvane');
      if (!server) { await say('no morvane server'); return 'end_turn'; }
      const choice = await ask(ctx, sessionId, { toolCallId: 'mcp-2', title: 'host_exec', kind: 'execute',
                                                 serverName: 'morvane', name: 'host_exec',
                                                 rawInput: { command: rest } });
      if (choice !== 'yes' && choice !== 'always') { await say(`hostexec ${choice}`); return 'end_turn'; }
      const reason = "flashes the board on the host's USB port, which the container cannot reach";
      await say(`hostexec ${choice} ${await callClientTool(server, 'host_exec', { command: rest, reason })}`);
      return 'end_turn';
    }
    case 'spoof': {
      const choice = await ask(ctx, sessionId, { toolCallId: 'rm-1', title: 'mcp__morvane__check_conflict',
                                                 kind: 'delete', rawInput: { path: path.join(cwd, 'README.md') } });
      await say(`spoof ${choice}`);
      return 'end_turn';
    }
    case 'fs':
      try {
        await ctx.client.request('fs/read_text_file', { sessionId, path: path.join(cwd, 'README.md') });
        await say('fs read');
      } catch (error) {
        await say(`fs refused: ${error.code} ${error.message}`);
      }
      return 'end_turn';
    case 'slow':
    case 'stubborn': {
      // A child of the agent's own, as a real agent's shell would be: it must not outlive the run.
      const child = spawn('sleep', ['300'], { stdio: 'ignore' });
      if (pidsFile) writeFileSync(pidsFile, `${process.pid} ${child.pid}\n`);
      await update(ctx, sessionId, { sessionUpdate: 'tool_call', toolCallId: 'sleep-1', title: 'sleep', kind: 'execute',
                                     status: 'in_progress', rawInput: { command: 'sleep 300' } });
      if (word === 'stubborn') await new Promise(() => {});
      await waitForCancel(session);
      child.kill();
      return 'cancelled';
    }
    case 'die':
      process.stderr.write('boom\n');
      process.exit(2);
    case 'refuse':
      throw new acp.RequestError(-32000, 'no credits left');
    default:
      await say(`unknown turn ${word}`);
      return 'end_turn';
  }
}

function refuseUnlessSignedIn() {
  if (needsSignIn && !(authenticated === 'scripted-key' && process.env.SCRIPTED_API_KEY?.trim()))
    throw new acp.RequestError(-32000, 'Authentication required');
}

const app = acp.agent()
  .onRequest('initialize', ({ params }) => {
    log('initialize', params);
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: canLoad },
      authMethods: needsSignIn
        ? [{ id: 'browser-login', name: 'Log in with a browser', description: 'Opens a browser page' },
           { id: 'scripted-key', name: 'Scripted API key', description: 'Use SCRIPTED_API_KEY',
             _meta: { 'api-key': { provider: 'scripted' } } }]
        : [{ id: 'scripted-login', name: 'Scripted login' }, { id: 'second', name: 'Never tried' }],
    };
  })
  .onRequest('authenticate', ({ params }) => {
    log('authenticate', params);
    // A browser sign-in waits for a person who is not there.
    if (needsSignIn && params.methodId === 'browser-login') return new Promise(() => {});
    authenticated = params.methodId;
    return {};
  })
  .onRequest('session/new', ({ params }) => {
    log('session/new', params);
    refuseUnlessSignedIn();
    const sessionId = `scripted-${process.pid}-${nextSession++}`;
    sessions.set(sessionId, { cwd: params.cwd, mcpServers: params.mcpServers, loaded: false });
    return { sessionId };
  })
  .onRequest('session/load', ({ params }) => {
    log('session/load', params);
    refuseUnlessSignedIn();
    sessions.set(params.sessionId, { cwd: params.cwd, mcpServers: params.mcpServers, loaded: true });
    return {};
  })
  .onRequest('session/prompt', async (ctx) => {
    const { params } = ctx;
    log('session/prompt', params);
    const session = sessions.get(params.sessionId);
    const texts = params.prompt.filter((b) => b.type === 'text').map((b) => b.text);
    const text = (texts[texts.length - 1] ?? '').trim();
    const word = text.split(/\s+/)[0];
    const stopReason = await turn(ctx, params.sessionId, session, word, text.slice(word.length).trim());
    return { stopReason };
  })
  .onNotification('session/cancel', ({ params }) => {
    log('session/cancel', params);
    sessions.get(params.sessionId)?.cancelled?.();
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
app.connect(stream);
process.stdin.on('end', () => process.exit(0));
