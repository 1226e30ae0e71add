#!/usr/bin/python3
"""A scripted host for the client end of a sync connection, run by independent implementations
(dissononce for Noise, cbor2 for the records).

Speaks over an inherited stream socket with 4-byte big-endian length-prefixed frames: reads the
plain preamble, answers the Noise handshake as responder (XXpsk0 with --psk, IK without), reads
the sealed hello, then sends each --send frame in order: "seal:<hex>" seals the given CBOR bytes,
"raw:<hex>" sends the bytes unsealed. Then it reads until the channel ends, answering every
"ping" with a "pong" when --answer-pings is given. Prints one line per event ("preamble <mode>",
"hello <deviceID> <deviceLabel> <scopeClaim>", "got <t>" for each later message, "eof") and exits
0; anything else is a failure the test shows.
"""

import argparse
import socket
import struct
import sys

import cbor2
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.handshakepatterns.interactive.XX import XXHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("the channel ended")
        data += chunk
    return data


def read_frame(sock):
    (length,) = struct.unpack(">I", read_exact(sock, 4))
    return read_exact(sock, length)


def write_frame(sock, payload):
    sock.sendall(struct.pack(">I", len(payload)) + payload)


def say(line):
    print(line)
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--static", required=True, help="own X25519 private key, hex")
    parser.add_argument("--psk", help="pre-shared key, hex: XXpsk0 with it, IK without")
    parser.add_argument("--send", action="append", default=[])
    parser.add_argument("--answer-pings", action="store_true")
    parser.add_argument("--hang-up", action="store_true", help="close right after the --send frames")
    args = parser.parse_args()

    sock = socket.socket(fileno=args.fd)
    preamble = cbor2.loads(read_frame(sock))
    say("preamble %s %d" % (preamble["mode"], preamble["protocolVersion"]))

    dh = X25519DH()
    own = dh.generate_keypair(PrivateKey(bytes.fromhex(args.static)))
    if args.psk:
        pattern = PSKPatternModifier(0).modify(XXHandshakePattern())
        psks = (bytes.fromhex(args.psk),)
        messages = 3
    else:
        pattern = IKHandshakePattern()
        psks = None
        messages = 2
    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    hs.initialize(pattern, False, b"", s=own, psks=psks)
    result = None
    for index in range(messages):
        if index % 2 == 1:
            buffer = bytearray()
            result = hs.write_message(b"", buffer)
            write_frame(sock, bytes(buffer))
        else:
            result = hs.read_message(read_frame(sock), bytearray())
    recv, send = result

    hello = cbor2.loads(recv.decrypt_with_ad(b"", read_frame(sock)))
    say("hello %s %s %s" % (hello["deviceID"], hello["deviceLabel"], hello["scopeClaim"]))

    try:
        for item in args.send:
            kind, _, data = item.partition(":")
            payload = bytes.fromhex(data)
            write_frame(sock, send.encrypt_with_ad(b"", payload) if kind == "seal" else payload)
    except (BrokenPipeError, ConnectionResetError):
        # The client may end the link while frames are still going out.
        say("eof")
        return
    if args.hang_up:
        sock.close()
        say("hung up")
        return

    while True:
        try:
            frame = read_frame(sock)
        except (EOFError, ConnectionResetError):
            say("eof")
            return
        message = cbor2.loads(recv.decrypt_with_ad(b"", frame))
        say("got " + message["t"])
        if message["t"] == "ping" and args.answer_pings:
            write_frame(sock, send.encrypt_with_ad(b"", cbor2.dumps({"t": "pong"})))


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the test prints whatever went wrong
        print("failed: %r" % (error,))
        sys.exit(1)
