// The local-network listener of a running host under a stranger's load, across real namespaces:
// another machine opens 20,000 connections that never finish a frame, and six that each send a
// 16 MiB first frame, while a paired device on a third machine connects. The host's descriptors
// and memory stay bounded, and the paired device is served. Then a stranger with eight addresses
// holds every place for connections that have not shown who they are, for a minute, reopening
// each as soon as it is closed, and a paired device that connects again and again is served
// every time. Last, a stranger with eight addresses sends the first handshake message it recorded
// of the paired device again and again, as fast as the host answers it, and the device is served
// every time as well.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "MorvaneCore/Mesh/PairedDeviceStore.h"
#include "MorvaneCore/SyncHost/SyncHost.h"
#include "MorvaneCore/Transport/LANListener.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/Frames.h"
#include "MorvaneProtocol/SyncClientConnection.h"
#include "Support/NetnsRig.h"
#include "SyncSupport/RecordingBridge.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::NetnsMachine;
using testing::NetnsRig;

// One stranger: `count` connections that stay silent, after `big` that each send a header of
// 16 MiB and as much of its payload as the host takes. Each process holds at most 10,000 so that
// it stays under the descriptor limit a user may raise itself to. It says "ready" once every
// connection is made and the big sends are over, then holds them until its input closes.
constexpr const char* frontDoorStranger = R"(
import resource, socket, struct, sys, threading
host, port, count, big = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
frame = struct.pack('>I', 16 << 20) + b'\x9a\x00\xff\xff\xfb' + bytes((16 << 20) - 5)
def send_big():
    try:
        s = socket.create_connection((host, port))
        s.sendall(frame)
    except OSError:
        pass
senders = [threading.Thread(target=send_big) for _ in range(big)]
for t in senders: t.start()
held = []
for i in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex((host, port))
    held.append(s)
for t in senders: t.join()
print('ready', len(held), flush=True)
sys.stdin.read()
)";

// A stranger with many addresses: `perAddress` silent connections from each, each reopened from
// the same address as soon as the host closes it. It says "ready" once the first are made, and on
// the end of its input how many it opened in all.
constexpr const char* frontDoorHoldingStranger = R"(
import selectors, socket, sys, threading
host, port, perAddress = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
addresses = sys.argv[4:]
selector = selectors.DefaultSelector()
opened = 0
def open_from(address):
    global opened
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: the port is chosen at connect
    s.bind((address, 0))
    s.setblocking(False)
    s.connect_ex((host, port))
    selector.register(s, selectors.EVENT_READ, address)
    opened += 1
for address in addresses:
    for _ in range(perAddress):
        open_from(address)
print('ready', opened, flush=True)
done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
while not done.is_set():
    for key, _ in selector.select(timeout=0.2):
        s = key.fileobj
        try:
            data = s.recv(4096)
        except OSError:
            data = b''
        if data:
            continue
        selector.unregister(s)
        s.close()
        open_from(key.data)
print('opened', opened, flush=True)
)";

// A stranger that recorded a paired device's opening (`recording`, in hex) and sends it again from
// many addresses: `perAddress` connections from each, each closed as soon as the host answers it
// or closes it, and another sent at once. It says "replaying" once the host first answers one,
// and on its stop signal how many the host answered in all.
constexpr const char* frontDoorReplayingStranger = R"(
import os, selectors, signal, socket, struct, sys
host, port, perAddress = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
recording = bytes.fromhex(sys.argv[4])
addresses = sys.argv[5:]
selector = selectors.DefaultSelector()
answered = 0
def report(*_):
    print('answered', answered, flush=True)
    os._exit(0)
signal.signal(signal.SIGTERM, report)
def open_from(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: the port is chosen at connect
    # Closed with a reset, so that no port waits out a close however many replays are sent.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.bind((address, 0))
    s.setblocking(False)
    s.connect_ex((host, port))
    selector.register(s, selectors.EVENT_WRITE, address)
for address in addresses:
    for _ in range(perAddress):
        open_from(address)
while True:
    for key, events in selector.select():
        s = key.fileobj
        if events & selectors.EVENT_WRITE:
            try:
                s.send(recording)
                selector.modify(s, selectors.EVENT_READ, key.data)
                continue
            except OSError:
                pass
        else:
            try:
                data = s.recv(4096)
            except OSError:
                data = b''
            if data:
                answered += 1
                if answered == 1:
                    print('replaying', flush=True)
        selector.unregister(s)
        s.close()
        open_from(key.data)
)";

// The phone's channel, keeping the first frames the phone sends: its opening as a stranger on the
// network sees it, framed as it went out.
class FrontDoorRecordingChannel final : public FrameChannel {
public:
    explicit FrontDoorRecordingChannel(std::shared_ptr<FrameChannel> inner) : inner_(std::move(inner)) {}
    std::string peerDescription() const override { return inner_->peerDescription(); }
    std::optional<SyncTransportHint> transport() const override { return inner_->transport(); }
    std::shared_ptr<FrameStream> frames() override { return inner_->frames(); }
    void send(std::span<const std::uint8_t> payload) override {
        {
            std::lock_guard lock(mutex_);
            if (framesKept_ < 2) {
                const std::vector<std::uint8_t> framed = WireFraming::frame(payload);
                kept_.insert(kept_.end(), framed.begin(), framed.end());
                ++framesKept_;
            }
        }
        inner_->send(payload);
    }
    void close() override { inner_->close(); }
    void setInboundFrameLimit(std::size_t maxBytes) override { inner_->setInboundFrameLimit(maxBytes); }
    std::size_t queuedOutboundBytes() const override { return inner_->queuedOutboundBytes(); }

    // Its preamble and its first handshake message.
    std::vector<std::uint8_t> opening() const {
        std::lock_guard lock(mutex_);
        return framesKept_ == 2 ? kept_ : std::vector<std::uint8_t>{};
    }

private:
    std::shared_ptr<FrameChannel> inner_;
    mutable std::mutex mutex_;
    int framesKept_ = 0;
    std::vector<std::uint8_t> kept_;
};

std::string frontDoorHex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

std::size_t frontDoorOpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long frontDoorStatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The three machines: the host at 10.7.0.1 to the stranger at 10.7.0.2, and at 10.8.0.1 to the
// phone at 10.8.0.2.
struct FrontDoorMachines {
    NetnsRig rig;
    NetnsMachine& host = rig.addMachine("host");
    NetnsMachine& stranger = rig.addMachine("stranger");
    NetnsMachine& phone = rig.addMachine("phone");
    FrontDoorMachines() {
        rig.link(host, "eth0", "10.7.0.1/24", stranger, "eth0", "10.7.0.2/24");
        rig.link(host, "eth1", "10.8.0.1/24", phone, "eth0", "10.8.0.2/24");
    }
};

// A paired phone's identity and its record on the host.
struct FrontDoorPhone {
    DeviceIdentity identity = DeviceIdentity::generate();
    PairedDevice record;
    FrontDoorPhone() {
        record.deviceID = identity.hostID();
        record.label = "Phone";
        record.staticPublicKey = identity.staticPublicKey();
        record.scope = DeviceScope::view;
        record.kind = PeerKind::iphone();
        record.pairedAt = Date::now();
    }
};

// A running host on `machine` with `phone` its one paired device. The host and its listener live
// on the machine's thread, so the socket is bound there; `port` is 0 when the listener has none.
struct FrontDoorHost {
    DeviceIdentity identity = DeviceIdentity::generate();
    std::shared_ptr<LANListener> listener;
    std::shared_ptr<SyncHost> host;
    std::uint16_t port = 0;
};

FrontDoorHost startFrontDoorHost(NetnsMachine& machine, const PairedDevice& phone) {
    FrontDoorHost started;
    auto store = std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDevice>{phone},
                                                             std::vector<MeshTombstone>{});
    auto bridge = std::make_shared<testing::RecordingBridge>();
    started.listener = machine.call([&] {
        return std::make_shared<LANListener>(machine.executor(), std::nullopt,
                                             started.identity.fingerprint());
    });
    started.host = SyncHost::make(machine.executor(), started.identity, bridge, store, nullptr, nullptr);
    boost::asio::co_spawn(machine.executor(), started.host->start(started.listener), boost::asio::use_future)
        .get();
    started.port = started.listener->assignedPort().value_or(0);
    return started;
}

// A connection from the phone's machine to the host at `hostAddress`, or null when it is refused.
std::shared_ptr<FrameChannel> frontDoorChannel(NetnsMachine& phoneMachine, const char* hostAddress,
                                               std::uint16_t port) {
    return phoneMachine.call([&]() -> std::shared_ptr<FrameChannel> {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, hostAddress, &address.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_shared<FDFrameChannel>(phoneMachine.executor(), fd, "host", SyncTransportHint::lan);
    });
}

// The phone's client on `channel`, started, and whether it is welcomed: true once it is, false
// when its connection ends first.
// The stranger's machine with as many addresses (10.7.0.2 and on) as it takes for their shares
// of the places for connections that have not shown who they are to fill every place.
std::vector<std::string> frontDoorStrangerAddresses(NetnsMachine& stranger) {
    std::vector<std::string> addresses;
    for (int i = 0; i < SyncHost::maxOpeningConnections / SyncHost::maxOpeningConnectionsPerSource; ++i) {
        addresses.push_back("10.7.0." + std::to_string(2 + i));
        if (i > 0) stranger.run({"ip", "addr", "add", addresses.back() + "/24", "dev", "eth0"});
    }
    return addresses;
}

// The host's count of its connections still opening, asked on its machine.
SyncHost::OpeningLoad frontDoorOpeningLoad(NetnsMachine& hostMachine, SyncHost& host) {
    return boost::asio::co_spawn(hostMachine.executor(), host.openingLoad(), boost::asio::use_future).get();
}

struct FrontDoorClient {
    std::shared_ptr<SyncClientConnection> client;
    std::future<bool> welcomed;
};

FrontDoorClient frontDoorPhoneClient(NetnsMachine& phoneMachine, const FrontDoorPhone& phone,
                                     const DeviceIdentity& hostIdentity,
                                     std::shared_ptr<FrameChannel> channel) {
    SyncClientConnection::Settings settings;
    settings.deviceID = phone.record.deviceID;
    settings.deviceLabel = phone.record.label;
    settings.scopeClaim = DeviceScope::view;
    settings.deviceKind = std::string(PeerKind::iphone().rawValue());
    auto client = SyncClientConnection::make(
        phoneMachine.executor(), std::move(channel), phone.identity, hostIdentity.staticPublicKey(),
        SyncClientConnection::Mode::reconnect(), settings, SyncClientConnection::Timing::standard());
    auto served = std::make_shared<std::promise<bool>>();
    auto welcomed = served->get_future();
    boost::asio::co_spawn(
        phoneMachine.executor(),
        [stream = client->start(), served]() -> boost::asio::awaitable<void> {
            bool ready = false;
            while (auto event = co_await stream->next()) {
                if (std::holds_alternative<SyncClientConnection::Ready>(*event)) {
                    ready = true;
                    break;
                }
            }
            served->set_value(ready);
        },
        boost::asio::detached);
    return {std::move(client), std::move(welcomed)};
}

// One connection of the phone to the host at `hostAddress`: true once it is welcomed, false when
// it is closed or refused first, or gets no answer within `within`. It disconnects either way.
bool frontDoorPhoneServed(NetnsMachine& phoneMachine, const FrontDoorPhone& phone,
                          const DeviceIdentity& hostIdentity, const char* hostAddress, std::uint16_t port,
                          std::chrono::seconds within) {
    auto channel = frontDoorChannel(phoneMachine, hostAddress, port);
    if (!channel) return false;
    auto [client, servedResult] = frontDoorPhoneClient(phoneMachine, phone, hostIdentity, channel);
    const bool answered = servedResult.wait_for(within) == std::future_status::ready;
    const bool welcomed = answered && servedResult.get();
    boost::asio::co_spawn(phoneMachine.executor(), client->disconnect(), boost::asio::use_future)
        .wait_for(10s);
    return welcomed;
}

TEST(HostFrontDoorLoad, StrangersHalfOpenConnectionsAndHugeFramesLeaveAPairedDeviceServed) {
    if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
    FrontDoorMachines machines;
    NetnsMachine& hostMachine = machines.host;
    NetnsMachine& strangerMachine = machines.stranger;
    NetnsMachine& phoneMachine = machines.phone;

    const FrontDoorPhone phone;
    const FrontDoorHost started = startFrontDoorHost(hostMachine, phone.record);
    const DeviceIdentity& hostIdentity = started.identity;
    const std::shared_ptr<SyncHost>& host = started.host;
    const std::uint16_t port = started.port;
    ASSERT_NE(port, 0);

    const std::size_t descriptorsBefore = frontDoorOpenDescriptors();
    const long residentBeforeKiB = frontDoorStatusKiB("VmRSS");

    testing::NetnsSpawnOptions holding;
    holding.holdStandardInput = true;
    std::vector<std::shared_ptr<testing::NetnsProcess>> strangers;
    for (const char* big : {"6", "0"})
        strangers.push_back(strangerMachine.spawn(
            {"/usr/bin/python3", "-c", frontDoorStranger, "10.7.0.1", std::to_string(port), "10000", big},
            holding));
    // Each says "ready" when its connections are made and its big frames are sent or refused.
    const auto readyBy = std::chrono::steady_clock::now() + 120s;
    for (const auto& stranger : strangers) {
        while (stranger->log().find("ready 10000") == std::string::npos && stranger->isRunning() &&
               std::chrono::steady_clock::now() < readyBy)
            std::this_thread::sleep_for(50ms);
        ASSERT_NE(stranger->log().find("ready 10000"), std::string::npos) << stranger->log();
    }

    // The paired device connects while every stranger's connection is still held.
    auto channel = frontDoorChannel(phoneMachine, "10.8.0.1", port);
    ASSERT_TRUE(channel) << "the paired device could not connect";
    auto [client, servedResult] = frontDoorPhoneClient(phoneMachine, phone, hostIdentity, channel);
    ASSERT_EQ(servedResult.wait_for(60s), std::future_status::ready) << "the paired device got no answer";
    EXPECT_TRUE(servedResult.get()) << "the paired device was not welcomed";

    // The host holds the places of the connections in their handshake and little else; every
    // stranger's connection is still open at its end.
    const std::size_t descriptorsDuring = frontDoorOpenDescriptors();
    EXPECT_LT(descriptorsDuring, descriptorsBefore + 2 * SyncHost::maxOpeningConnections + 64)
        << descriptorsBefore << " descriptors before the strangers, " << descriptorsDuring << " with them";
    const long peakKiB = frontDoorStatusKiB("VmHWM");
    // One 16 MiB frame held and decoded took some 680 MiB; six of them well over a gigabyte.
    EXPECT_LT(peakKiB - residentBeforeKiB, 256 * 1024)
        << residentBeforeKiB << " KiB resident before the strangers, a peak of " << peakKiB << " KiB";
    for (const auto& stranger : strangers)
        EXPECT_TRUE(stranger->isRunning()) << stranger->log();

    boost::asio::co_spawn(phoneMachine.executor(), client->disconnect(), boost::asio::use_future)
        .wait_for(10s);
    boost::asio::co_spawn(hostMachine.executor(), host->stop(), boost::asio::use_future).wait_for(10s);
    for (const auto& stranger : strangers)
        stranger->stop();
}

// A stranger with eight addresses holds eight silent connections from each, every place for
// connections that have not shown who they are, and reopens each as soon as the host closes it.
// For a minute (or ten thousand tries, on a machine that fits more), a paired device on another
// machine connects whenever the stranger holds every place again, and is welcomed every time.
TEST(HostFrontDoorLoad, AStrangerHoldingEveryPlaceFromManyAddressesKeepsNoPairedDeviceOut) {
    if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
    FrontDoorMachines machines;
    NetnsMachine& hostMachine = machines.host;
    NetnsMachine& strangerMachine = machines.stranger;
    NetnsMachine& phoneMachine = machines.phone;
    const int perAddress = SyncHost::maxOpeningConnectionsPerSource;
    const std::vector<std::string> addresses = frontDoorStrangerAddresses(strangerMachine);

    const FrontDoorPhone phone;
    const FrontDoorHost started = startFrontDoorHost(hostMachine, phone.record);
    const DeviceIdentity& hostIdentity = started.identity;
    const std::shared_ptr<SyncHost>& host = started.host;
    const std::uint16_t port = started.port;
    ASSERT_NE(port, 0);
    const auto openingLoad = [&] { return frontDoorOpeningLoad(hostMachine, *host); };
    // Whether the stranger holds every place, waiting for that at most `within`.
    const auto strangerHoldsEveryPlace = [&](std::chrono::seconds within) {
        const auto by = std::chrono::steady_clock::now() + within;
        while (openingLoad().strangers < SyncHost::maxOpeningConnections) {
            if (std::chrono::steady_clock::now() >= by) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };

    std::vector<std::string> strangerArguments = {"/usr/bin/python3",       "-c",
                                                  frontDoorHoldingStranger, "10.7.0.1",
                                                  std::to_string(port),     std::to_string(perAddress)};
    strangerArguments.insert(strangerArguments.end(), addresses.begin(), addresses.end());
    testing::NetnsSpawnOptions holding;
    holding.holdStandardInput = true;
    auto stranger = strangerMachine.spawn(strangerArguments, holding);
    ASSERT_TRUE(strangerHoldsEveryPlace(60s)) << stranger->log();

    // The minute of load: each try waits until the stranger holds every place again. The phone
    // closes each of its connections first, so each leaves its port waiting out the close for a
    // minute: a fast machine makes more tries in the minute than the phone's machine has ports
    // (28,232), and its connect then fails before the host sees it. The tries stop well short.
    constexpr int maxTries = 10'000;
    int tries = 0;
    int served = 0;
    int placesHeldBeforeTries = 0;
    const auto loadEnds = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < loadEnds && tries < maxTries) {
        if (strangerHoldsEveryPlace(20s)) ++placesHeldBeforeTries;
        ++tries;
        if (frontDoorPhoneServed(phoneMachine, phone, hostIdentity, "10.8.0.1", port, 30s)) ++served;
    }
    std::cout << "the paired device was served " << served << " of " << tries
              << " tries, the stranger holding "
              << "every place before " << placesHeldBeforeTries << " of them" << std::endl;
    EXPECT_EQ(served, tries);
    EXPECT_EQ(placesHeldBeforeTries, tries);
    EXPECT_GT(tries, 10);
    EXPECT_TRUE(stranger->isRunning()) << stranger->log();

    boost::asio::co_spawn(hostMachine.executor(), host->stop(), boost::asio::use_future).wait_for(10s);
    stranger->stop();
}

// A stranger with eight addresses recorded the first frames the paired device sent on one of its
// connections, its preamble and first handshake message, and sends them again from every address
// as fast as the host answers them. A first message shows the device's key but proves nothing, so
// each replay is a stranger's connection: for half a minute (or ten thousand tries) the paired
// device on another machine connects again and again while the replays hold at least half the
// places, and is welcomed every time.
TEST(HostFrontDoorLoad, ARecordedFirstMessageReplayedFromManyAddressesKeepsNoPairedDeviceOut) {
    if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
    FrontDoorMachines machines;
    NetnsMachine& hostMachine = machines.host;
    NetnsMachine& strangerMachine = machines.stranger;
    NetnsMachine& phoneMachine = machines.phone;
    const int perAddress = SyncHost::maxOpeningConnectionsPerSource;
    const std::vector<std::string> addresses = frontDoorStrangerAddresses(strangerMachine);

    const FrontDoorPhone phone;
    const FrontDoorHost started = startFrontDoorHost(hostMachine, phone.record);
    const DeviceIdentity& hostIdentity = started.identity;
    const std::shared_ptr<SyncHost>& host = started.host;
    const std::uint16_t port = started.port;
    ASSERT_NE(port, 0);

    // One connection of the device, recorded on its way out.
    auto recorded =
        std::make_shared<FrontDoorRecordingChannel>(frontDoorChannel(phoneMachine, "10.8.0.1", port));
    {
        auto [client, servedResult] = frontDoorPhoneClient(phoneMachine, phone, hostIdentity, recorded);
        ASSERT_EQ(servedResult.wait_for(30s), std::future_status::ready) << "the paired device got no answer";
        ASSERT_TRUE(servedResult.get()) << "the paired device was not welcomed";
        boost::asio::co_spawn(phoneMachine.executor(), client->disconnect(), boost::asio::use_future)
            .wait_for(10s);
    }
    const std::vector<std::uint8_t> recording = recorded->opening();
    ASSERT_FALSE(recording.empty());

    const auto openingLoad = [&] { return frontDoorOpeningLoad(hostMachine, *host); };
    // Whether the replays hold at least half the places, waiting for that at most `within`.
    const auto replaysHoldHalfThePlaces = [&](std::chrono::seconds within) {
        const auto by = std::chrono::steady_clock::now() + within;
        for (;;) {
            const SyncHost::OpeningLoad load = openingLoad();
            if (load.strangers + load.proven >= SyncHost::maxOpeningConnections / 2) return true;
            if (std::chrono::steady_clock::now() >= by) return false;
            std::this_thread::sleep_for(5ms);
        }
    };

    std::vector<std::string> strangerArguments = {"/usr/bin/python3",         "-c",
                                                  frontDoorReplayingStranger, "10.7.0.1",
                                                  std::to_string(port),       std::to_string(perAddress),
                                                  frontDoorHex(recording)};
    strangerArguments.insert(strangerArguments.end(), addresses.begin(), addresses.end());
    auto stranger = strangerMachine.spawn(strangerArguments);
    const auto replayingBy = std::chrono::steady_clock::now() + 60s;
    while (stranger->log().find("replaying") == std::string::npos && stranger->isRunning() &&
           std::chrono::steady_clock::now() < replayingBy)
        std::this_thread::sleep_for(50ms);
    ASSERT_NE(stranger->log().find("replaying"), std::string::npos) << stranger->log();

    // The phone's closed connections keep their ports for a minute, as in the case above.
    constexpr int maxTries = 10'000;
    int tries = 0;
    int served = 0;
    int loadedTries = 0;
    const auto loadEnds = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < loadEnds && tries < maxTries) {
        if (replaysHoldHalfThePlaces(20s)) ++loadedTries;
        ++tries;
        if (frontDoorPhoneServed(phoneMachine, phone, hostIdentity, "10.8.0.1", port, 30s)) ++served;
    }
    EXPECT_TRUE(stranger->isRunning()) << stranger->log();
    stranger->stop();
    const std::string log = stranger->log();
    const std::size_t answeredAt = log.rfind("answered ");
    const long replays = answeredAt == std::string::npos ? -1 : std::stol(log.substr(answeredAt + 9));
    std::cout << "the paired device was served " << served << " of " << tries << " tries, the replays "
              << "holding half the places or more before " << loadedTries << " of them; the host "
              << "answered " << replays << " replays of a " << recording.size() << "-byte recording"
              << std::endl;
    EXPECT_EQ(served, tries);
    EXPECT_EQ(loadedTries, tries);
    EXPECT_GT(tries, 10);
    EXPECT_GE(replays, tries);

    boost::asio::co_spawn(hostMachine.executor(), host->stop(), boost::asio::use_future).wait_for(10s);
}

} // namespace
} // namespace morvane
