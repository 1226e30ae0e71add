// The local-network listener of a running host under a stranger's load, across real namespaces:
// another machine opens 20,000 connections that never finish a frame, and six that each send a
// 16 MiB first frame, while a paired device on a third machine connects. The host's descriptors
// and memory stay bounded, and the paired device is served.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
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

TEST(HostFrontDoorLoad, StrangersHalfOpenConnectionsAndHugeFramesLeaveAPairedDeviceServed) {
    if (auto reason = NetnsRig::unavailableReason()) GTEST_SKIP() << *reason;
    NetnsRig rig;
    NetnsMachine& hostMachine = rig.addMachine("host");
    NetnsMachine& strangerMachine = rig.addMachine("stranger");
    NetnsMachine& phoneMachine = rig.addMachine("phone");
    rig.link(hostMachine, "eth0", "10.7.0.1/24", strangerMachine, "eth0", "10.7.0.2/24");
    rig.link(hostMachine, "eth1", "10.8.0.1/24", phoneMachine, "eth0", "10.8.0.2/24");

    const DeviceIdentity hostIdentity = DeviceIdentity::generate();
    DeviceIdentity phoneIdentity = DeviceIdentity::generate();
    PairedDevice phone;
    phone.deviceID = phoneIdentity.hostID();
    phone.label = "Phone";
    phone.staticPublicKey = phoneIdentity.staticPublicKey();
    phone.scope = DeviceScope::view;
    phone.kind = PeerKind::iphone();
    phone.pairedAt = Date::now();
    auto store = std::make_shared<InMemoryPairedDeviceStore>(std::vector<PairedDevice>{phone},
                                                             std::vector<MeshTombstone>{});
    auto bridge = std::make_shared<testing::RecordingBridge>();

    // The host and its listener live on the host machine's thread, so the socket is bound there.
    auto listener = hostMachine.call([&] {
        return std::make_shared<LANListener>(hostMachine.executor(), std::nullopt,
                                             hostIdentity.fingerprint());
    });
    auto host = SyncHost::make(hostMachine.executor(), hostIdentity, bridge, store, nullptr, nullptr);
    boost::asio::co_spawn(hostMachine.executor(), host->start(listener), boost::asio::use_future).get();
    const std::uint16_t port = listener->assignedPort().value_or(0);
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
    std::promise<bool> served;
    auto servedResult = served.get_future();
    auto channel = phoneMachine.call([&]() -> std::shared_ptr<FrameChannel> {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "10.8.0.1", &address.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::make_shared<FDFrameChannel>(phoneMachine.executor(), fd, "host", SyncTransportHint::lan);
    });
    ASSERT_TRUE(channel) << "the paired device could not connect";
    SyncClientConnection::Settings settings;
    settings.deviceID = phone.deviceID;
    settings.deviceLabel = phone.label;
    settings.scopeClaim = DeviceScope::view;
    settings.deviceKind = std::string(PeerKind::iphone().rawValue());
    auto client = SyncClientConnection::make(
        phoneMachine.executor(), channel, phoneIdentity, hostIdentity.staticPublicKey(),
        SyncClientConnection::Mode::reconnect(), settings, SyncClientConnection::Timing::standard());
    boost::asio::co_spawn(
        phoneMachine.executor(),
        [stream = client->start(), &served]() -> boost::asio::awaitable<void> {
            bool ready = false;
            while (auto event = co_await stream->next()) {
                if (std::holds_alternative<SyncClientConnection::Ready>(*event)) {
                    ready = true;
                    break;
                }
            }
            served.set_value(ready);
        },
        boost::asio::detached);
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

} // namespace
} // namespace morvane
