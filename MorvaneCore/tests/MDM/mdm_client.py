#!/usr/bin/env python3
"""A scripted MDM client for the server's tests: enrolls, drains the command endpoint, and tries
the hostile requests the server must refuse. Prints one JSON object with what it saw."""

import argparse
import http.client
import json
import plistlib
import socket
import ssl
import base64

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.serialization import pkcs7


def load_signer(cert_path, key_path):
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return cert, key


def sign(body, signer):
    cert, key = signer
    der = (pkcs7.PKCS7SignatureBuilder().set_data(body).add_signer(cert, key, hashes.SHA256())
           .sign(serialization.Encoding.DER,
                 [pkcs7.PKCS7Options.DetachedSignature, pkcs7.PKCS7Options.NoAttributes,
                  pkcs7.PKCS7Options.Binary]))
    return base64.b64encode(der).decode()


def tls_context(ca):
    ctx = ssl.create_default_context(cafile=ca)
    ctx.check_hostname = True
    return ctx


class PinnedConnection(http.client.HTTPSConnection):
    """Reaches the server at an address while checking its certificate for the DNS name."""

    def __init__(self, address, port, name, ctx):
        super().__init__(name, port, context=ctx, timeout=60)
        self.address = address

    def connect(self):
        raw = socket.create_connection((self.address, self.port), self.timeout)
        self.sock = self._context.wrap_socket(raw, server_hostname=self.host)


def request(conn, method, path, message, signer):
    body = plistlib.dumps(message, fmt=plistlib.FMT_XML)
    headers = {"Content-Type": "application/x-apple-aspen-mdm", "Mdm-Signature": sign(body, signer)}
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    return response.status, response.read(), response.getheader("Connection")


def enroll(args):
    signer = load_signer(args.cert, args.key)
    conn = PinnedConnection(args.address, args.port, args.dns, tls_context(args.ca))
    udid = "5A3C9E1B-0000-4000-8000-00000000AB12"
    seen = {"checkin": [], "polls": [], "commands": []}
    status, _, _ = request(conn, "POST", "/checkin", {"MessageType": "Authenticate", "UDID": udid,
                                                      "Topic": args.topic}, signer)
    seen["checkin"].append(status)
    status, _, _ = request(conn, "PUT", "/checkin", {"MessageType": "TokenUpdate", "UDID": udid,
                                                     "Token": bytes([1, 0xab]), "PushMagic": "magic",
                                                     "Topic": args.topic}, signer)
    seen["checkin"].append(status)
    report = {"Status": "Idle", "UDID": udid}
    for _ in range(20):
        status, body, _ = request(conn, "PUT", "/server?poll=1", report, signer)
        seen["polls"].append(status)
        if status != 200 or not body:
            break
        command = plistlib.loads(body)
        inner = command["Command"]
        seen["commands"].append({"uuid": command["CommandUUID"], "type": inner["RequestType"],
                                 "payload": inner.get("Payload", b"").decode("utf-8", "replace")})
        # The first delivery is answered with a status that does not settle it, so the same
        # command comes back once before it is acknowledged.
        if len(seen["commands"]) == 1:
            report = {"Status": "NotNow", "UDID": udid, "CommandUUID": command["CommandUUID"]}
        else:
            report = {"Status": "Acknowledged", "UDID": udid, "CommandUUID": command["CommandUUID"]}
    conn.close()
    return seen


def raw_exchange(args, data, chunked_body=None):
    """Sends raw bytes over one TLS connection; the status code, or "closed" when none came."""
    ctx = tls_context(args.ca)
    with socket.create_connection((args.address, args.port), 60) as raw:
        with ctx.wrap_socket(raw, server_hostname=args.dns) as tls:
            try:
                tls.sendall(data)
                if chunked_body is not None:
                    tls.sendall(chunked_body)
            except OSError:
                pass
            received = b""
            try:
                while b"\r\n\r\n" not in received:
                    part = tls.recv(65536)
                    if not part:
                        break
                    received += part
            except OSError:
                pass
            if not received.startswith(b"HTTP/1.1 "):
                return "closed"
            status = received.split(b" ")[1].decode()
            if b"connection: close" not in received.lower():
                return status
            # After a refusal the server closes the connection: the next read ends.
            try:
                tls.settimeout(60)
                while True:
                    if not tls.recv(65536):
                        return status + " closed"
            except (OSError, ssl.SSLError):
                return status + " closed"


def hostile(args):
    signer = load_signer(args.cert, args.key)
    wrong = load_signer(args.wrong_cert, args.wrong_key)
    body = plistlib.dumps({"MessageType": "Authenticate", "UDID": "U"}, fmt=plistlib.FMT_XML)

    def post(extra_headers, payload=body):
        head = "POST /checkin HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n%s\r\n" % (
            args.dns, len(payload), "".join("%s: %s\r\n" % kv for kv in extra_headers))
        return raw_exchange(args, head.encode() + payload)

    results = {
        "signed": post([("Mdm-Signature", sign(body, signer))]),
        "unsigned": post([]),
        "signatureOfAnotherBody": post([("Mdm-Signature", sign(body + b" ", signer))]),
        "signatureByWrongCertificate": post([("Mdm-Signature", sign(body, wrong))]),
        "signatureNotBase64": post([("Mdm-Signature", "!!!!")]),
        "oversizedContentLength": raw_exchange(
            args, b"POST /checkin HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n", b"x" * 65536),
        "negativeContentLength": raw_exchange(args, b"POST /checkin HTTP/1.1\r\nContent-Length: -5\r\n\r\n"),
        "oversizedHead": raw_exchange(args, b"POST /checkin HTTP/1.1\r\nX-Pad: " + b"a" * 70000 + b"\r\n\r\n"),
        "oneWordRequestLine": raw_exchange(args, b"GARBAGE\r\n\r\n"),
        "notUTF8Head": raw_exchange(args, b"POST /\xff\xfe HTTP/1.1\r\n\r\n"),
    }
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["enroll", "hostile"])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dns", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--wrong-cert")
    parser.add_argument("--wrong-key")
    parser.add_argument("--topic", default="")
    args = parser.parse_args()
    print(json.dumps(enroll(args) if args.mode == "enroll" else hostile(args)))


if __name__ == "__main__":
    main()
