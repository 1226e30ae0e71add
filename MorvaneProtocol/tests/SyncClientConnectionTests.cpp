/*
 * Runs a real `SyncClientConnection` over a Unix socket pair and checks the events it reports and
 * what reaches the other end. Most tests fill in a `SyncClientPeerRun`, call its `run()` once and
 * then compare the results it gathered: events as text, the peer's output and exit status, and the
 * proven host key. `run()` starts a Python host on the far end of the pair and drives the
 * `io_context` until the event stream ends. Two tests start no peer and hold the far end
 * themselves, to look at the raw bytes and the end of the stream.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/HandshakePreamble.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "NoiseTestSupport.h"
#include "Support/SourceTree.h"

using namespace morvane;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Turns an event into text so that a whole run can be compared as one list of strings. The visitor
// has no catch-all overload, so a new kind of event fails to compile until it is described here.
// Host messages show only their tag, so their contents are not compared.
std::string syncClientEventText(const SyncClientConnection::Event& event) {
    struct Describe {
        std::string operator()(const SyncClientConnection::Connecting&) const { return "connecting"; }
        std::string operator()(const SyncClientConnection::Ready&) const { return "ready"; }
        std::string operator()(const SyncClientConnection::WireErrorEvent& e) const {
            return "wireError " + std::string(rawValue(e.error.code)) + ": " + e.error.message;
        }
        std::string operator()(const SyncClientConnection::Failed&) const { return "failed"; }
        std::string operator()(const SyncClientConnection::Closed&) const { return "closed"; }
        std::string operator()(const SyncClientConnection::Removed&) const { return "removed"; }
        std::string operator()(const SyncClientConnection::Host& h) const {
            return "host " + std::string(h.message.tag());
        }
    };
    return std::visit(Describe{}, event);
}

// Builds one `--send` argument: the message's CBOR as hex, which the peer encrypts before sending.
// A `raw:` argument, by contrast, goes out without encryption.
std::string sealed(const HostMsg& message) {
    return "seal:" + noiseHexText(CBOREncoder().encode(message));
}

// Builds a welcome where only the parts the client judges can vary. Version 1 is accepted and 2 is
// refused; the channel matters in the test where the client has one of its own.
HostMsg welcomeFrom(std::int64_t version, std::optional<ReleaseChannel> channel = std::nullopt) {
    Welcome welcome;
    welcome.protocolVersion = version;
    welcome.grantedScope = DeviceScope::control;
    welcome.host = HostInfo{"host-id", "Studio"};
    welcome.channel = channel;
    return HostMsg::WelcomeCase{welcome};
}

// Shared by both ends: `run()` passes it to the peer as `--psk` and to the client through
// `Mode::pair`. The two must be equal for the pairing handshake to succeed.
const std::vector<std::uint8_t> syncClientPairingSecret(32, 0x5a);

// One client connection against the scripted host in a separate process. `onReady` runs on
// every `ready`; the run ends when the event stream does, or after a bound that fails the test.
struct SyncClientPeerRun {
    // The host's identity is made here and its static key handed to the peer, so a test can
    // compare the key the client proved with the one the host really holds.
    DeviceIdentity host = DeviceIdentity::generate();
    DeviceIdentity device = DeviceIdentity::generate();
    // Script steps in sending order. They are pasted into a shell command without quotes, so an
    // entry must not contain spaces or characters the shell treats specially.
    std::vector<std::string> sends;
    bool pairing = false;
    bool answerPings = false;
    bool hangUp = false;
    // The key the client expects of the host. Left empty, the host's true public key is used; a
    // test sets it to make the handshake fail.
    std::optional<std::vector<std::uint8_t>> knownHostKey;
    std::optional<ReleaseChannel> ownChannel;
    SyncClientConnection::Timing timing = SyncClientConnection::Timing::standard();
    // Runs inside the loop that reads events, so the next event is not taken until it returns.
    // When it is empty, the client is not told to hang up and the run needs another cause to end.
    std::function<asio::awaitable<void>(SyncClientConnection&)> onReady;
    // The run's own limit, after which it closes the channel itself.
    std::chrono::steady_clock::duration bound = 10s;

    std::vector<std::string> events;
    // When the first `ready` and the `closed` event were taken.
    std::optional<std::chrono::steady_clock::time_point> readyAt, closedAt;
    std::string peerOutput;
    // A raw `pclose` status, so 0 means a normal exit with code 0. It stays -1 if `run()` gives up
    // early, because a failed `ASSERT` leaves only `run()` and not the test that called it.
    int peerStatus = -1;
    std::optional<std::vector<std::uint8_t>> provenHostKey;

    void run() {
        // Both ends are created close-on-exec, then the flag is cleared on the peer's end alone.
        // The child therefore inherits `fds[1]` but not the client's end; with a copy of that, it
        // would not see end of file when the client closes.
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_EQ(::fcntl(fds[1], F_SETFD, 0), 0);
        const auto script =
            morvane::testing::sourceTree() / "MorvaneProtocol" / "tests" / "peers" / "sync_host_peer.py";
        std::string command = "/usr/bin/python3 " + script.string() + " --fd " + std::to_string(fds[1]) +
                              " --static " + noiseHexText(host.staticKey().rawRepresentation());
        if (pairing) command += " --psk " + noiseHexText(syncClientPairingSecret);
        if (answerPings) command += " --answer-pings";
        if (hangUp) command += " --hang-up";
        for (const std::string& send : sends)
            command += " --send " + send;
        // Joins the peer's error output to its normal output, so a Python traceback shows up in
        // the failure messages that print `peerOutput`.
        command += " 2>&1";
        // Once the child runs it has its own copy of `fds[1]`, so this process closes its copy
        // straight away. Left open, it would keep the socket alive after the peer exits and the
        // client would not notice the hang-up.
        FILE* peer = ::popen(command.c_str(), "r");
        ::close(fds[1]);
        ASSERT_NE(peer, nullptr);

        asio::io_context io;
        auto channel = std::make_shared<FDFrameChannel>(io.get_executor(), fds[0], "scripted host");
        SyncClientConnection::Settings settings;
        settings.deviceID = device.hostID();
        settings.deviceLabel = "Laptop";
        settings.releaseChannel = ownChannel;
        auto client = SyncClientConnection::make(
            io.get_executor(), channel, device, knownHostKey.value_or(host.staticPublicKey()),
            pairing ? SyncClientConnection::Mode::pair(syncClientPairingSecret)
                    : SyncClientConnection::Mode::reconnect(),
            settings, timing);
        auto stream = client->start();
        // Closing the channel makes the event stream end, which lets `io.run()` return. When the
        // timer is cancelled the handler still runs, but with an error code, and then leaves the
        // channel alone.
        asio::steady_timer limit(io, bound);
        limit.async_wait([&](boost::system::error_code ec) {
            if (!ec) channel->close();
        });
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // `next()` gives an empty value once the stream is over, which ends the loop.
                while (auto event = co_await stream->next()) {
                    events.push_back(syncClientEventText(*event));
                    // Taken before `onReady` runs, so time spent in the callback does not shift
                    // the moment recorded for this event. With several welcomes, `readyAt` keeps
                    // the first.
                    const auto now = std::chrono::steady_clock::now();
                    if (std::holds_alternative<SyncClientConnection::Ready>(*event) && !readyAt)
                        readyAt = now;
                    if (std::holds_alternative<SyncClientConnection::Closed>(*event)) closedAt = now;
                    if (std::holds_alternative<SyncClientConnection::Ready>(*event) && onReady)
                        co_await onReady(*client);
                }
                provenHostKey = co_await client->hostKey();
                // A pending timer counts as work for the `io_context`. Without the cancel,
                // `io.run()` would sit out the rest of `bound` after each finished run.
                limit.cancel();
            },
            asio::detached);
        io.run();

        // The output waits in the pipe until the loop above has ended. Reading stops when the peer
        // closes its output, and `pclose` then waits for the process and yields its status.
        char buffer[4096];
        while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, peer))
            peerOutput.append(buffer, n);
        peerStatus = ::pclose(peer);
    }
};

// The `onReady` for tests that have nothing to do after the welcome except leave.
asio::awaitable<void> syncClientHangUp(SyncClientConnection& client) {
    co_await client.disconnect();
}

} // namespace

// Every later host message is one event in arrival order: a second welcome is a second ready, an
// error does not end the link, and pongs, unknown types and authentic but malformed frames yield
// nothing.
TEST(SyncClientConnection, ReconnectDeliversHostMessagesInOrder) {
    SyncClientPeerRun run;
    // A valid message with one extra byte behind it. It is encrypted properly, so it passes
    // authentication and fails only when decoded.
    std::vector<std::uint8_t> trailing = CBOREncoder().encode(HostMsg(HostMsg::DirectGo{}));
    trailing.push_back(0x00);
    // Eight frames give five events: the pong, the unknown type "later" and the frame with the
    // extra byte yield none. Together with `connecting` and `closed` that makes the seven entries
    // expected below.
    run.sends = {sealed(welcomeFrom(1)),
                 sealed(HostMsg::DirectGo{}),
                 sealed(HostMsg::Pong{}),
                 "seal:" +
                     noiseHexText(CBOREncoder().encode(std::map<std::string, std::string>{{"t", "later"}})),
                 "seal:" + noiseHexText(trailing),
                 sealed(HostMsg::Error{WireError(WireError::Code::unsupported, "not here")}),
                 sealed(HostMsg::DirectDecline{{"busy"}}),
                 sealed(welcomeFrom(1))};
    // The first `ready` must return without hanging up, or the frames between the two welcomes
    // would not be seen. On the second, the peer's "got listPeers" line shows that a message sent
    // just before the disconnect still arrives.
    int readies = 0;
    run.onReady = [&](SyncClientConnection& client) -> asio::awaitable<void> {
        if (++readies < 2) co_return;
        co_await client.send(ClientMsg::ListPeers{});
        co_await client.disconnect();
    };
    run.run();
    EXPECT_EQ(run.events, (std::vector<std::string>{"connecting", "ready", "host directGo",
                                                    "wireError unsupported: not here", "host directDecline",
                                                    "ready", "closed"}));
    EXPECT_EQ(run.peerStatus, 0) << run.peerOutput;
    // An exact match, so it also shows that the client sent nothing else, such as a reply to the
    // frames it ignored.
    EXPECT_EQ(run.peerOutput,
              "preamble reconnect 1\nhello " + run.device.hostID() + " Laptop control\ngot listPeers\neof\n");
    EXPECT_EQ(run.provenHostKey, run.host.staticPublicKey());
}

TEST(SyncClientConnection, PairingLearnsTheHostKeyFromTheHandshake) {
    SyncClientPeerRun run;
    // Switches both ends to the pairing secret; the peer's first line must then report `pair`
    // where the reconnect test has `reconnect`.
    run.pairing = true;
    run.sends = {sealed(welcomeFrom(1))};
    run.onReady = syncClientHangUp;
    run.run();
    EXPECT_EQ(run.events, (std::vector<std::string>{"connecting", "ready", "closed"}));
    EXPECT_EQ(run.peerOutput, "preamble pair 1\nhello " + run.device.hostID() + " Laptop control\neof\n");
    EXPECT_EQ(run.provenHostKey, run.host.staticPublicKey());
}

// One way for a connection to fail before it is ready. `event` is the single error expected
// between `connecting` and `closed`. `hangUp` comes last and has a default, so the rows that don't
// need it can leave it out.
struct SyncClientRefusalCase {
    const char* name;
    std::vector<std::string> sends;
    std::optional<ReleaseChannel> ownChannel;
    bool wrongHostKey;
    const char* event;
    bool hangUp = false;
};

class SyncClientRefusal : public ::testing::TestWithParam<SyncClientRefusalCase> {};

// A connection step that fails ends in exactly one error event, then `closed`.
TEST_P(SyncClientRefusal, EndsWithOneErrorThenClosed) {
    SyncClientPeerRun run;
    run.sends = GetParam().sends;
    run.ownChannel = GetParam().ownChannel;
    run.hangUp = GetParam().hangUp;
    // A fresh identity's key has nothing to do with the peer's. The client encrypts its first
    // handshake message to that key, so the host cannot open it and the handshake ends there.
    if (GetParam().wrongHostKey) run.knownHostKey = DeviceIdentity::generate().staticPublicKey();
    run.run();
    // Comparing the complete list catches a second error, a stray `ready` and a missing `closed`
    // alike.
    EXPECT_EQ(run.events, (std::vector<std::string>{"connecting", GetParam().event, "closed"}))
        << run.peerOutput;
}

// Before the welcome, an error from the host ends the connection and its own code and text are
// passed on ("revoked"); after `ready`, the same kind of message is just an event. In the other
// rows the client supplies the text. A handshake that breaks and a close after the handshake share
// the code `unauthorized` and differ only in that text. The case names become part of the test
// names, so they must be unique and use only characters GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(
    SyncClientSteps, SyncClientRefusal,
    ::testing::Values(
        SyncClientRefusalCase{
            "WrongHostKey", {}, std::nullopt, true, "wireError unauthorized: handshake closed"},
        SyncClientRefusalCase{"OtherVersion",
                              {sealed(welcomeFrom(2))},
                              std::nullopt,
                              false,
                              "wireError protocolVersion: protocol mismatch"},
        SyncClientRefusalCase{"HostRefusesHello",
                              {sealed(HostMsg::Error{WireError(WireError::Code::unauthorized, "revoked")})},
                              std::nullopt,
                              false,
                              "wireError unauthorized: revoked"},
        SyncClientRefusalCase{"NotAWelcome",
                              {sealed(HostMsg::DirectGo{})},
                              std::nullopt,
                              false,
                              "wireError malformed: expected welcome"},
        SyncClientRefusalCase{"ChannelMismatch",
                              {sealed(welcomeFrom(1, ReleaseChannel::release))},
                              ReleaseChannel::beta,
                              false,
                              "wireError channelMismatch: host is release build; this remote is beta"},
        SyncClientRefusalCase{"ClosedBeforeWelcome",
                              {},
                              std::nullopt,
                              false,
                              "wireError unauthorized: closed before welcome",
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

// A frame that fails authentication leaves the receive nonce behind, so nothing later could be
// opened: the client ends the link instead of staying connected and deaf.
TEST(SyncClientConnection, UnauthenticatedFrameEndsTheConnection) {
    SyncClientPeerRun run;
    // The 40 raw bytes were not encrypted by the session, so they cannot authenticate. The
    // `directGo` behind them is properly sealed, yet must not show up as an event. No `onReady` is
    // set, so it is not the test that hangs up.
    run.sends = {sealed(welcomeFrom(1)), "raw:" + noiseHexText(std::vector<std::uint8_t>(40, 0x33)),
                 sealed(HostMsg::DirectGo{})};
    run.run();
    EXPECT_EQ(run.events, (std::vector<std::string>{"connecting", "ready", "closed"}));
    EXPECT_EQ(run.peerStatus, 0) << run.peerOutput;
}

TEST(SyncClientConnection, SilencePastTheLimitClosesTheLink) {
    SyncClientPeerRun run;
    // Short times keep the test quick. The peer is not told to answer pings, so after its welcome
    // nothing more arrives and the client has to close by itself.
    run.timing = {20ms, 100ms, 10ms};
    run.sends = {sealed(welcomeFrom(1))};
    run.run();
    EXPECT_EQ(run.events, (std::vector<std::string>{"connecting", "ready", "closed"}));
    // Searched for instead of matched exactly, since the number of pings sent before the limit
    // depends on scheduling. The closing "eof" shows that the socket was really shut.
    EXPECT_NE(run.peerOutput.find("got ping\n"), std::string::npos) << run.peerOutput;
    EXPECT_TRUE(run.peerOutput.ends_with("eof\n")) << run.peerOutput;
}

// With the standard timing, a host that goes silent after its welcome (every frame of it dropped)
// is given up after more than the 10 s limit and within 15 s of its last frame.
TEST(SyncClientConnection, StandardTimingGivesUpASilentHostWithinFifteenSeconds) {
    SyncClientPeerRun run;
    // The default bound of 10 s equals the silence limit under test, so the run's own timer could
    // close the channel first and hide what the client does.
    run.bound = 60s;
    run.sends = {sealed(welcomeFrom(1))};
    run.run();
    EXPECT_EQ(run.events, (std::vector<std::string>{"connecting", "ready", "closed"}));
    // Both times are dereferenced next, so the test must stop here if either event did not come.
    ASSERT_TRUE(run.readyAt && run.closedAt);
    const auto silent = *run.closedAt - *run.readyAt;
    // Accepts a gap above 10 s and below 16.5 s: a link closed 12 s after `ready` passes, while
    // one closed at 9 s or 17 s fails.
    EXPECT_GT(silent, 10s);
    // The welcome came just before `ready`; a loaded machine fires the last tick a little late.
    EXPECT_LT(silent, 15s + 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(silent).count();
    EXPECT_NE(run.peerOutput.find("got ping\n"), std::string::npos) << run.peerOutput;
}

// The link outlives its silence limit several times over while every ping is answered; each step
// waits for the answer to a probe, and the client hangs up itself once the limit has passed
// three times. A link closed for silence would leave the probes unanswered.
TEST(SyncClientConnection, HostThatAnswersPingsStaysConnected) {
    SyncClientPeerRun run;
    run.timing = {20ms, 500ms, 10ms};
    run.answerPings = true;
    run.sends = {sealed(welcomeFrom(1))};
    int answered = 0, unanswered = 0;
    run.onReady = [&](SyncClientConnection& client) -> asio::awaitable<void> {
        const auto readyAt = std::chrono::steady_clock::now();
        // Three times the 500 ms limit makes the link last at least 1.5 s. Each probe waits for
        // its answer, so the loop does not spin, and the first unanswered probe ends it.
        while (std::chrono::steady_clock::now() - readyAt < 3 * run.timing.silenceLimit && unanswered == 0) {
            // The 5 s wait is far longer than the silence limit, so a slow answer is not mistaken
            // for a dead link.
            const bool alive = co_await client.probeAlive(5s);
            ++(alive ? answered : unanswered);
        }
        co_await client.disconnect();
    };
    run.run();
    EXPECT_EQ(unanswered, 0) << answered << " probes answered first";
    EXPECT_EQ(run.events, (std::vector<std::string>{"connecting", "ready", "closed"}));
}

// Only a frame that arrives after the probe began counts; a zero wait still sends the ping.
TEST(SyncClientConnection, ProbeCountsOnlyFramesAfterItBegan) {
    SyncClientPeerRun run;
    // The long times keep the regular pings out of this short run, so the two "got ping" lines
    // expected below come from the two probes.
    run.timing = {10s, 20s, 10ms};
    run.sends = {sealed(welcomeFrom(1))};
    std::vector<bool> probes;
    run.onReady = [&](SyncClientConnection& client) -> asio::awaitable<void> {
        // The welcome has already arrived, yet this probe returns false because that frame came
        // before it began. Its ping still goes out, and the second probe may be satisfied by the
        // answer to either ping.
        probes.push_back(co_await client.probeAlive(0ms));
        probes.push_back(co_await client.probeAlive(2s));
        co_await client.disconnect();
    };
    run.answerPings = true;
    run.run();
    EXPECT_EQ(probes, (std::vector<bool>{false, true}));
    EXPECT_EQ(run.peerOutput, "preamble reconnect 1\nhello " + run.device.hostID() +
                                  " Laptop control\ngot ping\ngot ping\neof\n");
}

// `start()` is not called, so there is no session to encrypt with. `send` must return without
// writing and `probeAlive` must report false instead of hanging.
TEST(SyncClientConnection, WithoutSessionNothingIsSentAndNoProbeSucceeds) {
    asio::io_context io;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto channel = std::make_shared<FDFrameChannel>(io.get_executor(), fds[0], "nobody");
    auto client = SyncClientConnection::make(
        io.get_executor(), channel, DeviceIdentity::generate(), DeviceIdentity::generate().staticPublicKey(),
        SyncClientConnection::Mode::reconnect(), {}, SyncClientConnection::Timing::standard());
    // Empty means the coroutine has not got this far, which is different from a probe that
    // returned false.
    std::optional<bool> probed;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await client->send(ClientMsg::ListPeers{});
            probed = co_await client->probeAlive(1s);
        },
        asio::detached);
    // Up to 200 rounds of 10 ms allow about 2 s, twice the probe's own wait, so even a probe that
    // uses its full second can finish.
    for (int i = 0; i < 200 && !probed; ++i)
        io.run_for(10ms);
    EXPECT_EQ(probed, false);
    channel->close();
    // An `io_context` that ran out of work stays stopped until it is restarted; without this,
    // `poll()` would run none of the handlers left by the close.
    io.restart();
    io.poll();
    char byte;
    // Zero means end of file with no data before it. A stray byte would return 1, and an end still
    // open would return -1, as `MSG_DONTWAIT` keeps the call from blocking.
    EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), 0) << "not a byte went out";
    ::close(fds[1]);
}

// A host that never answers the first handshake message: hanging up mid-handshake still ends in
// one error and `closed`, and the client's end of the socket is released.
TEST(SyncClientConnection, DisconnectDuringTheHandshakeEndsTheStream) {
    asio::io_context io;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto channel = std::make_shared<FDFrameChannel>(io.get_executor(), fds[0], "silent host");
    const DeviceIdentity device = DeviceIdentity::generate();
    SyncClientConnection::Settings settings;
    // The same ID goes into the preamble built below to work out the expected length, so the two
    // must match.
    settings.deviceID = device.hostID();
    auto client = SyncClientConnection::make(
        io.get_executor(), channel, device, DeviceIdentity::generate().staticPublicKey(),
        SyncClientConnection::Mode::reconnect(), settings, SyncClientConnection::Timing::standard());
    auto stream = client->start();
    std::vector<std::string> events;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto event = co_await stream->next())
                events.push_back(syncClientEventText(*event));
            ended = true;
        },
        asio::detached);
    // The hang-up comes once the preamble and the first handshake message (IK, 96 bytes) are at
    // the host's end, framed.
    const std::size_t opening = 4 +
                                CBOREncoder()
                                    .encode(HandshakePreamble{HandshakePreamble::currentVersion,
                                                              HandshakeMode::reconnect, settings.deviceID})
                                    .size() +
                                4 + 96;
    std::vector<char> peeked(opening);
    bool hungUp = false;
    // Gives up after about 10 s. `MSG_PEEK` leaves the bytes in the socket for the count at the
    // end, and a shorter result means the opening is not complete yet. `hungUp` makes sure the
    // disconnect is started only once.
    for (int i = 0; i < 1000 && !ended; ++i) {
        io.run_for(10ms);
        if (!hungUp && ::recv(fds[1], peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT) ==
                           static_cast<ssize_t>(opening)) {
            hungUp = true;
            asio::co_spawn(io, client->disconnect(), asio::detached);
        }
    }
    ASSERT_TRUE(hungUp) << "the opening never reached the host's end";
    ASSERT_TRUE(ended);
    EXPECT_EQ(events,
              (std::vector<std::string>{"connecting", "wireError unauthorized: handshake closed", "closed"}));
    // The preamble and the first handshake message went out; after them the client's end is shut.
    std::vector<char> sent(4096);
    // Drains what the client sent until `recv` stops returning data. The last value tells the two
    // endings apart: 0 is end of file, -1 means the socket is empty but still open.
    ssize_t got = 0, n;
    while ((n = ::recv(fds[1], sent.data(), sent.size(), MSG_DONTWAIT)) > 0)
        got += n;
    EXPECT_GT(got, 0);
    EXPECT_EQ(n, 0) << "the client's end is still open";
    ::close(fds[1]);
}
