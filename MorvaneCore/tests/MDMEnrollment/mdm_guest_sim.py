#!/usr/bin/env python3
"""A simulated macOS base guest for the MDM policy pass: it speaks the guest agent's protocol on a
Unix socket (ping, exec), answers the commands the enrollment runs the way a macOS guest would,
and acts as the guest's MDM client over real HTTPS: it reads only the enrollment profile staged in
the shared folder (root certificate, PKCS#12 device identity, server URLs, topic), checks in with
requests signed by that identity and answers the queued InstallProfile commands.

What the guest remembers between boots (enrollment, installed profiles, its device identity) is
kept in --state, as a real disk would keep it.

Modes of its MDM client: "ack" acknowledges every command, "refuse-second" answers the second
command with an Error, "never-ack" takes a command and never reports on it."""

import argparse
import base64
import json
import os
import plistlib
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

ARGS = None
LOCK = threading.Lock()
POLLING = threading.Lock()
UDID = "5A3C9E1B-0000-4000-8000-00000000AB12"


def log(text):
    with open(ARGS.log, "a") as f:
        f.write(time.strftime("%H:%M:%S ") + text + "\n")


def load_state():
    try:
        with open(ARGS.state) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {"enrolled": False, "installed": []}


def save_state(state):
    tmp = ARGS.state + ".tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, ARGS.state)


def share_file(name):
    return os.path.join(ARGS.share, name)


# ---- the guest's MDM client ------------------------------------------------------------------

def read_enrollment_profile():
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.serialization import pkcs12
    from cryptography import x509
    with open(share_file("morvane-mdm-enroll.mobileconfig"), "rb") as f:
        profile = plistlib.load(f)
    found = {}
    for payload in profile["PayloadContent"]:
        kind = payload["PayloadType"]
        if kind == "com.apple.security.root":
            found["root"] = x509.load_der_x509_certificate(payload["PayloadContent"]).public_bytes(
                serialization.Encoding.PEM).decode()
        elif kind == "com.apple.security.pkcs12":
            key, cert, _ = pkcs12.load_key_and_certificates(payload["PayloadContent"],
                                                            payload["Password"].encode())
            found["cert"] = cert.public_bytes(serialization.Encoding.PEM).decode()
            found["key"] = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()).decode()
        elif kind == "com.apple.mdm":
            found["checkin"] = payload["CheckInURL"]
            found["server"] = payload["ServerURL"]
            found["topic"] = payload["Topic"]
    return found


def mdm_connection(identity):
    sys.path.insert(0, ARGS.mdm_client_dir)
    import mdm_client
    folder = os.path.dirname(ARGS.state)
    paths = {}
    for name in ("root", "cert", "key"):
        paths[name] = os.path.join(folder, "guest-" + name + ".pem")
        with open(paths[name], "w") as f:
            f.write(identity[name])
        os.chmod(paths[name], 0o600)
    url = urllib.parse.urlparse(identity["server"])
    # The hosts file pins the server's name to the gateway, where the host listens.
    conn = mdm_client.PinnedConnection(ARGS.gateway, url.port, url.hostname, mdm_client.tls_context(paths["root"]))
    signer = mdm_client.load_signer(paths["cert"], paths["key"])
    return mdm_client, conn, signer


def check_in(identity):
    mdm_client, conn, signer = mdm_connection(identity)
    path = urllib.parse.urlparse(identity["checkin"]).path
    for message in ({"MessageType": "Authenticate", "UDID": UDID, "Topic": identity["topic"]},
                    {"MessageType": "TokenUpdate", "UDID": UDID, "Token": bytes([1, 0xab]),
                     "PushMagic": "magic", "Topic": identity["topic"]}):
        status, _, _ = mdm_client.request(conn, "PUT", path, message, signer)
        log("checkin %s -> %s" % (message["MessageType"], status))
        if status != 200:
            raise RuntimeError("check-in refused with %s" % status)
    conn.close()


def poll_commands():
    if not POLLING.acquire(blocking=False):
        return
    try:
        with LOCK:
            state = load_state()
        identity = state["identity"]
        mdm_client, conn, signer = mdm_connection(identity)
        path = urllib.parse.urlparse(identity["server"]).path
        report = {"Status": "Idle", "UDID": UDID}
        delivered = 0
        for _ in range(40):
            status, body, _ = mdm_client.request(conn, "PUT", path, report, signer)
            if status != 200 or not body:
                log("poll ended with %s" % status)
                break
            command = plistlib.loads(body)
            uuid = command["CommandUUID"]
            inner = command["Command"]
            delivered += 1
            identifier = plistlib.loads(inner["Payload"])["PayloadIdentifier"]
            log("command %s %s %s" % (inner["RequestType"], uuid, identifier))
            if ARGS.mode == "never-ack":
                break
            if ARGS.mode == "refuse-second" and delivered == 2:
                report = {"Status": "Error", "UDID": UDID, "CommandUUID": uuid,
                          "ErrorChain": [{"ErrorCode": 4001, "ErrorDomain": "MCProfileErrorDomain",
                                          "LocalizedDescription": "The profile was refused."}]}
                continue
            with LOCK:
                state = load_state()
                if identifier not in state["installed"]:
                    state["installed"].append(identifier)
                save_state(state)
            report = {"Status": "Acknowledged", "UDID": UDID, "CommandUUID": uuid}
        conn.close()
    except Exception as error:  # the next nudge tries again, as mdmclient would
        log("poll failed: %r" % error)
    finally:
        POLLING.release()


def approve_enrollment():
    """What System Settings does once the user approved the profile: the device enrolls."""
    identity = read_enrollment_profile()
    check_in(identity)
    with LOCK:
        state = load_state()
        state["enrolled"] = True
        state["identity"] = identity
        save_state(state)
    log("enrolled (User Approved)")
    threading.Thread(target=poll_commands, daemon=True).start()


def approval_shown_installed():
    if not ARGS.approval:
        return False
    try:
        with open(ARGS.approval) as f:
            return f.readline().strip() == "installed"
    except OSError:
        return False


# ---- the guest's shell -----------------------------------------------------------------------

def run_command(command):
    """(exit code, stdout, stderr) of one command as the simulated macOS guest runs it."""
    if command.startswith("/bin/bash ") and "mdm-enroll.sh" in command:
        if not all(os.path.exists(share_file(n)) for n in
                   ("mdm-enroll.sh", "morvane-mdm-ca.cer", "morvane-mdm-enroll.mobileconfig")):
            return 1, "", "[mdm-enroll] staged files are missing\n"
        return 0, "[mdm-enroll] pinned the MDM server to %s\nMDM_ENROLL_STAGED\n" % ARGS.gateway, ""
    if "PREFLIGHT" in command:
        return 0, preflight(), ""
    if command.startswith("open ") and "morvane-mdm-enroll.mobileconfig" in command:
        with LOCK:
            state = load_state()
            state["profileOpened"] = True
            save_state(state)
        if not ARGS.approval:
            approve_enrollment()
        return 0, "MDM_ENROLL_PROFILE_OPENED\n", ""
    if "profiles status -type enrollment" in command and "echo" not in command:
        with LOCK:
            state = load_state()
        if not state.get("enrolled") and state.get("profileOpened") and approval_shown_installed():
            approve_enrollment()
            with LOCK:
                state = load_state()
        if state.get("enrolled"):
            return 0, "Enrolled via DEP: No\nMDM enrollment: Yes (User Approved)\n", ""
        return 0, "Enrolled via DEP: No\nMDM enrollment: No\n", ""
    if "profiles renew -type enrollment" in command or "launchctl kickstart" in command:
        with LOCK:
            enrolled = load_state().get("enrolled")
        if enrolled:
            threading.Thread(target=poll_commands, daemon=True).start()
        return 0, "", ""
    if "profiles show -type configuration" in command:
        with LOCK:
            installed = load_state()["installed"]
        items = [{"PayloadIdentifier": i, "PayloadDisplayName": i} for i in installed]
        return 0, plistlib.dumps({"_computerlevel": items}, fmt=plistlib.FMT_XML).decode(), ""
    if "route -n get default" in command and "/etc/hosts" in command:
        return 0, "", ""
    if "route -n get default" in command:
        return 0, ARGS.gateway + "\n", ""
    if "echo GRANTED" in command:
        if ARGS.consent == "granted":
            return 0, "GRANTED\n", ""
        time.sleep(3600)  # the listing waits on the consent prompt
        return 1, "", ""
    return 0, "", ""


def preflight():
    reach = 0
    try:
        identity = read_enrollment_profile()
        url = urllib.parse.urlparse(identity["checkin"])
        folder = os.path.dirname(ARGS.state)
        root = os.path.join(folder, "preflight-root.pem")
        with open(root, "w") as f:
            f.write(identity["root"])
        ctx = ssl.create_default_context(cafile=root)
        with socket.create_connection((ARGS.gateway, url.port), 30) as raw:
            with ctx.wrap_socket(raw, server_hostname=url.hostname):
                reach = 1
        profile = "plist"
    except Exception as error:
        log("pre-flight: %r" % error)
        profile = "plist" if os.path.exists(share_file("morvane-mdm-enroll.mobileconfig")) else "0"
    return "PREFLIGHT reach=%d profile=%s ssl=0 tls=%d identity=ok\n" % (reach, profile, reach)


# ---- the agent's protocol --------------------------------------------------------------------

def frame(conn, tag, data):
    conn.sendall((json.dumps({"t": tag, "d": base64.b64encode(data.encode()).decode()}) + "\n").encode())


def serve(conn):
    with conn:
        reader = conn.makefile("rb")
        for line in reader:
            request = json.loads(line)
            op = request.get("op")
            if op == "ping":
                conn.sendall(b'{"ok":true,"version":2}\n')
            elif op == "exec":
                command = request["command"]
                log("exec " + command.replace("\n", " / ")[:400])
                code, out, err = run_command(command)
                if out:
                    frame(conn, "o", out)
                if err:
                    frame(conn, "e", err)
                conn.sendall((json.dumps({"t": "x", "code": code}) + "\n").encode())
                return
            else:
                conn.sendall(b'{"ok":false,"error":"unknown op"}\n')


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--share", required=True)
    parser.add_argument("--state", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--mdm-client-dir", required=True)
    parser.add_argument("--gateway", default="10.0.2.2")
    parser.add_argument("--mode", default="ack", choices=["ack", "never-ack", "refuse-second"])
    parser.add_argument("--approval")
    parser.add_argument("--consent", default="granted", choices=["granted", "blocked"])
    ARGS = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(ARGS.socket)
    listener.listen(16)
    log("booted")
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
