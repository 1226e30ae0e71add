// A WebSocket server on 127.0.0.1 for the monitor tests, on the ws package.
//
//   node ws-server.mjs
//
// Prints the port the system picked as its first stdout line. Each connection chooses the first
// subprotocol offered and is sent, in order: the text "first line\nsecond line", a binary frame
// of 5 bytes and the text "protocol=<chosen>|offered=<all offered, comma-separated>". On the
// path "/close" the server then closes the socket (1000); on any other path it keeps it open
// and prints "closed <code>" once the client has closed it. With MORVANE_TEST_TLS_CERT and
// MORVANE_TEST_TLS_KEY (PEM files) it speaks wss with that certificate. Ends on SIGTERM or when
// stdin closes, so a parent that dies leaves no server behind.
import { readFileSync } from 'node:fs';
import https from 'node:https';

import { WebSocketServer } from 'ws';

const handleProtocols = (protocols) => {
  const [first] = protocols;
  return first ?? false;
};
const certificate = process.env.MORVANE_TEST_TLS_CERT;
const key = process.env.MORVANE_TEST_TLS_KEY;

let server;
if (certificate && key) {
  const tls = https.createServer({ cert: readFileSync(certificate), key: readFileSync(key) });
  server = new WebSocketServer({ server: tls, handleProtocols });
  tls.listen(0, '127.0.0.1', () => process.stdout.write(`${tls.address().port}\n`));
} else {
  server = new WebSocketServer({ host: '127.0.0.1', port: 0, handleProtocols });
  server.on('listening', () => process.stdout.write(`${server.address().port}\n`));
}

server.on('connection', (socket, request) => {
  const offered = request.headers['sec-websocket-protocol'] ?? '';
  socket.send('first line\nsecond line');
  socket.send(Buffer.from([1, 2, 3, 4, 5]), { binary: true });
  socket.send(`protocol=${socket.protocol}|offered=${offered}`);
  socket.on('close', (code) => {
    process.stdout.write(`closed ${code}\n`);
  });
  if (request.url === '/close') socket.close(1000);
});

process.on('SIGTERM', () => process.exit(0));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
