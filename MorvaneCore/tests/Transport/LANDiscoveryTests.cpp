// Advertising, browsing and carrying frames between two machines on one link, each running its
// own D-Bus and avahi-daemon, as two computers on one network would.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Transport/LANBrowser.h"
#include "MorvaneCore/Transport/LANChannel.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/Frames.h"
#include "Support/LANAvahiHost.h"
#include "Support/LANTestSupport.h"
#include "Support/NetnsRig.h"

namespace morvane::testing {
namespace {

namespace asio = boost::asio;
using LANDiscoveryBytes = std::vector<std::uint8_t>;

constexpr const char* lanDiscoveryServiceType = "_morvane._tcp";
constexpr const char* lanDiscoveryAddressA = "10.77.0.1";

// Two machines joined by a veth pair, each a DNS-SD host of its own.
struct LANDiscoveryNetwork {
    // The order of the members is the order of setup: the rig, the machines it owns, the link,
    // then the daemons. Destruction runs the other way, so the rig is still there while the
    // daemons are taken down.
    NetnsRig rig;
    NetnsMachine& a = rig.addMachine("lan-a");
    NetnsMachine& b = rig.addMachine("lan-b");
    // The value is never read. The member exists so that the link is made at this point of the
    // initialisation, after both machines and before the hosts below, which name the interface
    // lan0 that it creates.
    bool linked = [this] {
        rig.link(a, "lan0", std::string(lanDiscoveryAddressA) + "/24", b, "lan0", "10.77.0.2/24");
        return true;
    }();
    LANAvahiHost hostA{rig, a, "morvane-a", "lan0"};
    LANAvahiHost hostB{rig, b, "morvane-b", "lan0"};
};

// Polls `condition` every 100 ms for up to `within`.
template <class Condition> bool lanDiscoveryEventually(Condition condition, std::chrono::seconds within) {
    // A steady clock, so that a change of the system time can neither shorten nor stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last check after the deadline, for a condition that came true during the final sleep or
    // that itself takes long, as a browse does.
    return condition();
}

// Runs the lookup to its end on a private io_context on the calling thread: run() returns when the
// coroutine is done, so get() does not block. An empty result means that the browser maps the
// fingerprint to no instance at this moment.
std::optional<PeerEndpoint> lanDiscoveryLookup(LANBrowser& browser, const std::string& fingerprint) {
    asio::io_context context;
    auto result = asio::co_spawn(context, browser.endpoint(fingerprint), asio::use_future);
    context.run();
    return result.get();
}

PeerEndpoint lanDiscoveryInstance(const std::string& name) {
    return PeerEndpoint{PeerEndpoint::Bonjour{name, "local"}};
}

// The TXT field of an avahi-browse line ("\"v=1\" \"fp=…\"") as its entries.
std::multiset<std::string> lanDiscoveryTXT(const std::string& field) {
    // A multiset, because the order of TXT entries carries no meaning while a doubled entry should
    // still show. For "v=1" "fp=aaaa" the first quotes are at 0 and 4, giving v=1, and the search
    // resumes at 5. A quote without a partner ends the parsing, keeping what was found.
    std::multiset<std::string> entries;
    std::size_t at = 0;
    while ((at = field.find('"', at)) != std::string::npos) {
        const auto end = field.find('"', at + 1);
        if (end == std::string::npos) break;
        entries.insert(field.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return entries;
}

// A macro because GTEST_SKIP returns from the function it stands in, which must be the test
// itself. It has to come before the network is built, since that already needs the namespaces.
#define LAN_DISCOVERY_REQUIRE_NAMESPACES()                                                                   \
    do {                                                                                                     \
        if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;                            \
    } while (0)

// Checks the advertisement from the other machine with avahi-browse, independently of the
// project's own browser, then dials the advertised address to show that the record leads to the
// listener.
TEST(LANDiscovery, TheListenerIsAdvertisedWithItsFingerprintAndWithdrawnOnStop) {
    LAN_DISCOVERY_REQUIRE_NAMESPACES();
    LANDiscoveryNetwork network;
    LANListener listener(network.a.executor(), std::nullopt, "0123456789abcdef");
    // start() goes through network.a.call() so that the listener opens on machine a. The port is
    // known only after that, which is why assignedPort() is read next.
    auto channels = network.a.call([&] { return listener.start(); });
    const auto port = listener.assignedPort().value();

    std::vector<std::string> line;
    ASSERT_TRUE(lanDiscoveryEventually(
        [&] {
            // The length is checked first, since the TXT field is number 9 and a line may have
            // fewer fields. If several lines match, the last one is used.
            for (auto& resolved : network.hostB.browseResolved(lanDiscoveryServiceType))
                if (resolved.size() >= 10 && resolved[3] == "morvane-a") line = resolved;
            return !line.empty();
        },
        std::chrono::seconds(20)))
        << "morvane-a's service never showed on morvane-b";
    // =;interface;protocol;name;type;domain;host;address;port;txt
    EXPECT_EQ(line[4], lanDiscoveryServiceType);
    EXPECT_EQ(line[5], "local");
    EXPECT_EQ(line[6], "morvane-a.local");
    EXPECT_EQ(line[7], lanDiscoveryAddressA);
    EXPECT_EQ(line[8], std::to_string(port));
    EXPECT_EQ(lanDiscoveryTXT(line[9]), (std::multiset<std::string>{"fp=0123456789abcdef", "v=1"}))
        << line[9];

    // What the advertisement names accepts connections from the other machine.
    auto peer = network.b.call([&] { return std::make_unique<LANTestPeer>(line[7], port); });
    ASSERT_TRUE(peer->connected());
    auto channel = lanTestNextChannel(network.a.executor(), *channels);
    ASSERT_TRUE(channel.value && *channel.value);
    // The address the listener sees equals the one the dialler has, which ties the accepted
    // channel to this very connection.
    EXPECT_EQ((*channel.value)->peerDescription(), peer->localDescription());
    (*channel.value)->close();

    listener.stop();
    EXPECT_TRUE(lanDiscoveryEventually(
        [&] {
            const auto lines = network.hostB.browseResolved(lanDiscoveryServiceType);
            return std::none_of(lines.begin(), lines.end(),
                                [](const auto& l) { return l[3] == "morvane-a"; });
        },
        std::chrono::seconds(20)))
        << "the advertisement outlived stop()";
}

// The fingerprints advertised by morvane-a as morvane-b's avahi-browse sees them, by instance.
std::map<std::string, std::string> lanDiscoveryAdvertised(LANAvahiHost& browsing) {
    // Keyed by instance, so several lines for one service, for example one for each address
    // family, count once. The host name selects the machine, because a renamed instance no longer
    // carries the name morvane-a.
    std::map<std::string, std::string> byInstance;
    for (auto& line : browsing.browseResolved(lanDiscoveryServiceType))
        if (line.size() >= 10 && line[6] == "morvane-a.local")
            for (const auto& entry : lanDiscoveryTXT(line[9]))
                if (entry.starts_with("fp=")) byInstance[line[3]] = entry.substr(3);
    return byInstance;
}

TEST(LANDiscovery, TheAdvertisementSurvivesANameClashAndADaemonRestart) {
    LAN_DISCOVERY_REQUIRE_NAMESPACES();
    LANDiscoveryNetwork network;
    // Two listeners on one host both take the host's name; the second is renamed.
    LANListener first(network.a.executor(), std::nullopt, "1111111111111111");
    LANListener second(network.a.executor(), std::nullopt, "2222222222222222");
    auto firstChannels = network.a.call([&] { return first.start(); });
    auto secondChannels = network.a.call([&] { return second.start(); });
    // Demands exactly two instances, one of them under the plain host name, and both fingerprints.
    // Which listener holds which name, and what the renamed one is called, is left open, as a
    // restart may turn that round.
    const auto bothShow = [&] {
        const auto advertised = lanDiscoveryAdvertised(network.hostB);
        std::multiset<std::string> fingerprints;
        for (const auto& [instance, fingerprint] : advertised)
            fingerprints.insert(fingerprint);
        return advertised.size() == 2 && advertised.count("morvane-a") == 1 &&
               fingerprints == std::multiset<std::string>{"1111111111111111", "2222222222222222"};
    };
    EXPECT_TRUE(lanDiscoveryEventually(bothShow, std::chrono::seconds(20)))
        << "advertised: " << lanDiscoveryAdvertised(network.hostB).size() << " instances";

    // A daemon that restarts has lost the services registered with it. Nobody calls start() again
    // here, so the listeners have to notice and register anew by themselves.
    network.hostA.restartDaemon();
    EXPECT_TRUE(lanDiscoveryEventually(bothShow, std::chrono::seconds(30)))
        << "not advertised again after the restart";
    first.stop();
    second.stop();
}

TEST(LANDiscovery, TheBrowserMapsEachFingerprintToTheInstanceAdvertisingIt) {
    LAN_DISCOVERY_REQUIRE_NAMESPACES();
    LANDiscoveryNetwork network;
    LANBrowser browser;
    network.b.call([&] { browser.start(); });
    // avahi-publish keeps a service advertised for as long as the process runs, so the returned
    // handle has to be kept, and stopping it withdraws the service. Nothing listens on port 4000;
    // only the record matters.
    const auto publish = [&](const std::string& name, std::vector<std::string> txt) {
        std::vector<std::string> argv = {"avahi-publish", "-s", name, lanDiscoveryServiceType, "4000"};
        argv.insert(argv.end(), txt.begin(), txt.end());
        return network.hostA.spawn(argv);
    };
    // Polls until the lookup equals the expected instance. Passing std::nullopt waits for the
    // mapping to disappear instead.
    const auto shows = [&](const std::string& fingerprint, const std::optional<PeerEndpoint>& expected) {
        return lanDiscoveryEventually([&] { return lanDiscoveryLookup(browser, fingerprint) == expected; },
                                      std::chrono::seconds(20));
    };

    // Ignored: no TXT entry "fp", or one without a value; and a record without any entry.
    auto noFingerprint = publish("No fingerprint", {"v=1"});
    auto flagOnly = publish("Flag only", {"fp", "v=1"});
    auto bare = publish("Bare", {});
    auto alpha = publish("Alpha", {"fp=aaaa", "v=1"});
    ASSERT_TRUE(shows("aaaa", lanDiscoveryInstance("Alpha")));
    // Seen on morvane-b by then as well, and still mapped to nothing.
    ASSERT_TRUE(lanDiscoveryEventually(
        [&] { return network.hostB.browseResolved(lanDiscoveryServiceType).size() >= 4; },
        std::chrono::seconds(20)));
    EXPECT_EQ(lanDiscoveryLookup(browser, ""), std::nullopt);
    // The 1 of the entry v=1 must not be taken for a fingerprint.
    EXPECT_EQ(lanDiscoveryLookup(browser, "1"), std::nullopt);

    {
        SCOPED_TRACE("two instances with one fingerprint: the later one, then the one left");
        auto first = publish("Beta one", {"fp=bbbb"});
        ASSERT_TRUE(shows("bbbb", lanDiscoveryInstance("Beta one")));
        auto second = publish("Beta two", {"fp=bbbb"});
        EXPECT_TRUE(shows("bbbb", lanDiscoveryInstance("Beta two")));
        // Withdrawing the later instance has to bring back the earlier one, which was never
        // published again. The browser must therefore remember every instance of a fingerprint and
        // not just the latest.
        second->stop();
        EXPECT_TRUE(shows("bbbb", lanDiscoveryInstance("Beta one")));
    }
    {
        SCOPED_TRACE("a withdrawn instance is forgotten");
        alpha->stop();
        EXPECT_TRUE(shows("aaaa", std::nullopt));
    }
    {
        SCOPED_TRACE("stop() forgets everything; a new start() finds it again");
        auto gamma = publish("Gamma", {"fp=cccc", "v=1"});
        ASSERT_TRUE(shows("cccc", lanDiscoveryInstance("Gamma")));
        browser.stop();
        // Checked once without polling: the mapping must be gone when stop() returns, although
        // Gamma is still advertised.
        EXPECT_EQ(lanDiscoveryLookup(browser, "cccc"), std::nullopt);
        network.b.call([&] { browser.start(); });
        EXPECT_TRUE(shows("cccc", lanDiscoveryInstance("Gamma")));
    }
    {
        SCOPED_TRACE("the browser's daemon restarts: browsing goes on");
        network.hostB.restartDaemon();
        // Published only after the restart, so it cannot come from anything the browser learned
        // earlier; finding it takes a browse on the new daemon.
        auto delta = publish("Delta", {"fp=dddd"});
        EXPECT_TRUE(shows("dddd", lanDiscoveryInstance("Delta")));
    }
    browser.stop();
}

// ---- Frames across the link, checked by sequence and digest ----

// Every frame: its sequence number (8 bytes), the SHA-256 of the rest (32 bytes), the rest.
constexpr std::size_t lanIntegrityHeader = 8 + SHA256_DIGEST_LENGTH;
// The sender keeps at most this much unacknowledged, well inside the channel's queue bound.
constexpr std::size_t lanIntegrityWindow = 24u << 20;

// Drawn up before anything is sent, so the sender knows every size and the receiver the number of
// frames to expect.
struct LANIntegrityPlan {
    std::vector<std::uint32_t> sizes;
    std::uint64_t totalBytes = 0;
};

// 100,000 frames: most small (up to 16 KiB), one in two hundred large (up to 16 MiB,
// log-uniformly), and three of exactly 16 MiB.
LANIntegrityPlan lanIntegrityPlan(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    // The smallest size is the header alone, 40 bytes, which makes a frame with an empty body.
    std::uniform_int_distribution<std::uint32_t> small(lanIntegrityHeader, 16 * 1024);
    // The exponent is drawn evenly and the size is 2 to that power: 14 gives 16 KiB, 20 gives 1
    // MiB, 24 gives 16 MiB. Sizes from 1 to 2 MiB are thus as likely as those from 8 to 16 MiB.
    std::uniform_real_distribution<double> largeExponent(14.0, 24.0);
    LANIntegrityPlan plan;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t size = small(random);
        if (random() % 200 == 0) size = static_cast<std::uint32_t>(std::exp2(largeExponent(random)));
        // For 100,000 frames these are numbers 7, 50,000 and 99,999, so the largest size occurs
        // near the start, in the middle and as the very last frame.
        if (i == 7 || i == count / 2 || i == count - 1)
            size = static_cast<std::uint32_t>(WireFraming::maxFrameSize);
        // The lower bound matters to the sender, which subtracts the header from the size without
        // a check; a smaller size would wrap round to a huge body.
        size = std::clamp<std::uint32_t>(size, lanIntegrityHeader, WireFraming::maxFrameSize);
        plan.sizes.push_back(size);
        plan.totalBytes += size;
    }
    return plan;
}

// `received` counts the frames that passed every check and is at the same time the sequence number
// expected next.
struct LANIntegrityOutcome {
    std::uint64_t received = 0;
    std::string failure; // empty when every frame arrived once, in order, intact
};

// Reads the frames in order and acknowledges every megabyte or so with the last sequence seen.
asio::awaitable<LANIntegrityOutcome> lanIntegrityReceive(std::shared_ptr<FrameChannel> channel,
                                                         std::size_t count) {
    LANIntegrityOutcome outcome;
    auto frames = channel->frames();
    std::size_t sinceAck = 0;
    while (outcome.received < count) {
        auto frame = co_await frames->next();
        if (!frame) {
            outcome.failure = "the stream ended after " + std::to_string(outcome.received) + " frames";
            co_return outcome;
        }
        // Stays 0 for a frame too short to hold a sequence number; the length check below rejects
        // such a frame in any case.
        std::uint64_t sequence = 0;
        if (frame->size() >= 8) std::memcpy(&sequence, frame->data(), 8);
        // One comparison finds loss, repetition and reordering: after five good frames the next
        // must be number 5, where 6 means a gap and 4 a repeat.
        if (frame->size() < lanIntegrityHeader || sequence != outcome.received) {
            outcome.failure = "frame " + std::to_string(outcome.received) + " came as sequence " +
                              std::to_string(sequence) + " of " + std::to_string(frame->size()) + " bytes";
            co_return outcome;
        }
        std::uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(frame->data() + lanIntegrityHeader, frame->size() - lanIntegrityHeader, digest);
        if (std::memcmp(digest, frame->data() + 8, sizeof digest) != 0) {
            outcome.failure = "frame " + std::to_string(sequence) + " was corrupted";
            co_return outcome;
        }
        ++outcome.received;
        sinceAck += frame->size();
        // An acknowledgement covers everything up to its sequence number. The last frame is
        // acknowledged whatever the amount, otherwise up to a megabyte at the end would stay
        // unconfirmed.
        if (sinceAck >= (1u << 20) || outcome.received == count) {
            LANDiscoveryBytes ack(8);
            std::memcpy(ack.data(), &sequence, 8);
            channel->send(ack);
            sinceAck = 0;
        }
    }
    co_return outcome;
}

// Sends the planned frames, cut from a pool of random bytes, waiting for acknowledgements so
// that no more than the window is in flight.
asio::awaitable<std::string> lanIntegritySend(std::shared_ptr<FrameChannel> channel,
                                              const LANIntegrityPlan* plan, const LANDiscoveryBytes* pool) {
    auto acks = channel->frames();
    // For sizes of 100, 200 and 300 bytes this holds 100, 300 and 600, so an acknowledgement of
    // sequence 1 means that 300 bytes have arrived.
    std::vector<std::uint64_t> ends; // the byte count sent through each sequence
    std::uint64_t sent = 0, acknowledged = 0;
    std::mt19937_64 random(7);
    LANDiscoveryBytes frame;
    for (std::uint64_t sequence = 0; sequence < plan->sizes.size(); ++sequence) {
        const std::uint32_t size = plan->sizes[sequence];
        // Waiting cannot stall: once all sent frames are read, less than 1 MiB is unacknowledged,
        // and with a frame of at most 16 MiB that stays under the 24 MiB window. The second
        // condition lets a frame go whenever nothing is outstanding, since no acknowledgement
        // would come then.
        while (sent - acknowledged + size > lanIntegrityWindow && sent > acknowledged) {
            auto ack = co_await acks->next();
            if (!ack || ack->size() != 8) co_return "the acknowledgements stopped";
            std::uint64_t through = 0;
            std::memcpy(&through, ack->data(), 8);
            // at() throws for a sequence that was never sent, so a wrong acknowledgement ends the
            // coroutine with an exception that the test's get() rethrows.
            acknowledged = ends.at(through);
        }
        const std::size_t body = size - lanIntegrityHeader;
        // Offsets run from 0 to the last one at which the body still fits. Even the largest body,
        // 16 MiB less 40 bytes, leaves 65,577 places to start in the pool.
        const std::size_t offset = random() % (pool->size() - body + 1);
        frame.resize(size);
        std::memcpy(frame.data(), &sequence, 8);
        SHA256(pool->data() + offset, body, frame.data() + 8);
        std::memcpy(frame.data() + lanIntegrityHeader, pool->data() + offset, body);
        channel->send(frame);
        sent += size;
        // Entered in step with the sequence numbers, so ends[sequence] exists before any
        // acknowledgement for that frame is looked up.
        ends.push_back(sent);
    }
    // Does not wait for the remaining acknowledgements; the receiver's own count shows whether the
    // last frames arrived.
    co_return std::string();
}

// Goes the way of a real client, from fingerprint to instance to address to channel, and then
// loads that channel with the planned frames while both ends check them.
TEST(LANDiscovery, FramesCrossTheLinkIntactFromAChannelFoundByFingerprint) {
    LAN_DISCOVERY_REQUIRE_NAMESPACES();
    LANDiscoveryNetwork network;
    LANListener listener(network.a.executor(), std::nullopt, "feedfacecafebeef");
    auto channels = network.a.call([&] { return listener.start(); });
    LANBrowser browser;
    network.b.call([&] { browser.start(); });
    ASSERT_TRUE(lanDiscoveryEventually(
        [&] { return lanDiscoveryLookup(browser, "feedfacecafebeef") == lanDiscoveryInstance("morvane-a"); },
        std::chrono::seconds(20)));
    browser.stop();

    // The instance resolved as a dialler would, then a channel from b.
    std::string address;
    // The link-local IPv6 record of the same instance may be resolved too; the dialler here is
    // given the IPv4 one.
    for (int attempt = 0; attempt < 20 && address.empty(); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        for (auto& line : network.hostB.browseResolved(lanDiscoveryServiceType))
            if (line.size() >= 10 && line[2] == "IPv4" && line[3] == "morvane-a") address = line[7];
    }
    ASSERT_EQ(address, lanDiscoveryAddressA);
    const auto port = listener.assignedPort().value();
    auto client = network.b.call([&]() -> std::shared_ptr<FrameChannel> {
        auto peer = std::make_unique<LANTestPeer>(address, port);
        if (!peer->connected()) return nullptr;
        // The peer object and its own descriptor go at the end of this lambda. The duplicate
        // refers to the same connection and keeps it open for the channel.
        const int fd = ::dup(peer->fd());
        return std::make_shared<LANChannel>(network.b.executor(), fd);
    });
    ASSERT_TRUE(client);
    auto accepted = lanTestNextChannel(network.a.executor(), *channels);
    ASSERT_TRUE(accepted.value && *accepted.value);
    auto server = *accepted.value;
    // Lifted as the sync host lifts it once the device has shown its key: the plan's frames go up
    // to the largest size.
    server->setInboundFrameLimit(static_cast<std::size_t>(WireFraming::maxFrameSize));

    const auto plan = lanIntegrityPlan(100'000, 48);
    // 64 KiB larger than the largest frame, so that even the biggest bodies can be cut from
    // different places.
    LANDiscoveryBytes pool(static_cast<std::size_t>(WireFraming::maxFrameSize) + 64 * 1024);
    std::mt19937_64 random(99);
    for (std::size_t i = 0; i + 8 <= pool.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(pool.data() + i, &word, 8);
    }
    const auto started = std::chrono::steady_clock::now();
    // The receiver runs on machine a's executor and the sender on b's, so both work at the same
    // time while the test's thread only waits.
    auto received = asio::co_spawn(network.a.executor(), lanIntegrityReceive(server, plan.sizes.size()),
                                   asio::use_future);
    auto sent =
        asio::co_spawn(network.b.executor(), lanIntegritySend(client, &plan, &pool), asio::use_future);
    if (received.wait_for(std::chrono::seconds(50)) != std::future_status::ready) {
        // Both ends read the plan and the pool on this stack: they end before it goes.
        client->close();
        server->close();
        // Both coroutines return when their stream of frames ends, so after the two closes these
        // waits come to an end. Leaving earlier would destroy the plan and the pool under a sender
        // still reading them.
        received.wait();
        sent.wait();
        FAIL() << "the frames did not all arrive";
    }
    const auto outcome = received.get();
    // Asked only after the receiver is done. Having all frames means that the sender has made its
    // last send, so this returns without a long wait.
    EXPECT_EQ(sent.get(), "");
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.received, plan.sizes.size());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Printed for information; the test sets no limit on the rate beyond the 50 s allowed above.
    std::printf("%zu frames, %.2f GB, in %.1f s\n", plan.sizes.size(),
                static_cast<double>(plan.totalBytes) / 1e9, seconds);
    client->close();
    server->close();
}

} // namespace
} // namespace morvane::testing
