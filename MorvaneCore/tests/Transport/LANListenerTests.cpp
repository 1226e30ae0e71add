// The local-network listener and its channels on loopback: binding with fallback, the end of
// the stream of channels, keep-alive, and framing in both directions against a plain TCP peer.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Transport/LANChannel.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneCore/Transport/SyncTransportError.h"
#include "MorvaneProtocol/ConnectionOpening.h"
#include "MorvaneProtocol/Frames.h"
#include "Support/LANTestSupport.h"
#include "Support/NetnsRig.h"

namespace morvane::testing {
namespace {

using LANListenerBytes = std::vector<std::uint8_t>;

// Kept as a size_t because it sizes vectors and is passed to setInboundFrameLimit; the framing
// rule itself stays in WireFraming.
constexpr std::size_t lanListenerMaxFrame = static_cast<std::size_t>(WireFraming::maxFrameSize);

// A TCP socket listening on every address of the calling thread's namespace (dual stack), to
// hold a port; 0 picks one.
struct LANListenerPortHolder {
    int fd = -1;
    std::uint16_t port = 0;
    // On a failed bind or listen this records a test failure and returns with port still 0, so the
    // test goes on instead of stopping here. The descriptor stays open until the destructor in
    // either case.
    explicit LANListenerPortHolder(std::uint16_t wanted = 0) {
        fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // With IPV6_V6ONLY off, the one IPv6 socket also claims the port for IPv4. Otherwise a
        // listener could still bind the same port on the other family and the port would not
        // really be held.
        int no = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(wanted);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
            ADD_FAILURE() << "could not hold port " << wanted;
            return;
        }
        // When wanted is 0 the number is known only after the bind, so it is read back from the
        // socket.
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin6_port);
    }
    ~LANListenerPortHolder() { ::close(fd); }
};

// A port that nothing listens on now.
std::uint16_t lanListenerFreePort() {
    // The temporary lives until the end of the return expression, so the port is read before the
    // destructor releases it.
    return LANListenerPortHolder().port;
}

// A started listener on loopback and the far end of one connection to it, with its channel.
// Unless told otherwise the channel's limit is lifted, as the sync host lifts it once the
// connecting device has shown who it is, before the peer writes anything.
struct LANListenerLink {
    // The members below initialise one another in declaration order, so that order must stay: the
    // listener needs the context's executor, start() must run before the peer can ask for the
    // port, and the channel exists only once the peer has connected. Destruction runs the other
    // way, so the context outlives everything that uses its executor.
    explicit LANListenerLink(bool liftLimit = true) : liftLimit_(liftLimit) {}
    bool liftLimit_;
    LANTestContext context;
    LANListener listener{context.executor(), std::nullopt, "0123456789abcdef"};
    std::unique_ptr<FrameChannelStream> channels = context.call([this] { return listener.start(); });
    // If no port was assigned this falls back to port 0, where no connection can be made. The
    // channel below is then null, which is why tests assert on link.channel before using the link.
    LANTestPeer peer{"127.0.0.1", listener.assignedPort().value_or(0)};
    // Waits for the listener to hand out the accepted connection. The result is null when the wait
    // times out or the stream of channels has ended. It reads liftLimit_, which is declared, and
    // so initialised, earlier.
    std::shared_ptr<FrameChannel> channel = [this] {
        auto next = lanTestNextChannel(context.executor(), *channels);
        std::shared_ptr<FrameChannel> accepted = next.value.value_or(nullptr);
        if (accepted && liftLimit_) accepted->setInboundFrameLimit(lanListenerMaxFrame);
        return accepted;
    }();

    // Needs a non-null channel. There are three outcomes to tell apart: timedOut, an empty value
    // when the stream has ended, or a frame. An ended stream is therefore not the same as a silent
    // one, and tests check both fields.
    LANTestNext<LANListenerBytes> next(std::chrono::milliseconds within = std::chrono::seconds(10)) {
        return lanTestNextFrame(context.executor(), channel->frames(), within);
    }
};

// The i >> 8 term keeps the pattern from repeating every 256 bytes. With seed 7, byte 0 is 7 and
// byte 1 is 38, while byte 256 is 7 + 7936 + 1 = 7944, which narrows to 8. A lost or swapped
// 256-byte block therefore shows up in a comparison.
LANListenerBytes lanListenerPattern(std::size_t size, std::uint8_t seed) {
    LANListenerBytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return bytes;
}

TEST(LANListener, BindsThePreferredPortOrLetsTheSystemChoose) {
    LANTestContext context;
    const std::uint16_t free = lanListenerFreePort();
    // Stays in scope for the whole loop, so its port is still held when the second case asks for
    // it.
    LANListenerPortHolder taken;
    struct Case {
        const char* name;
        std::optional<std::uint16_t> preferred;
        std::optional<std::uint16_t> expected; // nothing: any port but the preferred one
    };
    const Case cases[] = {
        {"a free preferred port is used", free, free},
        {"a taken preferred port falls back to a chosen one", taken.port, std::nullopt},
        {"no preferred port: the system chooses", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LANListener listener(context.executor(), c.preferred, "0123456789abcdef");
        // The port is reported only after start(), not from the preference given to the
        // constructor.
        EXPECT_EQ(listener.assignedPort(), std::nullopt);
        auto channels = context.call([&] { return listener.start(); });
        const auto port = listener.assignedPort();
        ASSERT_TRUE(port.has_value());
        EXPECT_NE(*port, 0);
        if (c.expected) {
            EXPECT_EQ(*port, *c.expected);
        } else if (c.preferred) {
            // Falling back must give a different port. With no preference at all, the non-zero
            // check above is the only demand on the number.
            EXPECT_NE(*port, *c.preferred);
        }
        // It really listens there, on IPv4 as well as IPv6.
        LANTestPeer peer("127.0.0.1", *port);
        EXPECT_TRUE(peer.connected());
        // A TCP connect can complete in the kernel's backlog before the listener accepts it, so
        // the stream of channels must also answer within the wait.
        EXPECT_FALSE(lanTestNextChannel(context.executor(), *channels).timedOut);
        listener.stop();
    }
}

TEST(LANListener, FailsWhenNoPortCanBeBound) {
    if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
    // A machine whose every ephemeral port is held, so that the system has none to choose.
    NetnsRig rig;
    auto& machine = rig.addMachine("ports");
    // Leaves the namespace exactly two ports to hand out, both held below. The setting belongs to
    // the network namespace, so the host's own range is untouched.
    machine.shell("echo '40000 40001' > /proc/sys/net/ipv4/ip_local_port_range");
    machine.call([&] {
        // Made here, so that its thread is in the machine's namespace.
        LANTestContext context;
        LANListenerPortHolder first(40000), second(40001);
        // The first round takes the path of preferred port, then fallback; the second goes
        // straight to the system's choice. Both must end in the same error.
        for (const std::optional<std::uint16_t> preferred :
             {std::optional<std::uint16_t>(40000), std::optional<std::uint16_t>()}) {
            SCOPED_TRACE(preferred ? "preferred port taken" : "no preferred port");
            LANListener listener(context.executor(), preferred, "0123456789abcdef");
            try {
                // The exception has to come back through context.call to this thread, since the
                // catch below is here. Reaching the next line means a port was found after all.
                context.call([&] { return listener.start(); });
                ADD_FAILURE() << "started on port " << listener.assignedPort().value_or(0);
            } catch (const SyncTransportError& error) {
                EXPECT_EQ(error.kind(), SyncTransportError::Kind::listenerFailed);
                EXPECT_NE(error.text().find("Address already in use"), std::string::npos) << error.text();
            }
            // A failed start leaves no port behind, so a caller cannot mistake it for a running
            // listener.
            EXPECT_EQ(listener.assignedPort(), std::nullopt);
        }
    });
}

TEST(LANListener, ReadsThePreferredPortFromTheSettings) {
    struct Case {
        const char* name;
        std::optional<SettingsStore::Value> stored;
        std::optional<std::uint16_t> expected;
    };
    // The out-of-range values are ones a bare narrowing to 16 bits would hide: 65,536 would become
    // 0 and -80 would become 65,456. The range has to be checked on the 64-bit value, and a value
    // of another type counts as absent.
    const Case cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"in range", SettingsStore::Value(std::int64_t{4242}), 4242},
        {"the highest port", SettingsStore::Value(std::int64_t{65'535}), 65'535},
        {"the lowest port", SettingsStore::Value(std::int64_t{1}), 1},
        {"zero", SettingsStore::Value(std::int64_t{0}), std::nullopt},
        {"negative", SettingsStore::Value(std::int64_t{-80}), std::nullopt},
        {"above the range", SettingsStore::Value(std::int64_t{65'536}), std::nullopt},
        {"a number as text", SettingsStore::Value(std::string("4242")), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InMemorySettingsStore settings;
        if (c.stored) settings.set(LANListener::lanPortKey, *c.stored);
        EXPECT_EQ(LANListener::preferredPort(settings), c.expected);
    }
}

TEST(LANListener, StopEndsTheStreamOfChannels) {
    LANTestContext context;
    LANListener listener(context.executor(), std::nullopt, "0123456789abcdef");
    auto channels = context.call([&] { return listener.start(); });
    // Taken before stop(), because assignedPort() is empty afterwards.
    const auto port = listener.assignedPort().value();
    listener.stop();
    const auto next = lanTestNextChannel(context.executor(), *channels);
    // Not timing out while having no value is what marks an ended stream; a stream that merely
    // stayed quiet would fail here.
    EXPECT_FALSE(next.timedOut);
    EXPECT_FALSE(next.value.has_value()) << "a channel after stop()";
    EXPECT_EQ(listener.assignedPort(), std::nullopt);
    // The socket is closed: nobody is left to accept.
    for (int attempt = 0; attempt < 50; ++attempt) {
        LANTestPeer peer("127.0.0.1", port);
        // A refused connection is the passing result. The loop allows 50 tries 20 ms apart, about
        // a second, so the socket need not be closed at the very moment stop() returns.
        if (!peer.connected()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "port " << port << " still accepts after stop()";
}

TEST(LANListener, StartsOnlyOnce) {
    LANTestContext context;
    LANListener listener(context.executor(), std::nullopt, "0123456789abcdef");
    auto channels = context.call([&] { return listener.start(); });
    const auto port = listener.assignedPort();
    // The second start() must throw instead of returning another stream; the checks after it use
    // the stream from the first call.
    EXPECT_THROW(context.call([&] { return listener.start(); }), SyncTransportError);
    // The first start is untouched: same port, still accepting.
    EXPECT_EQ(listener.assignedPort(), port);
    LANTestPeer peer("127.0.0.1", port.value());
    EXPECT_TRUE(peer.connected());
    EXPECT_TRUE(lanTestNextChannel(context.executor(), *channels).value.has_value());
}

TEST(LANListener, KeepsAcceptedConnectionsAlive) {
    LANListenerLink link;
    ASSERT_TRUE(link.channel);
    // ss shows a keep-alive timer on the server's end, started at the 15 s idle time.
    const auto port = link.listener.assignedPort().value();
    // Both ends of the connection are on this machine, so filtering on the source port selects the
    // listener's end alone. The -o flag adds the timer, and 2>&1 puts any error from ss into the
    // failure message.
    const std::string command = "ss -tnoH state established '( sport = :" + std::to_string(port) + " )' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe))
            output += buffer.data();
        ::pclose(pipe);
    }
    const auto timer = output.find("timer:(keepalive,");
    ASSERT_NE(timer, std::string::npos) << output;
    // atoi stops at the first character that is not a digit, so a timer shown as "14sec" gives 14.
    const int seconds = std::atoi(output.c_str() + timer + std::string("timer:(keepalive,").size());
    // ss prints the time remaining, which counts down from 15, so up to two seconds may pass
    // between the accept and the reading.
    EXPECT_GE(seconds, 13) << output;
    EXPECT_LE(seconds, 15) << output;
}

// Each case lists raw writes and the frames that must come out, so the split of the writes can
// differ from the frame boundaries. The first argument of lanTestFramed is the length the header
// announces and need not match the payload, which the last case relies on.
TEST(LANChannel, DeliversFramesHoweverTheBytesArrive) {
    const LANListenerBytes big = lanListenerPattern(lanListenerMaxFrame, 7);
    const LANListenerBytes hello = {'h', 'e', 'l', 'l', 'o'};
    const LANListenerBytes world = {'w', 'o', 'r', 'l', 'd', '!'};
    struct Case {
        const char* name;
        std::vector<LANListenerBytes> writes;
        std::vector<LANListenerBytes> expected;
        bool endWrite = false; // the peer shuts its side after the writes
        bool ends = false;     // the channel's stream ends after the expected frames
    };
    auto joined = [](LANListenerBytes a, const LANListenerBytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Nine writes in all: four header bytes and the five of hello. The channel has to keep a
    // partial header as well as a partial payload between reads.
    std::vector<LANListenerBytes> byteByByte;
    for (const auto byte : lanTestFramed(5, hello))
        byteByByte.push_back({byte});
    const Case cases[] = {
        {"two frames in one write",
         {joined(lanTestFramed(5, hello), lanTestFramed(6, world))},
         {hello, world}},
        {"one frame a byte at a time", byteByByte, {hello}},
        {"an empty frame",
         {joined(lanTestFramed(0, {}), lanTestFramed(5, hello))},
         {LANListenerBytes{}, hello}},
        {"a frame of exactly 16 MiB", {lanTestFramed(static_cast<std::uint32_t>(big.size()), big)}, {big}},
        {"a frame then the end of the stream", {lanTestFramed(5, hello)}, {hello}, true, true},
        {"a header announcing 16 MiB and one byte", {lanTestFramed(16'777'217, hello)}, {}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each case, so that bytes left over or a channel ended by one case
        // cannot affect the next.
        LANListenerLink link;
        ASSERT_TRUE(link.channel);
        for (const auto& write : c.writes) {
            link.peer.write(write);
            // Apart, so that the channel reads them apart.
            if (c.writes.size() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A last frame after the case's bytes: whatever comes before it is all the channel made
        // of them.
        const LANListenerBytes sentinel = {'e', 'n', 'd'};
        // Sent only where the stream should go on; in the other cases the end of the stream itself
        // proves that no further frame was made.
        if (!c.ends) link.peer.write(lanTestFramed(3, sentinel));
        if (c.endWrite) link.peer.shutdownWrite();
        for (const auto& expected : c.expected) {
            const auto next = link.next();
            ASSERT_FALSE(next.timedOut);
            ASSERT_TRUE(next.value.has_value()) << "the stream ended early";
            // Compared inside EXPECT_TRUE so that a mismatch prints the size and not up to 16 MiB
            // of bytes.
            EXPECT_TRUE(*next.value == expected) << "a frame of " << next.value->size() << " bytes";
        }
        if (c.ends) {
            const auto next = link.next();
            EXPECT_FALSE(next.timedOut);
            // The streamed message is evaluated only when the expectation fails, so the empty
            // value is not dereferenced on the passing path.
            EXPECT_FALSE(next.value.has_value()) << "a frame of " << next.value->size() << " bytes";
        } else {
            const auto next = link.next();
            ASSERT_TRUE(next.value.has_value());
            EXPECT_TRUE(*next.value == sentinel)
                << "more than was sent: a frame of " << next.value->size() << " bytes";
        }
        // Chosen by the start of the case's name, so renaming that case would silently drop this
        // check. Here the peer has not shut its side, so the close it sees comes from the channel.
        if (std::string(c.name).starts_with("a header")) {
            EXPECT_TRUE(link.peer.seesClose());
        }
    }
}

// Whoever connects has shown nothing yet: a channel the listener hands out takes only frames as
// short as the opening's, and ends at a longer header without waiting for its payload.
TEST(LANChannel, TakesOnlyOpeningSizedFramesUntilItsLimitIsLifted) {
    struct Case {
        const char* name;
        std::uint32_t length;
        bool ends;
    };
    const Case cases[] = {
        {"a frame of the opening's largest size", std::uint32_t(ConnectionOpening::maxOpeningFrameSize),
         false},
        {"a byte more", std::uint32_t(ConnectionOpening::maxOpeningFrameSize + 1), true},
        {"a header announcing 16 MiB", std::uint32_t(lanListenerMaxFrame), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LANListenerLink link(false);
        ASSERT_TRUE(link.channel);
        // The payload matches the announced length only while maxOpeningFrameSize is at most 4096.
        // In the long cases the cap merely keeps an unused pattern small.
        const LANListenerBytes payload = lanListenerPattern(std::min<std::size_t>(c.length, 4096), 5);
        // The header alone for the long frames: the channel must not wait for their payload.
        link.peer.write(c.ends ? lanTestFramed(c.length, {}) : lanTestFramed(c.length, payload));
        const auto next = link.next();
        // For the long headers this is the main check: the channel must decide from the four
        // header bytes, as no payload ever follows.
        ASSERT_FALSE(next.timedOut);
        if (c.ends) {
            EXPECT_FALSE(next.value.has_value()) << "a frame of " << next.value->size() << " bytes";
            EXPECT_TRUE(link.peer.seesClose());
        } else {
            ASSERT_TRUE(next.value.has_value());
            EXPECT_TRUE(*next.value == payload);
        }
    }
}

TEST(LANChannel, SendsEachPayloadAsOneFrameInOrder) {
    LANListenerLink link;
    ASSERT_TRUE(link.channel);
    EXPECT_EQ(link.channel->transport(), SyncTransportHint::lan);
    // The address the channel reports for its peer must be the one the peer's own socket has at
    // its local end.
    EXPECT_EQ(link.channel->peerDescription(), link.peer.localDescription());
    const std::vector<LANListenerBytes> payloads = {
        {'o', 'n', 'e'}, {}, lanListenerPattern(1 << 20, 3), {'t', 'w', 'o'}};
    // Everything is sent before the peer reads anything, so order and frame boundaries have to
    // survive queueing.
    for (const auto& payload : payloads)
        link.channel->send(payload);
    for (const auto& payload : payloads) {
        // Reads exactly one frame: 7 bytes for "one", then 4 for the empty payload, which is a
        // header alone. A frame that is too long or too short would also shift every later
        // comparison.
        const auto got = link.peer.read(4 + payload.size());
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == lanTestFramed(static_cast<std::uint32_t>(payload.size()), payload));
    }
}

TEST(LANChannel, EndsWhenEitherSideCloses) {
    {
        SCOPED_TRACE("the peer closes");
        LANListenerLink link;
        ASSERT_TRUE(link.channel);
        link.peer.closeNow();
        const auto next = link.next();
        EXPECT_FALSE(next.timedOut);
        EXPECT_FALSE(next.value.has_value());
    }
    {
        SCOPED_TRACE("close()");
        LANListenerLink link;
        ASSERT_TRUE(link.channel);
        link.channel->close();
        // Closing from this side must end the frames for a local reader too, and not leave it
        // waiting.
        const auto next = link.next();
        EXPECT_FALSE(next.timedOut);
        EXPECT_FALSE(next.value.has_value());
        EXPECT_TRUE(link.peer.seesClose());
        // Sending on an ended channel does nothing.
        link.channel->send(LANListenerBytes{1, 2, 3});
    }
}

TEST(LANChannel, EndsRatherThanQueueWithoutLimitForAPeerThatStopsReading) {
    LANListenerLink link;
    ASSERT_TRUE(link.channel);
    // The peer reads nothing: the socket's buffers fill, then the channel's queue.
    const LANListenerBytes megabyte = lanListenerPattern(1 << 20, 9);
    // The queue's limit in whole megabytes, plus 64 more to cover what the sockets' own buffers
    // absorb and the remainder the division drops. If those buffers could hold more than that, the
    // queue would never pass its limit and the test would time out.
    const std::size_t frames = LANChannel::maxQueuedBytes / megabyte.size() + 64;
    // The channel may end partway through the loop; the remaining sends then do nothing, so the
    // loop needs no check.
    for (std::size_t i = 0; i < frames; ++i)
        link.channel->send(megabyte);
    const auto next = link.next();
    // Ending is the required result: blocking the sender or dropping frames while staying open
    // would both fail here.
    EXPECT_FALSE(next.timedOut) << "the channel still waits with its queue full";
    EXPECT_FALSE(next.value.has_value());
    EXPECT_TRUE(link.peer.seesClose());
}

} // namespace
} // namespace morvane::testing
