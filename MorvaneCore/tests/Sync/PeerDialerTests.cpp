// The peer dialer against real loopback sockets: how a local-network dial fails (at once when
// refused, at its time-out when nobody answers), how its channel carries frames, and the gate
// that settles a dial exactly once.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Net/HTTPSClient.h"
#include "MorvaneCore/PeerClient/PeerDialer.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "Support/LANAvahiHost.h"
#include "Support/LANTestSupport.h"
#include "Support/NetnsRig.h"
#include "Support/RelayStandIn.h"
#include "SyncSupport/PeerHarness.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::PeerTestPool;

// A listening TCP socket on 127.0.0.1 with an ephemeral port, driven by the test thread.
class PeerDialerServer {
public:
    // A failed bind or listen throws instead of leaving a server that no dial could reach.
    // `backlog` matters only to the time-out test, which passes 0 to get a queue that is easily
    // filled.
    explicit PeerDialerServer(int backlog = 8) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // `sin_port` is still zero here, so the kernel picks a free port and tests running side by
        // side do not collide.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, backlog) != 0)
            throw std::runtime_error("the test server cannot listen");
        // The chosen port is known only after the bind. `getsockname` writes it back into
        // `address`, in network byte order.
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // The server owns the listening socket and the accepted ones, so the tests use the descriptors
    // from `accept` without closing them.
    ~PeerDialerServer() {
        for (int peer : accepted_)
            ::close(peer);
        if (fd_ >= 0) ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    // Gives up the listener but keeps `port_`, so a test can still dial the port and meet a
    // refusal. The -1 stops the destructor from closing a descriptor number that may have been
    // reused by then.
    void stopListening() {
        ::close(fd_);
        fd_ = -1;
    }

    // The next connection, within `bound`.
    int accept(std::chrono::milliseconds bound = 5s) {
        // `accept` alone would block without limit, so the poll supplies the bound. The kernel
        // finishes handshakes by itself, which lets a test complete its dial first and collect the
        // connection here afterwards.
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1)
            throw std::runtime_error("no connection came");
        const int peer = ::accept(fd_, nullptr, nullptr);
        accepted_.push_back(peer);
        return peer;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> accepted_;
};

// Returns void because the ASSERT macros need it. A failed assertion leaves only this helper: the
// failure is recorded and the calling test goes on. A short write counts as a failure.
void peerDialerWrite(int fd, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Builds the expected wire form independently of the channel: a four-byte big-endian length, then
// the text. "ping" becomes 00 00 00 04 followed by its four letters, eight bytes in all, and an
// empty text becomes four zero bytes.
std::vector<std::uint8_t> peerDialerFramed(const std::string& text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    std::vector<std::uint8_t> bytes = {std::uint8_t(size >> 24), std::uint8_t(size >> 16),
                                       std::uint8_t(size >> 8), std::uint8_t(size)};
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// True when the peer's end reads end-of-stream within `bound`.
bool peerDialerSeesEOF(int fd, std::chrono::milliseconds bound = 3s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::array<std::uint8_t, 256> buffer{};
    while (std::chrono::steady_clock::now() < until) {
        pollfd ready{fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop look at its deadline again, so a silent peer
        // costs at most about one slice more than `bound`.
        if (::poll(&ready, 1, 50) == 1) {
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            // Zero is an orderly end. A negative result, such as a reset, counts as the end too.
            // Data that arrives before it is read and thrown away.
            if (n <= 0) return true;
        }
    }
    return false;
}

// The parameters are taken by value because the coroutine starts only when it is awaited or
// spawned, by which time a caller's temporaries would be gone.
boost::asio::awaitable<std::shared_ptr<LANDialChannel>>
peerDialerDialLAN(boost::asio::any_io_executor executor, std::uint16_t port, BootClock::duration timeout) {
    co_return co_await LANDialChannel::dial(executor, "127.0.0.1", port, timeout);
}

// Collects frames until `next` yields nothing, so it returns only once the stream has ended, and a
// caller that gets a result has also seen the channel finish. The shared pointer taken by value
// keeps the channel alive across the suspensions.
boost::asio::awaitable<std::vector<std::string>> peerDialerReadAll(std::shared_ptr<FrameChannel> channel) {
    std::vector<std::string> frames;
    std::shared_ptr<FrameStream> stream = channel->frames();
    while (auto frame = co_await stream->next())
        frames.emplace_back(frame->begin(), frame->end());
    co_return frames;
}

// What a failed dial raised, or nothing when it succeeded.
std::optional<PeerDialError> peerDialerFailure(PeerTestPool& pool,
                                               boost::asio::awaitable<std::shared_ptr<LANDialChannel>> dial) {
    try {
        // The 10 s here lie above the dial time-outs used with this helper, the longest being 3 s,
        // so the dial's own time-out is the one that shows. An exception of another type passes
        // through and fails the test.
        pool.run(std::move(dial), 10s);
    } catch (const PeerDialError& error) {
        return error;
    }
    return std::nullopt;
}

TEST(PeerDialerLAN, FailuresAreReportedByKindAndInTime) {
    PeerTestPool pool;

    // Refused: the network layer's answer, well before the time-out.
    PeerDialerServer closed;
    const std::uint16_t refusedPort = closed.port();
    // With the listener closed, the kernel answers a connection request on this port with a reset,
    // which the dial sees as a refusal.
    closed.stopListening();
    auto started = BootClock::now();
    auto refused = peerDialerFailure(pool, peerDialerDialLAN(pool.executor(), refusedPort, 3s));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->kind(), PeerDialError::Kind::unreachable);
    EXPECT_NE(refused->reason().find("refused"), std::string::npos) << refused->reason();
    // The dial was allowed 3 s, so ending within 1 s shows that the refusal ended it and not the
    // time-out.
    EXPECT_LT(BootClock::now() - started, 1s);

    // Nobody answers: a listener whose accept queue is full drops the handshake, so the dial
    // only ends at its time-out.
    PeerDialerServer full(0);
    // On Linux a backlog of 0 still leaves room for one completed connection. This socket takes
    // that place, and since the test does not accept it, the queue stays full during the dial
    // below.
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(full.port());
    // The connect succeeds although nobody calls `accept`, since the kernel completes the
    // handshake. Without this success the queue would not be full and the next dial could connect.
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    started = BootClock::now();
    auto silent = peerDialerFailure(pool, peerDialerDialLAN(pool.executor(), full.port(), 400ms));
    // Taken before the clean-up and the assertions, so that it measures the dial alone.
    const auto waited = BootClock::now() - started;
    ::close(filler);
    ASSERT_TRUE(silent);
    EXPECT_EQ(*silent, PeerDialError::timedOut());
    // The lower bound rules out an early failure. The upper one rules out a dial that waits for
    // the kernel's own, much longer, connection retries.
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 3s);

    // A port that names no listener at all is refused before any connection is made.
    auto badPort = peerDialerFailure(pool, peerDialerDialLAN(pool.executor(), 0, 1s));
    ASSERT_TRUE(badPort);
    // The comparison with a complete error value covers the reason text as well as the kind.
    EXPECT_EQ(*badPort, PeerDialError::unreachable("bad port 0"));
}

TEST(PeerDialerLAN, ChannelCarriesWholeFramesAndEnds) {
    PeerTestPool pool;

    struct Case {
        const char* name;
        std::vector<std::vector<std::uint8_t>> writes; // what the peer writes, one write each
        std::vector<std::string> expected;
        bool peerCloses = true; // else the channel must end by itself
    };
    // The 13 characters make 17 bytes with their length. The first row below cuts them at 2 and 7:
    // the first cut falls inside the length, the second after "hel", so the channel has to join
    // both a split length and a split payload.
    std::vector<std::uint8_t> split = peerDialerFramed("hello, frames");
    std::vector<std::uint8_t> two = peerDialerFramed("one");
    const auto second = peerDialerFramed("two");
    // Both frames go into one 14-byte buffer, so a single read can return more than one frame and
    // the rest must not be lost.
    two.insert(two.end(), second.begin(), second.end());
    // A length of 16 MiB + 1: the channel ends without waiting for the bytes.
    const std::vector<std::uint8_t> oversized = {0x01, 0x00, 0x00, 0x01, 'x'};
    // The empty frame expects one empty string, not an empty list: a length of zero is a frame of
    // its own and must not be taken for the end of the stream. The oversized row expects the valid
    // frame before it to be delivered still.
    const std::vector<Case> cases = {
        {"split across reads",
         {{split.begin(), split.begin() + 2},
          {split.begin() + 2, split.begin() + 7},
          {split.begin() + 7, split.end()}},
         {"hello, frames"}},
        {"two in one read", {two}, {"one", "two"}},
        {"empty frame", {peerDialerFramed("")}, {""}},
        {"oversized frame", {peerDialerFramed("before"), oversized}, {"before"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerDialerServer server;
        std::shared_ptr<LANDialChannel> channel =
            pool.run(peerDialerDialLAN(pool.executor(), server.port(), 3s));
        const int peer = server.accept();
        EXPECT_FALSE(channel->transport().has_value());
        for (const auto& write : c.writes) {
            peerDialerWrite(peer, write);
            // TCP keeps no write boundaries. Without the pause the pieces could arrive together,
            // and the split case would no longer exercise a partial frame.
            std::this_thread::sleep_for(10ms); // separate reads on the channel's side
        }
        // A half-close ends the stream for the channel once the written bytes are read, while the
        // peer's descriptor stays open for reading.
        if (c.peerCloses) ::shutdown(peer, SHUT_WR);
        EXPECT_EQ(pool.run(peerDialerReadAll(channel), 5s), c.expected);
        if (!c.peerCloses) {
            // In this row the peer has not closed anything, so an end of stream at its side can
            // only come from the channel dropping the connection.
            EXPECT_TRUE(peerDialerSeesEOF(peer)) << "the connection stays open";
        }
    }
}

TEST(PeerDialerLAN, SendFramesAndCloseIsFinal) {
    PeerTestPool pool;
    PeerDialerServer server;
    std::shared_ptr<LANDialChannel> channel = pool.run(peerDialerDialLAN(pool.executor(), server.port(), 3s));
    const int peer = server.accept();
    const std::string text = "ping";
    channel->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    std::array<std::uint8_t, 8> got{};
    std::size_t have = 0;
    // The eight bytes, four of length and four of text, may come in several reads, so they are
    // gathered until complete. The poll limits each wait, and the check on `n` stops the loop if
    // the connection ends early.
    while (have < 8) {
        pollfd ready{peer, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 3000), 1);
        const ssize_t n = ::read(peer, got.data() + have, got.size() - have);
        ASSERT_GT(n, 0);
        have += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()), peerDialerFramed("ping"));

    channel->close();
    // Closing twice and sending after the close must both be harmless: neither may throw, and the
    // reads below must still find an ended channel.
    channel->close();
    channel->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(peerDialerSeesEOF(peer));
    // Reading from a closed channel has to finish with no frames. A stream left waiting would show
    // here as a run that does not complete.
    EXPECT_TRUE(pool.run(peerDialerReadAll(channel), 3s).empty());
}

TEST(PeerDialerReachability, AnswersAndLeavesNothingOpen) {
    PeerTestPool pool;
    auto dialer = std::make_shared<MacPeerDialer>(pool.executor(), 1s);

    PeerDialerServer server;
    // Nothing has been accepted at this point. The kernel's completed handshake is enough for the
    // probe to count the endpoint as reachable.
    EXPECT_TRUE(pool.run(dialer->isReachable(PeerEndpoint::lan("127.0.0.1", server.port()))));
    // `accept` picks up the connection that the finished probe left in the queue, and the end of
    // stream on it shows that the probe closed its side.
    EXPECT_TRUE(peerDialerSeesEOF(server.accept())) << "the probe's connection stays open";

    server.stopListening();
    EXPECT_FALSE(pool.run(dialer->isReachable(PeerEndpoint::lan("127.0.0.1", server.port()))));
    // No DNS-SD daemon answers here: a service endpoint is unreachable, not an error.
    EXPECT_FALSE(pool.run(dialer->isReachable(PeerEndpoint::bonjour("Nowhere", "local")), 10s));
}

// Turns each way the wait can end into a string, so that one table can hold success and failure
// alike. Only `PeerDialError` is translated; another exception travels on through the future.
boost::asio::awaitable<std::string> peerDialerGateOutcome(std::shared_ptr<ReadyGate> gate) {
    try {
        co_await gate->wait();
        co_return "ready";
    } catch (const PeerDialError& error) {
        co_return error == PeerDialError::timedOut() ? "timed out" : "unreachable " + error.reason();
    }
}

TEST(PeerDialerGate, FirstResolutionWins) {
    PeerTestPool pool;
    struct Case {
        const char* name;
        // A null pointer stands for "ready" and a set one for the error that the waiter is to
        // receive.
        std::exception_ptr first;
        std::exception_ptr second;
        bool waitFirst; // the waiter is parked before the resolutions
        std::string expected;
    };
    const auto timedOut = std::make_exception_ptr(PeerDialError::timedOut());
    const auto refused = std::make_exception_ptr(PeerDialError::unreachable("refused"));
    const std::vector<Case> cases = {
        {"ready then time-out, waiting", nullptr, timedOut, true, "ready"},
        {"time-out then ready, waiting", timedOut, nullptr, true, "timed out"},
        {"failure then ready, resolved before the wait", refused, nullptr, false, "unreachable refused"},
        {"ready then failure, resolved before the wait", nullptr, refused, false, "ready"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<ReadyGate>();
        std::future<std::string> outcome;
        if (c.waitFirst) {
            outcome =
                boost::asio::co_spawn(pool.executor(), peerDialerGateOutcome(gate), boost::asio::use_future);
            // Gives the spawned coroutine time to reach its wait. If the gate were resolved first,
            // these rows would only repeat the ones that resolve before the wait.
            std::this_thread::sleep_for(20ms);
        }
        // The return value tells a caller whether its resolution took effect. The second must
        // report false, and it must not change what the waiter sees, whichever of the two was the
        // error.
        EXPECT_TRUE(gate->resolve(c.first));
        EXPECT_FALSE(gate->resolve(c.second));
        if (!c.waitFirst)
            outcome =
                boost::asio::co_spawn(pool.executor(), peerDialerGateOutcome(gate), boost::asio::use_future);
        // The bounded wait comes first because `get` would hang the whole test run if the waiter
        // were not woken.
        ASSERT_EQ(outcome.wait_for(3s), std::future_status::ready);
        EXPECT_EQ(outcome.get(), c.expected);
    }
}

// Two machines on one link, each with its own bus and DNS-SD daemon: the dial resolves the
// instance that the other machine advertises and connects to it.
TEST(PeerDialerBonjour, ResolvesTheAdvertisedInstanceAndConnects) {
    // The test needs network namespaces, so a machine that cannot provide them skips it and does
    // not report a failure.
    if (auto reason = testing::NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
    testing::NetnsRig rig;
    testing::NetnsMachine& a = rig.addMachine("dial-a");
    testing::NetnsMachine& b = rig.addMachine("dial-b");
    rig.link(a, "lan0", "10.78.0.1/24", b, "lan0", "10.78.0.2/24");
    // The service may resolve to the link-local IPv6 address, which cannot be used until
    // duplicate address detection has passed on both ends: on a loaded machine that comes
    // after the advertisement does.
    for (testing::NetnsMachine* machine : {&a, &b}) {
        // Each machine gets up to 20 s. The `tentative` filter lists only addresses still under
        // detection, so empty output means that they are settled. Running out of time is no
        // failure here; the dial below would show the problem.
        const auto settled = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < settled &&
               !machine->run({"ip", "-6", "addr", "show", "dev", "lan0", "tentative"}).empty())
            std::this_thread::sleep_for(100ms);
    }
    testing::LANAvahiHost hostA{rig, a, "dial-a", "lan0"};
    testing::LANAvahiHost hostB{rig, b, "dial-b", "lan0"};
    LANListener listener(a.executor(), std::nullopt, "0123456789abcdef");
    auto accepted = a.call([&] { return listener.start(); });

    std::string instance;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (instance.empty() && std::chrono::steady_clock::now() < until) {
        // The instance name is learnt from the browse and not assumed. A resolved line has the
        // name in field 3 and the address in field 7, and the length check keeps both reads in
        // range. Matching the first machine's address makes sure that the instance is its own. The
        // advertisement takes time to cross the link, hence the repeated browsing.
        for (auto& line : hostB.browseResolved(LANDialChannel::serviceType))
            if (line.size() >= 10 && line[7] == "10.78.0.1") instance = line[3];
        if (instance.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(instance.empty()) << "the listener was never seen from the dialling machine";

    auto dial = [&](std::string name, BootClock::duration timeout) {
        // The dial runs on the second machine's executor, while the listener belongs to the first,
        // so the connection has to cross the link.
        return boost::asio::co_spawn(b.executor(), LANDialChannel::dial(b.executor(), name, "local", timeout),
                                     boost::asio::use_future);
    };
    auto dialled = dial(instance, 5s);
    ASSERT_EQ(dialled.wait_for(10s), std::future_status::ready);
    std::shared_ptr<LANDialChannel> channel = dialled.get();
    EXPECT_EQ(channel->peerDescription(), "bonjour:" + instance + ".local");
    auto served = testing::lanTestNextChannel(a.executor(), *accepted);
    // Both levels are checked before use: that a result came at all, and that the channel pointer
    // inside it is not null.
    ASSERT_TRUE(served.value && *served.value);
    const std::string text = "over dns-sd";
    channel->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // A successful dial alone would not show which listener answered. Reading the text at the
    // accepted channel proves that the two ends belong together.
    auto frame =
        boost::asio::co_spawn(a.executor(), (*served.value)->frames()->next(), boost::asio::use_future);
    ASSERT_EQ(frame.wait_for(5s), std::future_status::ready);
    auto got = frame.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(got->begin(), got->end()), text);
    channel->close();

    // A name nobody advertises fails by the dial's time-out (the daemon's own answer, or the
    // time-out itself, whichever comes first).
    auto missing = dial("nobody-here", 1500ms);
    // The wait is longer than the dial's 1.5 s, so a dial that overruns its time-out by a wide
    // margin fails here and does not block in `get`.
    ASSERT_EQ(missing.wait_for(5s), std::future_status::ready);
    EXPECT_THROW(missing.get(), PeerDialError);
    listener.stop();
}

// A relay endpoint is reached by minting a connection token with the membership and opening the
// relay socket with it; a membership the relay refuses makes the endpoint unreachable.
TEST(PeerDialerRelay, MintsAndOpensARelaySocket) {
    PeerTestPool pool;
    std::unique_ptr<testing::RelayStandIn> standIn;
    try {
        standIn = testing::RelayStandIn::start();
    } catch (const std::exception& error) {
        GTEST_SKIP() << error.what();
    }
    auto session = HTTPSClient::create(pool.executor(), {.allowLoopbackHTTP = true});
    MacPeerDialer dialer(pool.executor(), 1s, {.relaySession = session});
    const std::string membership =
        standIn->membership("room", "dialling-mac", "client", JSONValue(JSONObject{{"presence", false}}));

    // A failed token request or socket opening would raise an error out of `run`, so reaching the
    // next line already means that both steps worked.
    std::shared_ptr<FrameChannel> channel =
        pool.run(dialer.dial(PeerEndpoint::relay(standIn->baseURL(), membership)), 30s);
    ASSERT_TRUE(channel);
    channel->close();
    EXPECT_TRUE(pool.run(dialer.isReachable(PeerEndpoint::relay(standIn->baseURL(), membership)), 30s));
    // Only the membership differs from the successful probe above, so the refusal is due to it and
    // not to the address. It must come back as false and not as an exception.
    EXPECT_FALSE(
        pool.run(dialer.isReachable(PeerEndpoint::relay(standIn->baseURL(), "not-a-membership")), 30s));
}

} // namespace
} // namespace morvane
