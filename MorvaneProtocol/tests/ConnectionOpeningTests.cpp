#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/ConnectionOpening.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "MorvaneProtocol/SecureSession.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
using OpeningBytes = std::vector<std::uint8_t>;

// Two ends of one connection over a socketpair, each a descriptor channel as a tailnet
// connection would give. Each side's coroutine closes its channel when it fails, as the sync
// host and the client connection actor do, so the other side sees the end.
class OpeningLink {
public:
    OpeningLink() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        clientChannel = std::make_unique<FDFrameChannel>(io.get_executor(), fds[0], "host");
        hostChannel = std::make_unique<FDFrameChannel>(io.get_executor(), fds[1], "client");
    }
    // Lets a side still waiting see its end before the frames of its coroutine go.
    ~OpeningLink() {
        clientChannel->close();
        hostChannel->close();
        for (int i = 0; i < 3; ++i)
            io.poll();
    }

    struct Outcome {
        bool finished = false;
        std::exception_ptr error;
        std::unique_ptr<SecureSession> session;
        std::optional<HandshakePreamble> preamble;
        bool removed = false;

        std::string refusal() const {
            if (!error) return "(no error)";
            try {
                std::rethrow_exception(error);
            } catch (const ConnectionRefused& refused) {
                return std::string(refused.reason());
            } catch (const NoiseSession::HandshakeChannelClosed&) {
                return "(channel closed)";
            } catch (const std::exception& other) {
                return std::string("(other: ") + other.what() + ")";
            }
        }
    };

    void startClient(std::span<const std::uint8_t> hostKey, std::optional<OpeningBytes> secret,
                     const DeviceIdentity& identity) {
        asio::co_spawn(
            io,
            [&, hostKey, secret, this]() -> asio::awaitable<void> {
                auto inbound = clientChannel->frames();
                try {
                    client.session = co_await ConnectionOpening::openAsClient(*clientChannel, *inbound,
                                                                              identity, hostKey, secret);
                } catch (...) {
                    client.error = std::current_exception();
                    clientChannel->close();
                }
                client.finished = true;
            },
            asio::detached);
    }

    void startHost(ConnectionOpening::HostKeys keys) {
        asio::co_spawn(
            io,
            [this, keys = std::move(keys)]() -> asio::awaitable<void> {
                auto inbound = hostChannel->frames();
                try {
                    auto opening =
                        co_await ConnectionOpening::openAsHost(*hostChannel, *inbound, hostIdentity, keys);
                    host.preamble = opening.preamble;
                    host.removed = opening.removed;
                    host.session = std::move(opening.session);
                } catch (...) {
                    host.error = std::current_exception();
                    hostChannel->close();
                }
                host.finished = true;
            },
            asio::detached);
    }

    // A client that sends `preamble` as given, whatever identifier it names, and then runs the
    // handshake with its own identity (the secret pairs, none reconnects).
    void startClientNaming(HandshakePreamble preamble, std::optional<OpeningBytes> secret) {
        clientStarted = false;
        asio::co_spawn(
            io,
            [this, preamble = std::move(preamble), secret = std::move(secret)]() -> asio::awaitable<void> {
                auto inbound = clientChannel->frames();
                clientChannel->send(CBOREncoder().encode(preamble));
                auto driver =
                    NoiseSession::makeInitiator(clientIdentity, hostIdentity.staticPublicKey(), secret);
                try {
                    client.session = co_await NoiseSession::run(driver, *clientChannel, *inbound);
                } catch (...) {
                    client.error = std::current_exception();
                }
            },
            asio::detached);
    }

    // Bounded: a side that waits for a frame that never comes fails the test, not the suite.
    void runUntilHostFinished() {
        for (int i = 0; i < 500 && !(host.finished && (client.finished || !clientStarted)); ++i)
            io.run_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(host.finished);
    }

    ConnectionOpening::HostKeys pairingWindow() const { return {secret, nullptr}; }
    ConnectionOpening::HostKeys pairedWith(const std::string& deviceID, OpeningBytes key) const {
        return {std::nullopt, [deviceID, key](const std::string& asked) -> std::optional<OpeningBytes> {
                    if (asked == deviceID) return key;
                    return std::nullopt;
                }};
    }

    void expectSessionsTalk() {
        ASSERT_TRUE(client.session) << client.refusal();
        ASSERT_TRUE(host.session) << host.refusal();
        const OpeningBytes hello{1, 2, 3};
        EXPECT_EQ(host.session->openBytes(client.session->sealBytes(hello)), hello);
        EXPECT_EQ(client.session->openBytes(host.session->sealBytes(hello)), hello);
        EXPECT_EQ(client.session->handshakeHash(), host.session->handshakeHash());
    }

    // Declared first so that it outlives the channels whose work it holds.
    asio::io_context io;
    std::unique_ptr<FDFrameChannel> clientChannel;
    std::unique_ptr<FDFrameChannel> hostChannel;
    DeviceIdentity hostIdentity = DeviceIdentity::generate();
    DeviceIdentity clientIdentity = DeviceIdentity::generate();
    OpeningBytes secret = OpeningBytes(32, 0x5a);
    Outcome client;
    Outcome host;
    bool clientStarted = true;
};

TEST(ConnectionOpeningTests, PairingWithTheCodesKeyAndSecret) {
    OpeningLink link;
    const OpeningBytes hostKey = link.hostIdentity.staticPublicKey();
    link.startHost(link.pairingWindow());
    link.startClient(hostKey, link.secret, link.clientIdentity);
    link.runUntilHostFinished();
    link.expectSessionsTalk();
    ASSERT_TRUE(link.host.preamble);
    EXPECT_EQ(link.host.preamble->mode, HandshakeMode::pair);
    EXPECT_EQ(link.host.preamble->deviceID, link.clientIdentity.hostID());
    EXPECT_EQ(link.host.session->remoteStaticKey(), link.clientIdentity.staticPublicKey());
    EXPECT_EQ(link.client.session->remoteStaticKey(), hostKey);
}

TEST(ConnectionOpeningTests, ReconnectingAPairedDevice) {
    OpeningLink link;
    const OpeningBytes hostKey = link.hostIdentity.staticPublicKey();
    link.startHost(link.pairedWith(link.clientIdentity.hostID(), link.clientIdentity.staticPublicKey()));
    link.startClient(hostKey, std::nullopt, link.clientIdentity);
    link.runUntilHostFinished();
    link.expectSessionsTalk();
    ASSERT_TRUE(link.host.preamble);
    EXPECT_EQ(link.host.preamble->mode, HandshakeMode::reconnect);
}

// A code whose host key is not the key of the host that answers: the handshake itself succeeds
// (the secret is right), but the client must not take a host it was not shown.
TEST(ConnectionOpeningTests, ClientRefusesAHostThatIsNotTheCodesHost) {
    OpeningLink link;
    const OpeningBytes otherKey = DeviceIdentity::generate().staticPublicKey();
    link.startHost(link.pairingWindow());
    link.startClient(otherKey, link.secret, link.clientIdentity);
    link.runUntilHostFinished();
    EXPECT_EQ(link.client.refusal(), "device key mismatch");
    EXPECT_FALSE(link.client.session);
}

// Refusals that come before any handshake message: the client sends only its preamble, so a host
// that read on would wait for ever.
TEST(ConnectionOpeningTests, RefusalsBeforeTheHandshake) {
    const std::string known(64, 'c');
    const struct {
        const char* what;
        HandshakePreamble preamble;
        bool pairingWindowOpen;
        const char* refusal;
    } cases[] = {
        {"another version", {2, HandshakeMode::reconnect, known}, true, "handshake protocol mismatch"},
        {"pairing without a window", {1, HandshakeMode::pair, known}, false, "no pairing in progress"},
        {"an unknown device", {1, HandshakeMode::reconnect, std::string(64, 'd')}, true, "unknown device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpeningLink link;
        link.clientStarted = false;
        auto keys = link.pairedWith(known, link.clientIdentity.staticPublicKey());
        if (c.pairingWindowOpen) keys.pairingSecret = link.secret;
        link.startHost(keys);
        link.clientChannel->send(CBOREncoder().encode(c.preamble));
        link.runUntilHostFinished();
        EXPECT_EQ(link.host.refusal(), c.refusal);
        EXPECT_FALSE(link.host.session);
    }
}

// The host hears once a first handshake message shows the key stored for the device or passes
// the pairing secret, before the device has been answered, and never for a first message that
// does neither.
TEST(ConnectionOpeningTests, TellsTheHostWhenTheFirstMessageShowsTheDevice) {
    const struct {
        const char* what;
        bool pairing;
        bool proof;
    } cases[] = {
        {"a pairing with the window's secret", true, true},
        {"a pairing with another secret", true, false},
        {"a reconnect with the stored key", false, true},
        {"a reconnect with another key", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OpeningLink link;
        const OpeningBytes hostKey = link.hostIdentity.staticPublicKey();
        ConnectionOpening::HostKeys keys =
            c.pairing ? link.pairingWindow()
                      : link.pairedWith(link.clientIdentity.hostID(),
                                        c.proof ? link.clientIdentity.staticPublicKey()
                                                : DeviceIdentity::generate().staticPublicKey());
        int told = 0;
        std::string toldDevice;
        bool clientHadSessionWhenTold = false;
        keys.firstMessageShown = [&](const HandshakePreamble& preamble) {
            ++told;
            toldDevice = preamble.deviceID;
            clientHadSessionWhenTold = link.client.session != nullptr;
        };
        link.startHost(keys);
        std::optional<OpeningBytes> secret;
        if (c.pairing) secret = c.proof ? link.secret : OpeningBytes(32, 0x11);
        link.startClient(hostKey, secret, link.clientIdentity);
        link.runUntilHostFinished();
        if (c.proof) {
            EXPECT_EQ(told, 1);
            EXPECT_EQ(toldDevice, link.clientIdentity.hostID());
            EXPECT_FALSE(clientHadSessionWhenTold);
            link.expectSessionsTalk();
        } else {
            EXPECT_EQ(told, 0);
            EXPECT_FALSE(link.host.session);
        }
    }
}

TEST(ConnectionOpeningTests, HostRefusesAReconnectWhoseKeyIsNotTheStoredOne) {
    OpeningLink link;
    const OpeningBytes storedKey = DeviceIdentity::generate().staticPublicKey();
    const OpeningBytes hostKey = link.hostIdentity.staticPublicKey();
    link.startHost(link.pairedWith(link.clientIdentity.hostID(), storedKey));
    link.startClient(hostKey, std::nullopt, link.clientIdentity);
    link.runUntilHostFinished();
    EXPECT_EQ(link.host.refusal(), "device key mismatch");
    EXPECT_FALSE(link.host.session);
    // Refused on its first message, before the host answers: the device never gets a session.
    EXPECT_EQ(link.client.refusal(), "handshake closed");
    EXPECT_FALSE(link.client.session);
}

// Before the device has shown anything, the host takes no more than a preamble's worth: a first
// frame longer than the opening's, or one of more items than a preamble holds, is refused
// before any handshake is begun for it.
TEST(ConnectionOpeningTests, RefusesAFirstFrameBeyondAPreamble) {
    const std::string longID(ConnectionOpening::maxOpeningFrameSize, 'e');
    const std::string known(64, 'c');
    CBORValue padded = toCBOR(HandshakePreamble{1, HandshakeMode::reconnect, known});
    for (int i = 0; i < 8; ++i)
        padded.mutableMap()->emplace_back(CBORValue("x" + std::to_string(i)),
                                          CBORValue(CBORValue::Unsigned{0}));
    OpeningBytes paddedBytes;
    padded.write(paddedBytes);
    const struct {
        const char* what;
        std::string deviceID;
        OpeningBytes frame;
        std::vector<std::string> refusals;
    } cases[] = {
        {"a preamble longer than the opening's frames",
         longID,
         CBOREncoder().encode(HandshakePreamble{1, HandshakeMode::reconnect, longID}),
         // The channel ends at the header, or the host refuses the frame it was handed first.
         {"opening frame too long", "(channel closed)"}},
        {"a preamble padded with items",
         known,
         paddedBytes,
         {std::string("(other: ") + CBORParseError(CBORParseError::Kind::tooManyItems).what() + ")"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.frame.size(), std::size_t{4096});
        OpeningLink link;
        link.clientStarted = false;
        link.startHost(link.pairedWith(c.deviceID, link.clientIdentity.staticPublicKey()));
        link.clientChannel->send(c.frame);
        link.runUntilHostFinished();
        EXPECT_NE(std::find(c.refusals.begin(), c.refusals.end(), link.host.refusal()), c.refusals.end())
            << link.host.refusal();
        EXPECT_FALSE(link.host.session);
    }
}

// The secret proves that the device saw the code, not that it is the device it names: a pairing
// under another device's identifier is refused once the handshake shows the real key.
TEST(ConnectionOpeningTests, HostRefusesAPairingUnderAnotherDevicesIdentifier) {
    OpeningLink link;
    link.startHost(link.pairingWindow());
    const DeviceIdentity victim = DeviceIdentity::generate();
    link.startClientNaming(HandshakePreamble{1, HandshakeMode::pair, victim.hostID()}, link.secret);
    link.runUntilHostFinished();
    EXPECT_EQ(link.host.refusal(), "device key mismatch");
    EXPECT_FALSE(link.host.session);
}

// A device the host's user removed has no stored key, yet its reconnect is opened, so that the
// host can tell it in a session only the device's own key opens: its identifier is made from
// that key. One that names a removed device's identifier with another key is refused once the
// handshake shows its key, and neither is ever shown as a paired device's first message.
TEST(ConnectionOpeningTests, ARemovedDeviceIsOpenedOnlyUnderTheKeyItsIdentifierIsMadeFrom) {
    for (const bool impostor : {false, true}) {
        SCOPED_TRACE(impostor ? "another key under the removed device's identifier" : "the removed device");
        OpeningLink link;
        const DeviceIdentity removed = impostor ? DeviceIdentity::generate() : link.clientIdentity;
        ConnectionOpening::HostKeys keys{
            std::nullopt, [](const std::string&) -> std::optional<OpeningBytes> { return std::nullopt; }};
        keys.removedDevice = [&](const std::string& id) { return id == removed.hostID(); };
        int shown = 0;
        keys.firstMessageShown = [&](const HandshakePreamble&) { ++shown; };
        link.startHost(keys);
        link.startClientNaming(HandshakePreamble{1, HandshakeMode::reconnect, removed.hostID()},
                               std::nullopt);
        link.runUntilHostFinished();
        EXPECT_EQ(shown, 0);
        if (impostor) {
            EXPECT_EQ(link.host.refusal(), "device key mismatch");
            EXPECT_FALSE(link.host.session);
        } else {
            for (int i = 0; i < 500 && !link.client.session && !link.client.error; ++i)
                link.io.run_for(std::chrono::milliseconds(10));
            EXPECT_TRUE(link.host.removed);
            link.expectSessionsTalk();
        }
    }
}

TEST(ConnectionOpeningTests, ClientFailsWhenTheChannelEndsBeforeTheHandshakeDid) {
    OpeningLink link;
    // A host that reads the preamble and hangs up.
    asio::co_spawn(
        link.io,
        [&link]() -> asio::awaitable<void> {
            auto inbound = link.hostChannel->frames();
            co_await inbound->next();
            link.hostChannel->close();
            link.host.finished = true;
        },
        asio::detached);
    const OpeningBytes hostKey = link.hostIdentity.staticPublicKey();
    link.startClient(hostKey, link.secret, link.clientIdentity);
    link.runUntilHostFinished();
    EXPECT_EQ(link.client.refusal(), "handshake closed");
}

TEST(ConnectionOpeningTests, HostEndsAConnectionWithoutAReadablePreamble) {
    {
        OpeningLink link;
        link.clientStarted = false;
        link.startHost(link.pairingWindow());
        link.clientChannel->send(OpeningBytes{0xa1, 0x61}); // a map cut short
        link.runUntilHostFinished();
        EXPECT_NE(link.host.refusal().find("(other:"), std::string::npos) << link.host.refusal();
    }
    {
        OpeningLink link;
        link.clientStarted = false;
        link.startHost(link.pairingWindow());
        link.clientChannel->close();
        link.runUntilHostFinished();
        EXPECT_EQ(link.host.refusal(), "(channel closed)");
    }
}

} // namespace
} // namespace morvane
