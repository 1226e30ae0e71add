#!/usr/bin/python3
"""The other end of a Noise session, run by an independent implementation (dissononce).

Speaks over an inherited stream socket with 4-byte big-endian length-prefixed frames: the
handshake (empty prologue, empty payloads), then `count` transport messages received and
checked, then `count` sent. Prints "ok <handshake hash hex>" and exits 0 when everything
agreed; anything else is a failure the test shows.
"""

import argparse
import socket
import struct
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.keypair import KeyPair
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


def to_peer(i):
    return b"to-peer %d " % i + bytes(range(256)) * (i % 5)


def from_peer(i):
    return b"from-peer %d " % i + b"z" * (i % 300)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fd", type=int, required=True)
    parser.add_argument("--role", choices=["initiator", "responder"], required=True)
    parser.add_argument("--static", required=True, help="own X25519 private key, hex")
    parser.add_argument("--remote", required=True, help="the other side's static public key, hex")
    parser.add_argument("--psk", help="pre-shared key, hex: XXpsk0 with it, IK without")
    parser.add_argument("--count", type=int, default=1000)
    args = parser.parse_args()

    sock = socket.socket(fileno=args.fd)
    dh = X25519DH()
    own = dh.generate_keypair(PrivateKey(bytes.fromhex(args.static)))
    remote = PublicKey(bytes.fromhex(args.remote))
    initiator = args.role == "initiator"

    if args.psk:
        pattern = PSKPatternModifier(0).modify(XXHandshakePattern())
        psks = (bytes.fromhex(args.psk),)
        rs = None
        messages = 3
    else:
        pattern = IKHandshakePattern()
        psks = None
        # Both sides of IK hold the responder's key before the first message.
        rs = remote if initiator else None
        messages = 2

    hs = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), dh)
    hs.initialize(pattern, initiator, b"", s=own, rs=rs, psks=psks)

    result = None
    for index in range(messages):
        if (index % 2 == 0) == initiator:
            buffer = bytearray()
            result = hs.write_message(b"", buffer)
            write_frame(sock, bytes(buffer))
        else:
            payload = bytearray()
            result = hs.read_message(read_frame(sock), payload)
            if payload:
                raise ValueError("a handshake payload was not empty")
    if result is None:
        raise ValueError("the handshake did not end with its last message")
    if hs.rs.data != remote.data:
        raise ValueError("the handshake proved another static key")
    first, second = result
    send, recv = (first, second) if initiator else (second, first)
    handshake_hash = hs.symmetricstate.get_handshake_hash()

    for i in range(args.count):
        plaintext = recv.decrypt_with_ad(b"", read_frame(sock))
        if plaintext != to_peer(i):
            raise ValueError("transport message %d differs" % i)
    for i in range(args.count):
        write_frame(sock, send.encrypt_with_ad(b"", from_peer(i)))
    sock.shutdown(socket.SHUT_WR)
    print("ok " + handshake_hash.hex())
    sys.stdout.flush()


if __name__ == "__main__":
    try:
        main()
    except Exception as error:  # the test prints whatever went wrong
        print("failed: %r" % (error,))
        sys.exit(1)
