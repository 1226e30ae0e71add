// A live session against an independent Noise implementation (Debian's python3-dissononce),
// both roles, both patterns, over a socketpair with our 4-byte framing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "NoiseTestSupport.h"
#include "Support/SourceTree.h"

using namespace morvane;

namespace {

// Also passed to the peer as --count, so both sides agree on how many messages to expect.
constexpr int livePeerMessages = 1000;

// The text for message i, followed by i % 5 runs of all 256 byte values. Lengths go from 10 bytes
// (i = 0) to 1036 (i = 999), so the framing meets short and long messages as well as bytes such as
// zero and newline.
std::vector<std::uint8_t> messageToLivePeer(int i) {
    std::string head = "to-peer " + std::to_string(i) + " ";
    std::vector<std::uint8_t> out(head.begin(), head.end());
    for (int round = 0; round < i % 5; ++round)
        for (int byte = 0; byte < 256; ++byte)
            out.push_back(static_cast<std::uint8_t>(byte));
    return out;
}

// The text we expect from the peer as message i, padded with i % 300 letters: none for 0, 299 for
// 299, none again for 300. The index is part of the text, so a lost or swapped message shows up as
// a mismatch.
std::vector<std::uint8_t> messageFromLivePeer(int i) {
    const std::string text =
        "from-peer " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 300), 'z');
    return {text.begin(), text.end()};
}

// One run of the live test. With pairing set, both sides get a shared secret and use the pairing
// pattern; without it they reconnect. The name becomes the suffix of the test's name.
struct LivePeerCase {
    const char* name;
    bool peerInitiates;
    bool pairing;
};

class NoiseLivePeer : public ::testing::TestWithParam<LivePeerCase> {};

} // namespace

TEST_P(NoiseLivePeer, HandshakeAndAThousandMessagesEachWay) {
    const LivePeerCase& param = GetParam();
    const auto ours = DeviceIdentity::generate(), theirs = DeviceIdentity::generate();
    std::optional<std::vector<std::uint8_t>> psk;
    if (param.pairing)
        psk = std::vector<std::uint8_t>{0x21, 0x76, 0x65, 0x72, 0x79, 0x73, 0x65, 0x63, 0x72, 0x65, 0x74,
                                        0x76, 0x65, 0x72, 0x79, 0x73, 0x65, 0x63, 0x72, 0x65, 0x74, 0x76,
                                        0x65, 0x72, 0x79, 0x73, 0x65, 0x63, 0x72, 0x65, 0x74, 0x21};
    // As responder we are not told the peer's static key and have to learn it from the handshake,
    // which the check of remoteStatic at the end confirms.
    HandshakeDriver driver = param.peerInitiates
                                 ? NoiseSession::makeResponder(ours, psk)
                                 : NoiseSession::makeInitiator(ours, theirs.staticPublicKey(), psk);

    int fds[2];
    // Both ends start as close-on-exec. If the interpreter inherited our end too, it would hold
    // the socket open itself and never see end of file after we close.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The peer's end alone is inherited by the interpreter.
    ASSERT_EQ(::fcntl(fds[1], F_SETFD, 0), 0);
    const auto script =
        morvane::testing::sourceTree() / "MorvaneProtocol" / "tests" / "peers" / "noise_peer.py";
    std::string command = "/usr/bin/python3 " + script.string() + " --fd " + std::to_string(fds[1]) +
                          " --role " + (param.peerInitiates ? "initiator" : "responder") + " --static " +
                          noiseHexText(theirs.staticKey().rawRepresentation()) + " --remote " +
                          noiseHexText(ours.staticPublicKey()) + " --count " +
                          std::to_string(livePeerMessages);
    if (psk) command += " --psk " + noiseHexText(*psk);
    // Error output joins the pipe, so a Python traceback ends up in the failure message below.
    command += " 2>&1";
    // The child gets its copy of fds[1] here, so ours can be closed right after and not before. If
    // we kept it open, our reads would not end when the peer exits.
    FILE* peer = ::popen(command.c_str(), "r");
    ::close(fds[1]);
    ASSERT_NE(peer, nullptr);

    boost::asio::io_context context;
    FDFrameChannel channel(context.get_executor(), fds[0], "dissononce");
    std::vector<std::uint8_t> handshakeHash, remoteStatic;
    int received = 0;
    std::string failure;
    // Limits the exchange to 30 seconds. Closing the channel ends a wait for a frame that never
    // comes; when the timer is cancelled instead, ec is set and the handler does nothing.
    boost::asio::steady_timer deadline(context, std::chrono::seconds(30));
    deadline.async_wait([&](boost::system::error_code ec) {
        if (!ec) channel.close();
    });
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> {
            try {
                // The same frame stream serves the handshake and then the messages, so it is taken
                // once and kept for the whole exchange.
                const auto inbound = channel.frames();
                auto session = co_await NoiseSession::run(driver, channel, *inbound);
                handshakeHash = session->handshakeHash();
                remoteStatic = session->remoteStaticKey();
                for (int i = 0; i < livePeerMessages; ++i)
                    channel.send(session->sealBytes(messageToLivePeer(i)));
                // A closed stream or a wrong text ends the loop early, which leaves received short
                // of the total for the check below to report.
                while (received < livePeerMessages) {
                    auto frame = co_await inbound->next();
                    if (!frame) break;
                    if (session->openBytes(*frame) != messageFromLivePeer(received)) break;
                    ++received;
                }
            } catch (const std::exception& error) {
                failure = error.what();
            }
            // Reached after a failure too, since the catch above does not rethrow. Without the
            // cancel, context.run() would not return until the timer ran out.
            deadline.cancel();
            channel.close();
        },
        boost::asio::detached);
    context.run();

    std::string output;
    char buffer[4096];
    // Reads the pipe until the peer closes it, and only then does pclose wait for the exit status.
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, peer))
        output.append(buffer, n);
    EXPECT_EQ(::pclose(peer), 0) << output;
    EXPECT_EQ(failure, "");
    EXPECT_EQ(received, livePeerMessages);
    EXPECT_EQ(remoteStatic, theirs.staticPublicKey());
    // The whole output is compared, so a stray warning fails the test as much as a different hash
    // does.
    EXPECT_EQ(output, "ok " + noiseHexText(handshakeHash) + "\n") << "both ends hold the same handshake hash";
}

INSTANTIATE_TEST_SUITE_P(BothRolesBothPatterns, NoiseLivePeer,
                         ::testing::Values(LivePeerCase{"PeerPairsWithUs", true, true},
                                           LivePeerCase{"WePairWithPeer", false, true},
                                           LivePeerCase{"PeerReconnectsToUs", true, false},
                                           LivePeerCase{"WeReconnectToPeer", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// The outcome of one side: a session and an empty failure on success, or no session and a short
// word for what went wrong.
struct InProcessRun {
    std::unique_ptr<SecureSession> session;
    std::string failure;
};

// Runs one side's handshake and turns the two expected failures into words. All three arguments
// are references held across co_await, so they have to outlive the coroutine; the caller keeps
// them as locals until context.run() has returned.
boost::asio::awaitable<void> runSide(HandshakeDriver& driver, FrameChannel& channel, InProcessRun& out) {
    try {
        out.session = co_await NoiseSession::run(driver, channel, *channel.frames());
    } catch (const NoiseSession::HandshakeChannelClosed&) {
        out.failure = "closed";
    } catch (const NoiseError&) {
        out.failure = "noise";
    }
}

} // namespace

TEST(NoiseSessionRun, BothEndsOverOneSocketAgreeAndAWrongSecretEndsTheHandshake) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate();
    const struct {
        const char* what;
        std::vector<std::uint8_t> clientSecret, hostSecret;
        const char* clientFailure;
        const char* hostFailure;
    } cases[] = {
        {"same secret", std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 1), "", ""},
        // The host refuses message 0 and closes; the client then waits for message 1 in vain.
        {"other secret", std::vector<std::uint8_t>(32, 1), std::vector<std::uint8_t>(32, 2), "closed",
         "noise"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        boost::asio::io_context context;
        FDFrameChannel clientChannel(context.get_executor(), fds[0], "host");
        FDFrameChannel hostChannel(context.get_executor(), fds[1], "client");
        auto clientDriver = NoiseSession::makeInitiator(client, host.staticPublicKey(), c.clientSecret);
        auto hostDriver = NoiseSession::makeResponder(host, c.hostSecret);
        InProcessRun clientRun, hostRun;
        // Both sides run as coroutines on one io_context and take turns whenever one waits for a
        // frame, so a single thread plays client and host.
        boost::asio::co_spawn(
            context,
            [&]() -> boost::asio::awaitable<void> {
                co_await runSide(clientDriver, clientChannel, clientRun);
                clientChannel.close();
            },
            boost::asio::detached);
        boost::asio::co_spawn(
            context,
            [&]() -> boost::asio::awaitable<void> {
                co_await runSide(hostDriver, hostChannel, hostRun);
                // The owner closes the connection on any failure of the handshake.
                hostChannel.close();
            },
            boost::asio::detached);
        context.run();
        EXPECT_EQ(clientRun.failure, c.clientFailure);
        EXPECT_EQ(hostRun.failure, c.hostFailure);
        // With differing secrets there are no sessions to compare, and the failure words above
        // have already been checked.
        if (!clientRun.session || !hostRun.session) continue;
        EXPECT_EQ(clientRun.session->handshakeHash(), hostRun.session->handshakeHash());
        EXPECT_EQ(hostRun.session->remoteStaticKey(), client.staticPublicKey());
        // The channels are closed by now. A session seals and opens bytes on its own, so one byte
        // can still go from client to host in memory.
        EXPECT_EQ(hostRun.session->openBytes(clientRun.session->sealBytes(std::vector<std::uint8_t>{7})),
                  std::vector<std::uint8_t>{7});
    }
}
