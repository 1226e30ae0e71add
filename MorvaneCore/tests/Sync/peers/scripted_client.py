#!/usr/bin/python3
"""A scripted device for the host end of a sync connection, built on independent implementations
(dissononce for Noise, cbor2 for the records), so the host is checked against what another
program makes of the wire rather than against its own client.

Speaks over an inherited stream socket (--fd) or a TCP address (--connect host:port) with 4-byte
big-endian length-prefixed frames: sends the plain preamble, runs the Noise handshake as
initiator (XXpsk0 with --psk to pair, IK against --host-key to reconnect), sends the sealed hello
and reads the answer, then sends each --send message in order and collects what the host sends
for --settle seconds after each. A message is a JSON object that becomes one CBOR map; a string
"hex:<digits>" anywhere inside it becomes a byte string, and "raw:" before a --send value sends
those hex bytes sealed as they are (for frames that are no valid message).

Prints one JSON line per event: {"event": "opened"}, {"event": "welcome", ...} or
{"event": "recv", "message": {...}} with byte strings as "hex:<digits>", and {"event": "eof"}
when the host ends the channel. Exits 0; any other failure prints {"event": "failed", ...}.
"""

import argparse
import hashlib
import json
import select
import socket
import struct
import sys
import time

import cbor2
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


class ChannelEnded(Exception):
    pass


def say(**fields):
    print(json.dumps(fields, sort_keys=True))
    sys.stdout.flush()


def to_wire(value):
    if isinstance(value, str) and value.startswith("hex:"):
        return bytes.fromhex(value[4:])
    if isinstance(value, dict):
        return {key: to_wire(item) for key, item in value.items()}
    if isinstance(value, list):
        return [to_wire(item) for item in value]
    return value


def from_wire(value):
    if isinstance(value, (bytes, bytearray)):
        return "hex:" + bytes(value).hex()
    if isinstance(value, dict):
        return {str(key): from_wire(item) for key, item in value.items()}
    if isinstance(value, list):
        return [from_wire(item) for item in value]
    if isinstance(value, cbor2.CBORTag):
        return from_wire(value.value)
    return value


class Link:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read_frame(self, deadline=None):
        # A partial frame at the deadline stays buffered for the next read.
        while True:
            if len(self.buffer) >= 4:
                (length,) = struct.unpack(">I", self.buffer[:4])
                if len(self.buffer) >= 4 + length:
                    frame = self.buffer[4 : 4 + length]
                    self.buffer = self.buffer[4 + length :]
                    return frame
            if deadline is not None and time.monotonic() >= deadline:
                return None
            if deadline is not None:
                ready, _, _ = select.select([self.sock], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    return None
            try:
                chunk = self.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise ChannelEnded()
            self.buffer += chunk

    def write_frame(self, payload):
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)


def main():
    parser = argparse.ArgumentParser()
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--fd", type=int)
    where.add_argument("--connect")
    parser.add_argument("--static", required=True, help="own X25519 private key, hex")
    parser.add_argument("--psk", help="pairing secret, hex: pairs with XXpsk0")
    parser.add_argument("--host-key", help="the host's X25519 public key, hex: reconnects with IK")
    parser.add_argument("--device-id", help="the preamble's and hello's device; default: the own key's")
    parser.add_argument("--hello-device-id", help="a hello device that differs from the preamble's")
    parser.add_argument("--label", default="Scripted device")
    parser.add_argument("--scope", default="control")
    parser.add_argument("--kind", help="the hello's deviceKind; absent when not given")
    parser.add_argument("--hello-extra", default="{}", help="JSON object merged into the hello")
    parser.add_argument("--send", action="append", default=[])
    parser.add_argument("--settle", type=float, default=0.4)
    args = parser.parse_args()

    if args.fd is not None:
        sock = socket.socket(fileno=args.fd)
    else:
        host, _, port = args.connect.rpartition(":")
        sock = socket.create_connection((host, int(port)), timeout=10)
        sock.settimeout(None)
    link = Link(sock)

    dh = X25519DH()
    own = dh.generate_keypair(PrivateKey(bytes.fromhex(args.static)))
    own_id = hashlib.sha256(own.public.data).hexdigest()
    device_id = args.device_id or own_id
    mode = "pair" if args.psk else "reconnect"
    link.write_frame(cbor2.dumps({"protocolVersion": 1, "mode": mode, "deviceID": device_id}))

    if args.psk:
        pattern = PSKPatternModifier(0).modify(XXHandshakePattern())
        psks, rs, messages = (bytes.fromhex(args.psk),), None, 3
    else:
        pattern = IKHandshakePattern()
        psks, rs, messages = None, PublicKey(bytes.fromhex(args.host_key)), 2
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    hs.initialize(pattern, True, b"", s=own, rs=rs, psks=psks)
    result = None
    for index in range(messages):
        if index % 2 == 0:
            buffer = bytearray()
            result = hs.write_message(b"", buffer)
            link.write_frame(bytes(buffer))
        else:
            result = hs.read_message(link.read_frame(time.monotonic() + 10), bytearray())
    send, recv = result
    say(event="opened", hostKey=hs.rs.data.hex() if hs.rs is not None else None)

    hello = {
        "t": "hello",
        "protocolVersion": 1,
        "deviceID": args.hello_device_id or device_id,
        "deviceLabel": args.label,
        "scopeClaim": args.scope,
    }
    if args.kind:
        hello["deviceKind"] = args.kind
    hello.update(to_wire(json.loads(args.hello_extra)))
    link.write_frame(send.encrypt_with_ad(b"", cbor2.dumps(hello)))

    def collect(seconds):
        deadline = time.monotonic() + seconds
        while True:
            frame = link.read_frame(deadline)
            if frame is None:
                return
            message = cbor2.loads(recv.decrypt_with_ad(b"", frame))
            say(event="recv", message=from_wire(message))

    try:
        first = link.read_frame(time.monotonic() + 10)
        if first is None:
            say(event="failed", reason="no answer to the hello")
            return
        answer = cbor2.loads(recv.decrypt_with_ad(b"", first))
        if answer.get("t") == "welcome":
            say(event="welcome", message=from_wire(answer))
        else:
            say(event="recv", message=from_wire(answer))
        collect(args.settle)
        for item in args.send:
            if item.startswith("raw:"):
                link.write_frame(send.encrypt_with_ad(b"", bytes.fromhex(item[4:])))
            else:
                link.write_frame(send.encrypt_with_ad(b"", cbor2.dumps(to_wire(json.loads(item)))))
            collect(args.settle)
    except (ChannelEnded, BrokenPipeError):
        say(event="eof")
        return
    sock.close()
    say(event="closed")


if __name__ == "__main__":
    try:
        main()
    except ChannelEnded:
        say(event="eof")
    except Exception as error:  # the test prints whatever went wrong
        say(event="failed", reason=repr(error))
        sys.exit(1)
