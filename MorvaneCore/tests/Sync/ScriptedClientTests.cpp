// The host as a device built on other implementations sees it: peers/scripted_client.py runs the
// opening with dissononce and writes and reads the records with cbor2, so a fault that the
// host's own client would mirror (a key of the wrong name, a refusal that never reaches the
// wire, a scope taken from the device's claim) shows here. Each device connects at one scope
// and sends a script; what the host answers is read back line by line.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ClientMsg.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/JSONValue.h"
#include "Support/SourceTree.h"
#include "SyncSupport/HostHarness.h"

namespace morvane::testing {
namespace {

std::string scriptedHex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// A message in the host's own coding, sent as it stands by the script.
std::string scriptedRaw(const ClientMsg& message) {
    std::vector<std::uint8_t> bytes;
    toCBOR(message).write(bytes);
    return "raw:" + scriptedHex(bytes);
}

std::string scriptedQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// A text field of a JSON object; empty when absent or not text.
std::string scriptedField(const JSONValue& object, const char* key) {
    const JSONValue* value = object[key];
    const std::string* text = value ? value->stringValue() : nullptr;
    return text ? *text : std::string();
}

struct ScriptedRun {
    std::vector<JSONValue> events;

    // The messages the host sent after the welcome, in order.
    std::vector<JSONValue> received() const {
        std::vector<JSONValue> messages;
        for (const JSONValue& event : events)
            if (scriptedField(event, "event") == "recv" && event["message"])
                messages.push_back(*event["message"]);
        return messages;
    }
    std::optional<JSONValue> welcome() const {
        for (const JSONValue& event : events)
            if (scriptedField(event, "event") == "welcome") return *event["message"];
        return std::nullopt;
    }
    bool ended() const {
        for (const JSONValue& event : events)
            if (scriptedField(event, "event") == "eof") return true;
        return false;
    }
    std::string transcript() const {
        std::string text;
        for (const JSONValue& event : events)
            text += event.canonicalString() + "\n";
        return text;
    }
};

// The "t" of a received message, and for an error its text.
std::string scriptedKind(const JSONValue& message) {
    return scriptedField(message, "t");
}

std::optional<std::string> scriptedErrorText(const JSONValue& message) {
    if (scriptedKind(message) != "error") return std::nullopt;
    for (const char* key : {"message", "error"}) {
        const JSONValue* value = message[key];
        if (!value) continue;
        if (value->stringValue()) return *value->stringValue();
        if (!scriptedField(*value, "message").empty()) return scriptedField(*value, "message");
    }
    return std::string("(no text)");
}

struct ScriptedDevice {
    DeviceIdentity identity = DeviceIdentity::generate();
    std::vector<std::string> arguments;
};

// Hands one end of a socketpair to the host and runs the script on the other, to its end.
ScriptedRun scriptedConnect(HostHarness& harness, const ScriptedDevice& device,
                            const std::vector<std::string>& send,
                            SyncTransportHint transport = SyncTransportHint::lan) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    if (::fcntl(fds[1], F_SETFD, 0) != 0) throw std::runtime_error("fcntl");
    const auto script = sourceTree() / "MorvaneCore/tests/Sync/peers/scripted_client.py";
    std::string command = "/usr/bin/python3 " + script.string() + " --fd " + std::to_string(fds[1]) +
                          " --static " + scriptedHex(device.identity.staticKey().rawRepresentation());
    for (const std::string& argument : device.arguments)
        command += " " + scriptedQuote(argument);
    for (const std::string& item : send)
        command += " --send " + scriptedQuote(item);
    command += " 2>&1";
    FILE* peer = ::popen(command.c_str(), "r");
    ::close(fds[1]);
    if (!peer) throw std::runtime_error("popen");
    auto hostEnd =
        std::make_shared<FDFrameChannel>(harness.io.get_executor(), fds[0], "scripted device", transport);
    if (!harness.listener->yield(hostEnd)) hostEnd->close();

    ScriptedRun run;
    char buffer[1 << 16];
    while (std::fgets(buffer, sizeof buffer, peer)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line.empty()) continue;
        try {
            run.events.push_back(JSONValue::parse(line));
        } catch (const std::exception&) {
            ADD_FAILURE() << "the script printed: " << line;
        }
    }
    ::pclose(peer);
    hostEnd->close();
    return run;
}

ScriptedDevice scriptedReconnecting(HostHarness& harness, DeviceScope scope, PeerKind kind,
                                    const std::string& claim = "control") {
    ScriptedDevice device;
    harness.seed(device.identity, kind, scope, "Scripted " + kind.rawValue());
    device.arguments = {"--host-key", scriptedHex(harness.hostIdentity.staticPublicKey()),
                        "--scope",    claim,
                        "--kind",     kind.rawValue()};
    return device;
}

TEST(ScriptedClient, EachScopeIsAdmittedOrRefusedWithTheHostsOwnTexts) {
    const SessionID session("S-1");
    struct Row {
        ClientMsg message;
        // The error each scope gets, view / approve / control; empty: admitted.
        const char* view;
        const char* approve;
        const char* control;
    };
    const char* low = "scope too low";
    const char* control = "control scope required";
    const std::vector<Row> rows = {
        {ClientMsg::sendInput(session, AgentInput{}), low, "", ""},
        {ClientMsg::approvalRespond(ApprovalID("A-1"), Decision::allow()), low, "", ""},
        {ClientMsg::interrupt(session), control, control, ""},
        {ClientMsg::renameSession(session, "Renamed"), control, control, ""},
        {ClientMsg::setTodoStatus(TodoID("t-1"), TodoStatus::done), control, control, ""},
        {ClientMsg::credentialRevoke({}), control, control, ""},
        {ClientMsg::cancelPairingCode(), control, control, ""},
    };
    for (DeviceScope scope : {DeviceScope::view, DeviceScope::approve, DeviceScope::control}) {
        SCOPED_TRACE(std::string(rawValue(scope)));
        HostHarness harness;
        ScriptedDevice device = scriptedReconnecting(harness, scope, PeerKind::iphone());
        std::vector<std::string> send;
        for (const Row& row : rows)
            send.push_back(scriptedRaw(row.message));
        // Reads at every scope: a snapshot of an unknown chat and a missing diff are refusals of
        // their own, and the connection answers a ping after all of it.
        send.push_back(scriptedRaw(ClientMsg::subscribe(Subscribe{session, std::nullopt, Verbosity::full})));
        send.push_back(scriptedRaw(ClientMsg::fetchDiff(session)));
        send.push_back(scriptedRaw(ClientMsg::ping()));
        const ScriptedRun run = scriptedConnect(harness, device, send);
        const auto welcome = run.welcome();
        ASSERT_TRUE(welcome) << run.transcript();
        EXPECT_EQ(scriptedField(*welcome, "grantedScope"), std::string(rawValue(scope)))
            << "the stored scope, whatever the device claims";

        std::vector<std::string> errors;
        bool pong = false;
        for (const JSONValue& message : run.received()) {
            if (auto text = scriptedErrorText(message)) errors.push_back(*text);
            if (scriptedKind(message) == "pong") pong = true;
        }
        std::vector<std::string> expected;
        for (const Row& row : rows) {
            const char* text = scope == DeviceScope::view      ? row.view
                               : scope == DeviceScope::approve ? row.approve
                                                               : row.control;
            if (*text) expected.push_back(text);
        }
        expected.push_back("no such session");
        expected.push_back("no diff for session");
        EXPECT_EQ(errors, expected) << run.transcript();
        EXPECT_TRUE(pong) << run.transcript();
    }
}

TEST(ScriptedClient, ClaimsBeyondWhatTheHostRecordedAreRefused) {
    HostHarness harness;
    const std::vector<std::uint8_t> secret = harness.openPairingWindow();

    // Pairing under another device's name: the identifier is not the proven key's.
    ScriptedDevice impostor;
    impostor.arguments = {"--psk",  scriptedHex(secret), "--device-id", std::string(64, 'e'), "--scope",
                          "control"};
    const ScriptedRun refused = scriptedConnect(harness, impostor, {});
    EXPECT_FALSE(refused.welcome()) << refused.transcript();
    EXPECT_FALSE(harness.store->device(std::string(64, 'e')));

    // An honest phone pairs, claims control and gets the window's scope.
    ScriptedDevice phone;
    phone.arguments = {"--psk", scriptedHex(secret), "--scope", "control"};
    const ScriptedRun paired = scriptedConnect(harness, phone, {});
    const auto welcome = paired.welcome();
    ASSERT_TRUE(welcome) << paired.transcript();
    EXPECT_EQ(scriptedField(*welcome, "grantedScope"), "approve");
    const auto stored = harness.store->device(phone.identity.hostID());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->scope, DeviceScope::approve);

    // The code paired that phone: a second device with the same secret finds no window.
    ScriptedDevice replay;
    replay.arguments = {"--psk", scriptedHex(secret), "--scope", "view"};
    const ScriptedRun replayed = scriptedConnect(harness, replay, {});
    EXPECT_FALSE(replayed.welcome()) << replayed.transcript();
    EXPECT_FALSE(harness.store->device(replay.identity.hostID()));

    // A hello that names another device changes nothing: the connection is the device whose
    // key the handshake proved, served at its stored scope.
    ScriptedDevice twoNames = scriptedReconnecting(harness, DeviceScope::view, PeerKind::mac());
    twoNames.arguments.push_back("--hello-device-id");
    twoNames.arguments.push_back(std::string(64, 'f'));
    const ScriptedRun mismatched =
        scriptedConnect(harness, twoNames, {scriptedRaw(ClientMsg::interrupt(SessionID("S-1")))});
    const auto served = mismatched.welcome();
    ASSERT_TRUE(served) << mismatched.transcript();
    EXPECT_EQ(scriptedField(*served, "grantedScope"), "view");
    EXPECT_FALSE(harness.store->device(std::string(64, 'f')));
}

TEST(ScriptedClient, RosterPushesAndCredentialTombstonesBelowControlChangeNothing) {
    HostHarness harness;
    MeshRosterPush roster;
    CredentialTombstone tombstone;
    struct Row {
        DeviceScope scope;
        PeerKind kind;
        bool rosterTaken;
        bool tombstonesTaken;
    };
    const std::vector<Row> rows = {
        {DeviceScope::approve, PeerKind::mac(), false, false},
        {DeviceScope::control, PeerKind::iphone(), false, true},
        {DeviceScope::control, PeerKind::mac(), true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(rawValue(row.scope)) + " " + row.kind.rawValue());
        const std::size_t rostersBefore = harness.bridge->count("mergeMeshRoster");
        const std::size_t revocationsBefore = harness.bridge->count("receiveCredentialRevocation");
        ScriptedDevice device = scriptedReconnecting(harness, row.scope, row.kind);
        const ScriptedRun run = scriptedConnect(harness, device,
                                                {scriptedRaw(ClientMsg::meshRoster(roster)),
                                                 scriptedRaw(ClientMsg::credentialRevoke({tombstone})),
                                                 scriptedRaw(ClientMsg::ping())});
        ASSERT_TRUE(run.welcome()) << run.transcript();
        EXPECT_EQ(harness.bridge->count("mergeMeshRoster") - rostersBefore, row.rosterTaken ? 1u : 0u)
            << run.transcript();
        EXPECT_EQ(harness.bridge->count("receiveCredentialRevocation") - revocationsBefore,
                  row.tombstonesTaken ? 1u : 0u)
            << run.transcript();
    }
}

TEST(ScriptedClient, AFrameThatIsNoMessageIsAnsweredAndTheConnectionGoesOn) {
    HostHarness harness;
    ScriptedDevice device = scriptedReconnecting(harness, DeviceScope::control, PeerKind::mac());
    // A map whose case this host does not know, then bytes that are no CBOR at all.
    const ScriptedRun run = scriptedConnect(
        harness, device,
        {"{\"t\": \"noSuchMessage\", \"x\": 1}", "raw:ff00ff", scriptedRaw(ClientMsg::ping())});
    ASSERT_TRUE(run.welcome()) << run.transcript();
    std::vector<std::string> errors;
    bool pong = false;
    for (const JSONValue& message : run.received()) {
        if (auto text = scriptedErrorText(message)) errors.push_back(*text);
        pong = pong || scriptedKind(message) == "pong";
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"undecodable frame", "undecodable frame"}))
        << run.transcript();
    EXPECT_TRUE(pong) << "the connection outlives a frame it cannot read\n" << run.transcript();
}

} // namespace
} // namespace morvane::testing
