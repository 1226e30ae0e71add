#!/usr/bin/python3
"""A paired device that a test drives one message at a time, built on the same independent
implementations as tests/Sync/peers/scripted_client.py (dissononce for Noise, cbor2 for records),
whose framing and coding helpers it reuses.

Connects to --connect host:port, pairs with XXpsk0 (--psk) and sends the hello with --scope as
its claim. Then reads stdin: each line is the hex of one sealed message in the host's coding. The
device sends it followed by a ping and prints every message the host sends until the pong, then
{"event": "answered"}; what arrives between two lines thus answers the first of them. Messages
print as {"event": "recv", "raw": "<hex of the plaintext>"} for the test to decode itself.
"""

import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Sync", "peers"))

import cbor2  # noqa: E402
from scripted_client import ChannelEnded, Link, say  # noqa: E402
from dissononce.cipher.chachapoly import ChaChaPolyCipher  # noqa: E402
from dissononce.dh.x25519.private import PrivateKey  # noqa: E402
from dissononce.dh.x25519.x25519 import X25519DH  # noqa: E402
from dissononce.hash.sha256 import SHA256Hash  # noqa: E402
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern  # noqa: E402
from dissononce.processing.impl.cipherstate import CipherState  # noqa: E402
from dissononce.processing.impl.handshakestate import HandshakeState  # noqa: E402
from dissononce.processing.impl.symmetricstate import SymmetricState  # noqa: E402
from dissononce.processing.modifiers.psk import PSKPatternModifier  # noqa: E402
import hashlib  # noqa: E402
import socket  # noqa: E402

# Long enough for the slowest store call of the surface (a clone that fails, a chat that starts).
ANSWER_SECONDS = 20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--connect", required=True)
    parser.add_argument("--static", required=True)
    parser.add_argument("--psk", required=True)
    parser.add_argument("--scope", required=True)
    parser.add_argument("--label", default="Scoped device")
    args = parser.parse_args()

    host, _, port = args.connect.rpartition(":")
    sock = socket.create_connection((host, int(port)), timeout=10)
    sock.settimeout(None)
    link = Link(sock)

    dh = X25519DH()
    own = dh.generate_keypair(PrivateKey(bytes.fromhex(args.static)))
    device_id = hashlib.sha256(own.public.data).hexdigest()
    link.write_frame(cbor2.dumps({"protocolVersion": 1, "mode": "pair", "deviceID": device_id}))
    pattern = PSKPatternModifier(0).modify(XXHandshakePattern())
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    hs.initialize(pattern, True, b"", s=own, psks=(bytes.fromhex(args.psk),))
    result = None
    for index in range(3):
        if index % 2 == 0:
            buffer = bytearray()
            result = hs.write_message(b"", buffer)
            link.write_frame(bytes(buffer))
        else:
            result = hs.read_message(link.read_frame(time.monotonic() + 10), bytearray())
    send, recv = result

    hello = {"t": "hello", "protocolVersion": 1, "deviceID": device_id, "deviceLabel": args.label,
             "scopeClaim": args.scope}
    link.write_frame(send.encrypt_with_ad(b"", cbor2.dumps(hello)))
    first = link.read_frame(time.monotonic() + 10)
    if first is None:
        say(event="failed", reason="no answer to the hello")
        return
    answer = recv.decrypt_with_ad(b"", first)
    say(event="welcome" if cbor2.loads(answer).get("t") == "welcome" else "recv", raw=answer.hex())

    ping = cbor2.dumps({"t": "ping"})
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        link.write_frame(send.encrypt_with_ad(b"", bytes.fromhex(line)))
        link.write_frame(send.encrypt_with_ad(b"", ping))
        deadline = time.monotonic() + ANSWER_SECONDS
        while True:
            frame = link.read_frame(deadline)
            if frame is None:
                say(event="failed", reason="no pong after " + line[:40])
                return
            plain = recv.decrypt_with_ad(b"", frame)
            if cbor2.loads(plain).get("t") == "pong":
                break
            say(event="recv", raw=plain.hex())
        say(event="answered")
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
