// Inside a container: exposes the host's Unix sockets relayed into the guest as TCP ports on the
// guest's loopback address, so that agents and hooks reach the approval server (and the token
// proxy) with plain HTTP. Each accepted connection gets its own connection to the socket, and
// bytes flow both ways unchanged until either side closes. The socket is connected per
// connection, so the host server may come and go while the bridge keeps listening.
//
// Environment:
//   MORVANE_CONTROL_BRIDGE_PORT, MORVANE_CONTROL_BRIDGE_SOCKET  the control relay
//       (9099 and /run/morvane/control.sock when unset; the overrides let it run outside a
//       container)
//   MORVANE_PROXY_BRIDGE_PORT, MORVANE_PROXY_BRIDGE_SOCKET      the proxy relay, only when both
//       are set
// A port of 0 takes any free port. Once a relay listens, one line goes to standard output:
// "listening <name> 127.0.0.1:<port> <socket>". A port that cannot be bound ends the program with
// status 1; whoever started it starts it again.
'use strict';

const net = require('net');

const loopback = '127.0.0.1';

function parsePort(text, name) {
    if (!/^[0-9]{1,5}$/.test(text) || Number(text) > 65535) {
        process.stderr.write(`control-bridge: ${name} is not a port: ${text}\n`);
        process.exit(2);
    }
    return Number(text);
}

function relays(env) {
    const list = [{
        name: 'control',
        port: parsePort(env.MORVANE_CONTROL_BRIDGE_PORT || '9099', 'MORVANE_CONTROL_BRIDGE_PORT'),
        socket: env.MORVANE_CONTROL_BRIDGE_SOCKET || '/run/morvane/control.sock',
    }];
    if (env.MORVANE_PROXY_BRIDGE_PORT && env.MORVANE_PROXY_BRIDGE_SOCKET) {
        list.push({
            name: 'proxy',
            port: parsePort(env.MORVANE_PROXY_BRIDGE_PORT, 'MORVANE_PROXY_BRIDGE_PORT'),
            socket: env.MORVANE_PROXY_BRIDGE_SOCKET,
        });
    }
    return list;
}

function relay(client, socketPath) {
    client.setNoDelay(true);
    const upstream = net.createConnection({ path: socketPath, allowHalfOpen: true });
    let closed = false;
    let answered = false;
    const closeBoth = () => {
        if (closed) return;
        closed = true;
        client.destroy();
        upstream.destroy();
    };
    // A socket that fails or ends before it sent a single byte means no server is behind it:
    // the client is reset rather than closed, so that it can tell that from an empty answer.
    const unreachable = () => {
        if (closed) return;
        if (answered) return closeBoth();
        closed = true;
        upstream.destroy();
        client.resetAndDestroy();
    };
    upstream.once('data', () => { answered = true; });
    // A half-close travels on: the peer that stops sending still receives the answer. The
    // socket's end is passed on by hand, since a client already half-closed cannot be reset.
    client.pipe(upstream);
    upstream.pipe(client, { end: false });
    client.on('error', closeBoth);
    upstream.on('error', unreachable);
    upstream.on('end', () => { if (answered) client.end(); else unreachable(); });
    // A side that goes away before it has finished sending takes the other with it; once both
    // directions have ended, each socket closes by itself.
    client.on('close', () => { if (!upstream.writableEnded) closeBoth(); });
    upstream.on('close', () => { if (!client.writableEnded) closeBoth(); });
}

function listen({ name, port, socket }) {
    const server = net.createServer({ allowHalfOpen: true }, (client) => relay(client, socket));
    server.on('error', (error) => {
        process.stderr.write(`control-bridge: ${name} relay on ${loopback}:${port}: ${error.message}\n`);
        process.exit(1);
    });
    server.listen(port, loopback, () => {
        process.stdout.write(`listening ${name} ${loopback}:${server.address().port} ${socket}\n`);
    });
}

relays(process.env).forEach(listen);
