/*
 * Runs real TailnetNode and TailnetListener objects over the loopback backend, with frames going
 * through actual sockets. The fixture brings nodes up on a shared backend; tests then dial, listen
 * and exchange frames, and look at the far end or the backend's record. Accepting and closing go
 * on in other threads, so effects are awaited within a bound instead of checked at once. Listener
 * tests use fixed ports, and node addresses follow the order in which a test makes its nodes.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>

#include <future>
#include <string>
#include <vector>

#include "../Support/TempDir.h"
#include "MorvaneCore/Transport/TailnetError.h"
#include "MorvaneCore/Transport/TailnetListener.h"
#include "MorvaneCore/Transport/TailnetNode.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "Support/TailnetLoopbackBackend.h"
#include "Support/TailnetTestHarness.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::TailnetLoopbackBackend;

std::vector<std::uint8_t> tailnetBytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Members are destroyed in reverse order, so the engine's threads are joined before the temporary
// directory object goes.
class TailnetTransportTest : public ::testing::Test {
protected:
    testing::TempDir dir{"morvane-tailnet"};
    testing::TailnetEngine engine;
    std::shared_ptr<TailnetLoopbackBackend> backend = std::make_shared<TailnetLoopbackBackend>();

    // A running node on the shared backend: the first gets 127.0.0.2, the next 127.0.0.3.
    std::shared_ptr<TailnetNode> runningNode(const std::string& name) {
        auto node = TailnetNode::make(engine.executor(), backend);
        // A failed or hung start is rethrown by run and ends the test here, so callers may take
        // the node as running.
        engine.run(node->ensureRunning(
            {.hostName = name, .stateDirectory = dir.path / name, .authKey = "", .ephemeral = false}, 5s,
            5s));
        return node;
    }

    // Returns the TailnetError the operation throws. Another exception, such as the engine's
    // "operation hung", passes through and fails the test with its own message.
    template <class T> TailnetError failure(boost::asio::awaitable<T> operation) {
        try {
            engine.run(std::move(operation));
        } catch (const TailnetError& error) {
            return error;
        }
        ADD_FAILURE() << "expected a TailnetError";
        // Only there to return something: ADD_FAILURE marks the test as failed but doesn't leave
        // the function.
        return TailnetError::notBuiltIn();
    }

    std::optional<std::vector<std::uint8_t>> nextFrame(FrameChannel& channel) {
        // What frames() returns lives until the end of this full expression, so it outlasts the
        // wait inside run.
        return engine.run(channel.frames()->next());
    }
};

// Whether connecting to address:port is refused within `bound`: the listening descriptor is closed.
bool tailnetBecomesRefused(const std::string& address, std::uint16_t port, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // A probe that does connect is closed again at the end of the condition. Retrying is
        // needed because the descriptor may be closed on another thread after stop() has returned.
        if (!testing::tailnetConnect(address, port)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST_F(TailnetTransportTest, DialCarriesFramesToAPlainPeer) {
    auto node = runningNode("morvane-dialler");
    testing::TailnetPlainListener peer;
    std::shared_ptr<FDFrameChannel> channel = engine.run(node->dial("127.0.0.1", peer.port, 5s));
    EXPECT_EQ(channel->peerDescription(), "127.0.0.1:" + std::to_string(peer.port) + " (tailnet)");
    EXPECT_EQ(channel->transport(), SyncTransportHint::tailnet);

    // The dial is already complete: the system finishes the handshake from the listen queue,
    // before the connection is accepted here.
    UniqueFd far = peer.accept();
    ASSERT_TRUE(far);
    channel->send(tailnetBytes("hello"));
    // 9 bytes are the 4-byte length 00 00 00 05 and the 5 letters of "hello".
    EXPECT_EQ(testing::tailnetReadBytes(far.get(), 9), testing::tailnetFramed("hello"));
    const auto reply = testing::tailnetFramed("back");
    ASSERT_EQ(::write(far.get(), reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(nextFrame(*channel), tailnetBytes("back"));
    channel->close();
    EXPECT_TRUE(testing::tailnetSeesEnd(far.get()));
}

TEST_F(TailnetTransportTest, DialAddressesBracketIPv6Hosts) {
    auto node = runningNode("morvane-dialler");
    struct Case {
        const char* host;
        std::uint16_t port;
        const char* address;
    };
    // None of these answers: the address handed to the backend is what counts.
    const std::vector<Case> cases = {
        {"127.0.0.9", 9, "127.0.0.9:9"},
        {"fd7a:115c:a1e0::1", 43753, "[fd7a:115c:a1e0::1]:43753"},
        {"::1", 9, "[::1]:9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(node->dial(c.host, c.port, 5s)).kind(), TailnetError::Kind::dialFailed) << c.host;
        // The backend notes an address before it tries to connect, so the last entry belongs to
        // the dial that just failed.
        EXPECT_EQ(backend->record().dialled.back(), c.address);
    }
}

TEST_F(TailnetTransportTest, ARefusedDialCarriesTheBackendsLastError) {
    auto node = runningNode("morvane-dialler");
    std::uint16_t closedPort = 0;
    {
        // Opened only to learn a port that was free; once the scope ends nothing listens on it and
        // a connection is refused.
        testing::TailnetPlainListener gone;
        closedPort = gone.port;
    }
    const TailnetError error = failure(node->dial("127.0.0.1", closedPort, 5s));
    // The text is the system's message for the refused connect, stored by the backend's fail and
    // read back through its last error.
    EXPECT_EQ(error, TailnetError::dialFailed("Connection refused"));
    EXPECT_EQ(error.errorDescription(), "Tailnet connection failed: Connection refused");
}

TEST_F(TailnetTransportTest, ADialThatOutlivesItsTimeOutClosesItsConnection) {
    auto node = runningNode("morvane-dialler");
    testing::TailnetPlainListener peer;
    auto release = std::make_shared<std::promise<void>>();
    // A std::function must be copyable, and a shared_future is, unlike a plain future. The backend
    // copies the hook out of its script before running it.
    std::shared_future<void> released = release->get_future().share();
    backend->script([&](auto& s) { s.beforeDial = [released] { released.wait(); }; });

    // The hook holds the backend's dial until the release below, so the 100 ms must run out first.
    EXPECT_EQ(failure(node->dial("127.0.0.1", peer.port, 100ms)),
              TailnetError::timedOut("Couldn't reach the computer over Tailscale."));
    release->set_value();
    // The late connection is made, and closed at once by the dial that nobody waits for.
    UniqueFd far = peer.accept();
    ASSERT_TRUE(far);
    EXPECT_TRUE(testing::tailnetSeesEnd(far.get()));
}

TEST_F(TailnetTransportTest, NodesReachEachOtherThroughTheSyncPortListener) {
    auto client = runningNode("morvane-client");
    auto host = runningNode("morvane-host");
    std::shared_ptr<TailnetListener> listener = engine.run(host->makeListener(TailnetListener::syncPort));
    EXPECT_EQ(listener->port(), 43753);
    EXPECT_EQ(listener->ip4(), std::optional<std::string>("127.0.0.3"));
    EXPECT_EQ(listener->ip6(), std::nullopt);
    auto accepted = listener->start();
    EXPECT_EQ(backend->record().listened.back(), ":43753");

    std::shared_ptr<FDFrameChannel> dialled =
        engine.run(client->dial("127.0.0.3", TailnetListener::syncPort, 5s));
    std::optional<std::shared_ptr<FrameChannel>> served = engine.run(accepted->next());
    ASSERT_TRUE(served && *served);
    // Refers into `served`, which must stay alive as long as hostEnd is used.
    FrameChannel& hostEnd = **served;
    // The host sees the client's own tailnet address.
    EXPECT_TRUE(hostEnd.peerDescription().starts_with("127.0.0.2:")) << hostEnd.peerDescription();
    EXPECT_TRUE(hostEnd.peerDescription().ends_with(" (tailnet)"));
    EXPECT_EQ(hostEnd.transport(), SyncTransportHint::tailnet);

    dialled->send(tailnetBytes("preamble"));
    // An empty payload is still a frame, a length of zero and nothing after it. It must arrive as
    // an empty vector, distinct from the nullopt that ends a stream.
    dialled->send({});
    EXPECT_EQ(nextFrame(hostEnd), tailnetBytes("preamble"));
    EXPECT_EQ(nextFrame(hostEnd), std::vector<std::uint8_t>{});
    hostEnd.send(tailnetBytes("welcome"));
    EXPECT_EQ(nextFrame(*dialled), tailnetBytes("welcome"));

    listener->stop();
    EXPECT_EQ(engine.run(accepted->next()), std::nullopt);
    // Channels handed on outlive their listener.
    dialled->send(tailnetBytes("still here"));
    EXPECT_EQ(nextFrame(hostEnd), tailnetBytes("still here"));
}

TEST_F(TailnetTransportTest, APeerWhoseAddressIsUnknownIsATailnetPeer) {
    auto host = runningNode("morvane-host");
    // Makes the backend's remoteAddress return -1, so the channel falls back to a general
    // description.
    backend->script([](auto& s) { s.remoteAddressFails = true; });
    auto listener = engine.run(host->makeListener(40001));
    auto accepted = listener->start();
    UniqueFd far = testing::tailnetConnect("127.0.0.2", 40001);
    ASSERT_TRUE(far);
    auto served = engine.run(accepted->next());
    ASSERT_TRUE(served && *served);
    EXPECT_EQ((*served)->peerDescription(), "tailnet peer");
    listener->stop();
}

TEST_F(TailnetTransportTest, StopRightAfterStartEndsTheStreamAndClosesTheDescriptor) {
    auto host = runningNode("morvane-host");
    auto listener = engine.run(host->makeListener(40002));
    auto accepted = listener->start();
    listener->stop();
    // The stream must end within 500 ms, or run throws "operation hung". The descriptor gets
    // longer, as it may be closed later than the stream.
    EXPECT_EQ(engine.run(accepted->next(), 500ms), std::nullopt);
    EXPECT_TRUE(tailnetBecomesRefused("127.0.0.2", 40002, 3s));
}

TEST_F(TailnetTransportTest, ConnectionsNobodyTakesAreClosedAtOnce) {
    auto host = runningNode("morvane-host");
    auto listener = engine.run(host->makeListener(40003));
    // Dropping the returned stream at once leaves the listener running with nobody to take its
    // connections.
    listener->start().reset();
    // The loop goes on accepting, and closes what it can no longer hand on.
    for (int i = 0; i < 2; ++i) {
        UniqueFd far = testing::tailnetConnect("127.0.0.2", 40003);
        // The second round is the real proof: it shows that the loop survived closing the first
        // connection.
        ASSERT_TRUE(far) << i;
        EXPECT_TRUE(testing::tailnetSeesEnd(far.get(), 3s)) << i;
    }
    listener->stop();
    EXPECT_TRUE(tailnetBecomesRefused("127.0.0.2", 40003, 3s));
}

TEST_F(TailnetTransportTest, AListeningDescriptorThatHangsUpEndsTheStream) {
    // Must come before the listener starts, since the backend duplicates a listening socket only
    // while it is being made.
    backend->script([](auto& s) { s.hangUpListenersOnClose = true; });
    auto host = runningNode("morvane-host");
    auto listener = engine.run(host->makeListener(40007));
    auto accepted = listener->start();
    // The node does not stop its listeners; what its backend does to their descriptors decides.
    engine.run(host->stop());
    // Closing the backend's node shuts the duplicate down, and with it the socket the listener is
    // waiting on; nobody calls stop() on the listener here.
    EXPECT_EQ(engine.run(accepted->next(), 3s), std::nullopt);
    EXPECT_TRUE(tailnetBecomesRefused("127.0.0.2", 40007, 3s));
}

// An empty handler instead of SIG_IGN, because an ignored signal would not interrupt a poll.
void tailnetIgnoreSignal(int) {}

TEST_F(TailnetTransportTest, SignalsDoNotEndTheAcceptLoop) {
    struct sigaction quiet {};
    quiet.sa_handler = tailnetIgnoreSignal;
    sigemptyset(&quiet.sa_mask);
    // No SA_RESTART: a poll in any thread returns EINTR.
    // Left installed afterwards: a thread that blocks the signal may still hold it pending, and
    // the default action would end the test program when it arrives.
    ASSERT_EQ(::sigaction(SIGUSR1, &quiet, nullptr), 0);

    auto host = runningNode("morvane-host");
    auto listener = engine.run(host->makeListener(40004));
    auto accepted = listener->start();
    // The sending thread is left out below, so its own directory reading and sleep aren't
    // interrupted.
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    // Several rounds, 20 ms apart, so that a poll entered again after one interruption is likely
    // to meet another.
    for (int round = 0; round < 5; ++round) {
        if (DIR* tasks = ::opendir("/proc/self/task")) {
            while (dirent* entry = ::readdir(tasks)) {
                const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
                // The entries "." and ".." turn into 0 and are skipped. tgkill aims at one thread,
                // whereas a plain kill would let the system choose which one takes the signal.
                if (tid > 0 && tid != self) ::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR1);
            }
            ::closedir(tasks);
        }
        std::this_thread::sleep_for(20ms);
    }
    UniqueFd far = testing::tailnetConnect("127.0.0.2", 40004);
    ASSERT_TRUE(far);
    auto served = engine.run(accepted->next(), 5s);
    EXPECT_TRUE(served && *served);
    listener->stop();
}

TEST_F(TailnetTransportTest, AListenerTheBackendRefusesFailsToStart) {
    auto host = runningNode("morvane-host");
    auto taken = engine.run(host->makeListener(40005));
    auto takenStream = taken->start();

    struct Case {
        std::shared_ptr<TailnetListener> listener;
        std::string description;
    };
    // Handle 999 belongs to no node, so the backend has nowhere to keep its error and the fallback
    // text appears. The other listener is made without trouble; it is start() that binds and
    // fails.
    const std::vector<Case> cases = {
        {std::make_shared<TailnetListener>(backend, engine.executor(), 40006, std::nullopt, std::nullopt,
                                           999),
         "Tailnet listener failed: unknown tailscale error"},
        {engine.run(host->makeListener(40005)), "Tailnet listener failed: Address already in use"},
    };
    for (const auto& c : cases) {
        try {
            c.listener->start();
            ADD_FAILURE() << "started";
        } catch (const TailnetError& error) {
            EXPECT_EQ(error.kind(), TailnetError::Kind::listenFailed);
            EXPECT_EQ(error.errorDescription(), c.description);
        }
    }
    taken->stop();
}

TEST_F(TailnetTransportTest, MakeListenerNeedsARunningNode) {
    // Made but not brought up: without ensureRunning there is no running node to listen on, and
    // makeListener itself fails.
    auto node = TailnetNode::make(engine.executor(), backend);
    EXPECT_EQ(failure(node->makeListener(TailnetListener::syncPort)),
              TailnetError::notConfigured("The Tailscale node isn't running."));
}

} // namespace
} // namespace morvane
