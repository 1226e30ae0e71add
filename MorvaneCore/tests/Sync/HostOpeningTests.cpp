// What the host does with connections that have not finished opening: they get deadlines of
// their own, frames no longer than the opening's, and only a few places, in all and per source
// address, that a newcomer may take from the source holding the most. A first handshake message
// that shows a paired key, the device's own or a recording of it sent again, leaves a connection
// in those places; only the device's first sealed frame proves it, and its source is then free to
// come back.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "MorvaneCore/Platform/EventChannelImpl.h"
#include "MorvaneCore/Transport/RelayEnvelope.h"
#include "MorvaneCore/Transport/RelayListener.h"
#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/Frames.h"
#include "MorvaneProtocol/HandshakePreamble.h"
#include "MorvaneProtocol/NoiseSession.h"
#include "SyncSupport/HostServingRig.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::HostServingRig;

// The far end of a connection offered to the host as if a listener had accepted it from
// `source` (a description with its port, as the listeners write them).
class HostOpeningStranger {
public:
    HostOpeningStranger(HostServingRig& rig, const std::string& source) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        fd_ = fds[1];
        rig.listener->offer(
            std::make_shared<FDFrameChannel>(rig.io.get_executor(), fds[0], source, SyncTransportHint::lan));
    }
    ~HostOpeningStranger() { ::close(fd_); }
    HostOpeningStranger(const HostOpeningStranger&) = delete;
    HostOpeningStranger& operator=(const HostOpeningStranger&) = delete;

    void write(const std::vector<std::uint8_t>& bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Whether the host has closed its end, waiting for that at most `within`: anything else the
    // host sent is read and dropped.
    bool closedByHost(std::chrono::milliseconds within) const {
        const auto deadline = std::chrono::steady_clock::now() + within;
        std::vector<std::uint8_t> sink(4096);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return false;
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
            const ssize_t n = ::recv(fd_, sink.data(), sink.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
        }
    }

    // The next frame the host sends, or none when the host closes first or nothing comes within
    // `within`.
    std::optional<std::vector<std::uint8_t>> nextFrame(std::chrono::milliseconds within) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (buffered_.size() >= 4) {
                const std::size_t size = (std::size_t(buffered_[0]) << 24) |
                                         (std::size_t(buffered_[1]) << 16) |
                                         (std::size_t(buffered_[2]) << 8) | std::size_t(buffered_[3]);
                if (buffered_.size() >= 4 + size) {
                    std::vector<std::uint8_t> frame(buffered_.begin() + 4,
                                                    buffered_.begin() + 4 + long(size));
                    buffered_.erase(buffered_.begin(), buffered_.begin() + 4 + long(size));
                    return frame;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            std::uint8_t chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return std::nullopt;
            if (n > 0) buffered_.insert(buffered_.end(), chunk, chunk + n);
        }
    }

    // Without waiting: whether the host's end is still open.
    bool stillOpen() const {
        std::uint8_t byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && errno == EAGAIN;
    }

private:
    int fd_ = -1;
    std::vector<std::uint8_t> buffered_;
};

// A device in this computer's relay room, as the room's relay carries it: what it sends reaches
// the room socket under its tag, and what the host sends under that tag comes back to it.
class HostOpeningRoomSocket;
class HostOpeningRoomDevice final : public FrameChannel {
public:
    HostOpeningRoomDevice(std::shared_ptr<HostOpeningRoomSocket> room, RelayEnvelope::Tag tag)
        : room_(std::move(room)), tag_(tag) {}
    std::string peerDescription() const override { return "relay"; }
    std::optional<SyncTransportHint> transport() const override { return SyncTransportHint::relay; }
    std::shared_ptr<FrameStream> frames() override { return stream_; }
    void send(std::span<const std::uint8_t> payload) override;
    void close() override { stream_->finish(); }
    void receive(std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex_);
        try {
            for (auto& frame : accumulator_.push(bytes))
                stream_->push(std::move(frame));
        } catch (const FrameAccumulator::FramingError&) {
            stream_->finish();
        }
    }

private:
    std::shared_ptr<HostOpeningRoomSocket> room_;
    RelayEnvelope::Tag tag_;
    std::mutex mutex_;
    FrameAccumulator accumulator_{WireFraming::maxFrameSize};
    std::shared_ptr<FrameStream> stream_ = std::make_shared<FrameStream>();
};

// The room socket the host's relay listener reads, played by the test as the relay.
class HostOpeningRoomSocket final : public RelayRoomSocket {
public:
    std::shared_ptr<RelayMessageStream> messages() override { return reader_; }
    void send(std::vector<std::uint8_t> bytes) override {
        const auto envelope = RelayEnvelope::unwrap(bytes);
        if (!envelope) return;
        std::shared_ptr<HostOpeningRoomDevice> device;
        {
            std::lock_guard lock(mutex_);
            if (const auto found = devices_.find(envelope->tag); found != devices_.end())
                device = found->second.lock();
        }
        if (device) device->receive(envelope->frame);
    }
    void close() override { inbound_->finish(); }

    // What a device in the room sends, as the relay hands it to the host.
    void deliver(const RelayEnvelope::Tag& tag, std::span<const std::uint8_t> bytes) {
        inbound_->yield(RelayMessage::binary(RelayEnvelope::wrap(bytes, tag)));
    }
    void join(const RelayEnvelope::Tag& tag, std::weak_ptr<HostOpeningRoomDevice> device) {
        std::lock_guard lock(mutex_);
        devices_[tag] = std::move(device);
    }

private:
    struct Reader final : RelayMessageStream {
        explicit Reader(std::shared_ptr<EventChannel<RelayMessage>> channel)
            : stream(EventChannel<RelayMessage>::reader(std::move(channel))) {}
        boost::asio::awaitable<std::optional<RelayMessage>> next() override { return stream->next(); }
        std::unique_ptr<EventStream<RelayMessage>> stream;
    };
    std::shared_ptr<EventChannel<RelayMessage>> inbound_ = std::make_shared<EventChannel<RelayMessage>>();
    std::shared_ptr<Reader> reader_ = std::make_shared<Reader>(inbound_);
    std::mutex mutex_;
    std::map<RelayEnvelope::Tag, std::weak_ptr<HostOpeningRoomDevice>> devices_;
};

void HostOpeningRoomDevice::send(std::span<const std::uint8_t> payload) {
    if (!stream_->isFinished()) room_->deliver(tag_, WireFraming::frame(payload));
}

boost::asio::awaitable<std::shared_ptr<RelayRoomSocket>>
hostOpeningRoomDial(std::shared_ptr<HostOpeningRoomSocket> room) {
    co_return room;
}

// The relay listener's channels, handed to the host as the composite listener hands them.
boost::asio::awaitable<void> hostOpeningForwardRoom(std::unique_ptr<FrameChannelStream> channels,
                                                    std::shared_ptr<testing::HostServingListener> into) {
    while (std::optional<std::shared_ptr<FrameChannel>> channel = co_await channels->next())
        into->offer(std::move(*channel));
}

// A paired device's reconnect begun by hand: what it sends first, as a recording of it holds it
// (its preamble and the first message of its handshake, each framed), and the handshake that goes
// on from there.
struct HostOpeningReconnect {
    HandshakeDriver driver;
    std::vector<std::uint8_t> firstFrames;
};

HostOpeningReconnect hostOpeningReconnect(const HostServingRig& rig, const DeviceIdentity& device) {
    HostOpeningReconnect reconnect{
        NoiseSession::makeInitiator(device, rig.identity.staticPublicKey()),
        WireFraming::frame(CBOREncoder().encode(HandshakePreamble{
            HandshakePreamble::currentVersion, HandshakeMode::reconnect, device.hostID()}))};
    const std::vector<std::uint8_t> first = WireFraming::frame(reconnect.driver.write({}));
    reconnect.firstFrames.insert(reconnect.firstFrames.end(), first.begin(), first.end());
    return reconnect;
}

// A connection from `source` that sends `firstFrames` and the host's answer to them.
struct HostOpeningAnswered {
    std::unique_ptr<HostOpeningStranger> connection;
    std::vector<std::uint8_t> answer;
};

HostOpeningAnswered hostOpeningSend(HostServingRig& rig, const std::vector<std::uint8_t>& firstFrames,
                                    const std::string& source) {
    auto connection = std::make_unique<HostOpeningStranger>(rig, source);
    connection->write(firstFrames);
    std::optional<std::vector<std::uint8_t>> answer = connection->nextFrame(std::chrono::seconds(20));
    if (!answer) throw std::runtime_error("the host did not answer a paired device's first message");
    return {std::move(connection), std::move(*answer)};
}

// A paired device's connection that sends its preamble and the first message of its reconnect
// handshake and then nothing: it has shown its key, but never opens a sealed frame. Returns once
// the host has answered it.
std::unique_ptr<HostOpeningStranger>
hostOpeningFirstMessageOnly(HostServingRig& rig, const DeviceIdentity& device, const std::string& source) {
    return hostOpeningSend(rig, hostOpeningReconnect(rig, device).firstFrames, source).connection;
}

// Finishes the handshake `driver` began with the host's `answer` and sends the hello of a device
// seeded with the default profile: true once the host welcomes it.
bool hostOpeningHello(HostOpeningStranger& connection, HandshakeDriver& driver,
                      const std::vector<std::uint8_t>& answer, const std::string& deviceID) {
    driver.read(answer);
    const std::unique_ptr<SecureSession> session = driver.session();
    const testing::HostServingClientProfile profile;
    Hello hello;
    hello.deviceID = deviceID;
    hello.deviceLabel = profile.label;
    hello.scopeClaim = profile.scope;
    hello.deviceKind = std::string(profile.kind.rawValue());
    connection.write(WireFraming::frame(session->seal(ClientMsg::hello(hello))));
    const std::optional<std::vector<std::uint8_t>> reply = connection.nextFrame(std::chrono::seconds(20));
    return reply && session->open<HostMsg>(*reply).is<HostMsg::WelcomeCase>();
}

// A host on which no connection reaches a deadline of its opening, nor the liveness deadline of a
// device that has opened, while a test runs: what closes a connection is the fight for places.
HostServingRig::Options hostOpeningWithoutDeadlines() {
    HostServingRig::Options options;
    options.durations.connectionLivenessDeadline = 1h;
    options.durations.firstMessageDeadline = 1h;
    options.durations.handshakeDeadline = 1h;
    return options;
}

DeviceIdentity hostOpeningPaired(HostServingRig& rig) {
    DeviceIdentity device = DeviceIdentity::generate();
    rig.seed(device, {});
    return device;
}

std::vector<std::uint8_t> hostOpeningFramed(const std::vector<std::uint8_t>& payload) {
    return WireFraming::frame(payload);
}

// A connection that does not finish its opening is closed: a stranger's by the first message's
// deadline when it stalls, one that showed a paired key but never opens a sealed frame by the
// opening's, and at once one whose first frame is longer than the opening's or that names a
// device that is not paired, however far off the deadlines are, or that follows a paired key's
// first message with a frame longer than a hello. The liveness deadline, which a device that has
// opened gets, is an hour.
TEST(HostOpening, AStalledOrOversizeOpeningIsClosed) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool afterAPairedKeysFirstMessage;
        std::chrono::steady_clock::duration firstMessageDeadline;
        std::chrono::steady_clock::duration handshakeDeadline;
    };
    const std::vector<std::uint8_t> preamble = hostOpeningFramed(CBOREncoder().encode(HandshakePreamble{
        HandshakePreamble::currentVersion, HandshakeMode::reconnect, std::string(64, 'a')}));
    // A header announcing 16 MiB and the first bytes of its payload; the rest never comes.
    std::vector<std::uint8_t> huge = {0x01, 0x00, 0x00, 0x00, 0x9A, 0x00, 0xFF, 0xFF, 0xFF};
    const std::vector<Row> rows = {
        {"silent", {}, false, 300ms, 1h},
        {"a byte of a header, then silence", {0x00}, false, 300ms, 1h},
        {"a paired key's first message, then silence", {}, true, 1h, 300ms},
        {"a preamble of an unknown device", preamble, false, 1h, 1h},
        {"a first frame announced at 16 MiB", huge, false, 1h, 1h},
        {"a paired key's first message, then a frame announced at 16 MiB", huge, true, 1h, 1h},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostServingRig::Options options;
        options.durations.connectionLivenessDeadline = 1h;
        options.durations.firstMessageDeadline = row.firstMessageDeadline;
        options.durations.handshakeDeadline = row.handshakeDeadline;
        HostServingRig rig(options);
        std::unique_ptr<HostOpeningStranger> connection;
        if (row.afterAPairedKeysFirstMessage)
            connection = hostOpeningFirstMessageOnly(rig, hostOpeningPaired(rig), "10.0.0.9:40000");
        else
            connection = std::make_unique<HostOpeningStranger>(rig, "10.0.0.9:40000");
        if (!row.bytes.empty()) connection->write(row.bytes);
        EXPECT_TRUE(connection->closedByHost(20s));
    }
}

// The first message's short deadline is for silence: a connection that showed a paired key is
// still open once a silent connection accepted after it has been closed by that deadline.
TEST(HostOpening, AShownKeyOutlastsTheFirstMessagesDeadline) {
    HostServingRig::Options options;
    options.durations.connectionLivenessDeadline = 1h;
    options.durations.firstMessageDeadline = 300ms;
    options.durations.handshakeDeadline = 1h;
    HostServingRig rig(options);
    auto shown = hostOpeningFirstMessageOnly(rig, hostOpeningPaired(rig), "10.0.0.8:40000");
    HostOpeningStranger silent(rig, "10.0.0.9:40000");
    ASSERT_TRUE(silent.closedByHost(20s));
    EXPECT_TRUE(shown->stillOpen());
}

// Past its share a source's new connection is closed when it arrives, and the connections that
// hold the places stay open. Past the places of all, a newcomer takes the place of the oldest
// connection of a source holding more than it does: strangers from many addresses cannot keep a
// paired device out, and the device takes the oldest stranger's place in turn. A stranger that
// sends a recording of a paired device's first message from each address is no more than one
// that sends nothing.
TEST(HostOpening, ConnectionsInTheirHandshakeHaveFewPlaces) {
    struct Row {
        const char* name;
        int connections;
        bool oneSource;
        bool replaying;
        std::vector<int> closed;     // when the strangers have all arrived
        int closedByThePairedDevice; // the one that makes room for the device, or -1
    };
    const int perSource = SyncHost::maxOpeningConnectionsPerSource;
    const int all = SyncHost::maxOpeningConnections;
    const std::vector<Row> rows = {
        {"from one address",
         perSource + 4,
         true,
         false,
         {perSource, perSource + 1, perSource + 2, perSource + 3},
         -1},
        {"from many addresses", all + 4, false, false, {0, 1, 2, 3}, 4},
        {"from many addresses, each replaying a paired device's first message",
         all + 4,
         false,
         true,
         {0, 1, 2, 3},
         4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostServingRig rig(hostOpeningWithoutDeadlines());
        const std::vector<std::uint8_t> recording =
            hostOpeningReconnect(rig, hostOpeningPaired(rig)).firstFrames;
        std::vector<std::unique_ptr<HostOpeningStranger>> strangers;
        for (int i = 0; i < row.connections; ++i) {
            const std::string address = row.oneSource ? "10.0.0.9" : "10.0.1." + std::to_string(i);
            const std::string source = address + ":" + std::to_string(40000 + i);
            if (row.replaying)
                strangers.push_back(hostOpeningSend(rig, recording, source).connection);
            else
                strangers.push_back(std::make_unique<HostOpeningStranger>(rig, source));
        }
        // The host takes the channels in order.
        const auto closed = [&](int i) {
            return std::find(row.closed.begin(), row.closed.end(), i) != row.closed.end();
        };
        for (int i = 0; i < row.connections; ++i)
            if (closed(i)) {
                EXPECT_TRUE(strangers[std::size_t(i)]->closedByHost(20s)) << "connection " << i;
            }
        const SyncHost::OpeningLoad load = rig.run(rig.host->openingLoad());
        EXPECT_EQ(load.strangers, row.oneSource ? perSource : all);
        EXPECT_EQ(load.proven, 0);
        for (int i = 0; i < row.connections; ++i)
            if (!closed(i)) {
                EXPECT_TRUE(strangers[std::size_t(i)]->stillOpen()) << "connection " << i;
            }

        // Offered after the strangers, on a channel named by its device.
        EXPECT_NO_THROW(rig.connect());
        for (int i = 0; i < row.connections; ++i) {
            if (closed(i)) continue;
            if (i == row.closedByThePairedDevice) {
                EXPECT_TRUE(strangers[std::size_t(i)]->closedByHost(20s)) << "connection " << i;
            } else {
                EXPECT_TRUE(strangers[std::size_t(i)]->stillOpen()) << "connection " << i;
            }
        }
    }
}

// A source that lost a connection does not take a place from another at once: otherwise a
// stranger that reopens whatever is closed would pass every place round among its addresses.
TEST(HostOpening, AFreedPlaceDoesNotGoStraightBackToItsSource) {
    HostServingRig::Options options = hostOpeningWithoutDeadlines();
    options.durations.openingSourceCooldown = 1h;
    HostServingRig rig(options);
    const int perSource = SyncHost::maxOpeningConnectionsPerSource;
    const int sources = SyncHost::maxOpeningConnections / perSource;
    int port = 40000;
    const auto from = [&](int source) {
        return std::make_unique<HostOpeningStranger>(rig, "10.0.2." + std::to_string(source) + ":" +
                                                              std::to_string(port++));
    };
    std::vector<std::unique_ptr<HostOpeningStranger>> held;
    for (int source = 0; source < sources; ++source)
        for (int i = 0; i < perSource; ++i)
            held.push_back(from(source));

    // A newcomer from another address takes the oldest place of the first address.
    auto newcomer = from(100);
    ASSERT_TRUE(held[0]->closedByHost(20s));
    // That address reopens: every place is taken and it just lost one, so it takes none.
    auto reopened = from(0);
    EXPECT_TRUE(reopened->closedByHost(20s));
    // The next newcomer takes the oldest place of an address that still holds its share.
    auto second = from(101);
    EXPECT_TRUE(held[std::size_t(perSource)]->closedByHost(20s));
    for (std::size_t i = 1; i < held.size(); ++i)
        if (i != std::size_t(perSource)) {
            EXPECT_TRUE(held[i]->stillOpen()) << "connection " << i;
        }
    EXPECT_TRUE(newcomer->stillOpen());
    EXPECT_TRUE(second->stillOpen());
}

// A recording of a device's first message, sent again from more addresses than the device may
// keep unfinished connections, is a stranger's message from each of them: the device's own
// connection, still in its handshake, keeps its place, finishes and is welcomed.
TEST(HostOpening, ReplaysOfADevicesFirstMessageTakeNoneOfItsPlaces) {
    HostServingRig rig(hostOpeningWithoutDeadlines());
    const DeviceIdentity device = hostOpeningPaired(rig);
    HostOpeningReconnect reconnect = hostOpeningReconnect(rig, device);
    HostOpeningAnswered own = hostOpeningSend(rig, reconnect.firstFrames, "10.0.3.1:40000");

    const int replays = SyncHost::maxProvenOpeningConnectionsPerDevice + 2;
    std::vector<std::unique_ptr<HostOpeningStranger>> replayed;
    for (int i = 0; i < replays; ++i)
        replayed.push_back(
            hostOpeningSend(rig, reconnect.firstFrames, "10.0.4." + std::to_string(i) + ":40000").connection);
    SyncHost::OpeningLoad load = rig.run(rig.host->openingLoad());
    EXPECT_EQ(load.strangers, replays + 1);
    EXPECT_EQ(load.proven, 0);
    ASSERT_TRUE(own.connection->stillOpen());

    EXPECT_TRUE(hostOpeningHello(*own.connection, reconnect.driver, own.answer, device.hostID()));
    EXPECT_TRUE(rig.waitRegistered(device.hostID()));
    load = rig.run(rig.host->openingLoad());
    EXPECT_EQ(load.strangers, replays);
    EXPECT_EQ(load.proven, 0);
    for (std::size_t i = 0; i < replayed.size(); ++i)
        EXPECT_TRUE(replayed[i]->stillOpen()) << "replay " << i;
}

// A connection proves its device only once its handshake is done and the device is still paired
// then: one that did gives its place back without cooling its source, whose next connection takes
// a place from the source holding the most while every place is taken; one whose device was
// removed meanwhile ends as a stranger, and its source takes none at once.
TEST(HostOpening, OnlyAFinishedHandshakeOfAPairedDeviceLeavesItsSourceFree) {
    struct Row {
        const char* name;
        bool removedBeforeItsHello;
    };
    const Row rows[] = {
        {"the device stays paired", false},
        {"the device is removed before its hello", true},
    };
    const int perSource = SyncHost::maxOpeningConnectionsPerSource;
    const int sources = SyncHost::maxOpeningConnections / perSource;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostServingRig::Options options = hostOpeningWithoutDeadlines();
        options.durations.openingSourceCooldown = 1h;
        HostServingRig rig(options);
        int port = 40000;
        std::vector<std::unique_ptr<HostOpeningStranger>> held;
        for (int source = 0; source < sources; ++source)
            for (int i = 0; i < perSource; ++i)
                held.push_back(std::make_unique<HostOpeningStranger>(rig, "10.0.5." + std::to_string(source) +
                                                                              ":" + std::to_string(port++)));

        // The device comes while every place is taken, and takes the oldest.
        const DeviceIdentity device = hostOpeningPaired(rig);
        HostOpeningReconnect reconnect = hostOpeningReconnect(rig, device);
        HostOpeningAnswered own = hostOpeningSend(rig, reconnect.firstFrames, "10.0.6.1:1");
        ASSERT_TRUE(held[0]->closedByHost(20s));
        if (row.removedBeforeItsHello) rig.store->remove(device.hostID());
        const bool welcomed =
            hostOpeningHello(*own.connection, reconnect.driver, own.answer, device.hostID());
        EXPECT_EQ(welcomed, !row.removedBeforeItsHello);
        if (!welcomed) {
            ASSERT_TRUE(own.connection->closedByHost(20s));
        }

        // Every place taken again, by a source that just lost none.
        HostOpeningStranger refill(rig, "10.0.7.1:1");
        HostOpeningStranger next(rig, "10.0.6.1:2");
        if (row.removedBeforeItsHello) {
            EXPECT_TRUE(next.closedByHost(20s));
            EXPECT_TRUE(held[std::size_t(perSource)]->stillOpen());
        } else {
            // The oldest of the first source that still holds its share.
            EXPECT_TRUE(held[std::size_t(perSource)]->closedByHost(20s));
            EXPECT_TRUE(next.stillOpen());
        }
        EXPECT_TRUE(refill.stillOpen());
    }
}

// Over the relay room the places are the same: strangers in the room holding every one with
// silent channels, reopened whenever they are closed, keep out none of the paired devices that
// come through the room one after another.
TEST(HostOpening, StrangersInTheRelayRoomKeepNoPairedDeviceOut) {
    HostServingRig rig(hostOpeningWithoutDeadlines());
    auto room = std::make_shared<HostOpeningRoomSocket>();
    auto relay = RelayListener::create(
        rig.io.get_executor(), [room] { return hostOpeningRoomDial(room); }, 1h);
    rig.run(relay->connect());
    boost::asio::co_spawn(rig.io, hostOpeningForwardRoom(relay->start(), rig.listener),
                          boost::asio::detached);

    std::vector<RelayEnvelope::Tag> strangers;
    for (int i = 0; i < SyncHost::maxOpeningConnections; ++i)
        strangers.push_back(RelayEnvelope::tag("stranger-" + std::to_string(i)));
    // Every stranger sends an empty envelope, which opens a channel and nothing more, until the
    // stranger holds every place: one whose channel is open changes nothing by it.
    const auto strangersHoldEveryPlace = [&] {
        const auto by = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < by) {
            for (const RelayEnvelope::Tag& tag : strangers)
                room->deliver(tag, {});
            if (rig.run(rig.host->openingLoad()).strangers == SyncHost::maxOpeningConnections) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };

    constexpr int tries = 5;
    int served = 0;
    for (int attempt = 0; attempt < tries; ++attempt) {
        ASSERT_TRUE(strangersHoldEveryPlace()) << "try " << attempt;
        DeviceIdentity identity = DeviceIdentity::generate();
        rig.seed(identity, {});
        const RelayEnvelope::Tag tag = RelayEnvelope::tag(identity.hostID());
        auto device = std::make_shared<HostOpeningRoomDevice>(room, tag);
        room->join(tag, device);
        testing::HostServingClient client(rig.io, device, std::move(identity), rig.identity.staticPublicKey(),
                                          {}, SyncClientConnection::Timing::standard());
        if (client.waitReady(20s)) ++served;
    }
    EXPECT_EQ(served, tries);
    relay->stop();
}

// A device that has shown its key no longer holds a place: as many devices as there are places
// for strangers, and more, all finish their handshake and are served.
TEST(HostOpening, FinishedHandshakesGiveTheirPlacesBack) {
    HostServingRig rig;
    for (int i = 0; i < SyncHost::maxOpeningConnections + 2; ++i)
        ASSERT_NO_THROW(rig.connect()) << "device " << i;
}

} // namespace
} // namespace morvane
