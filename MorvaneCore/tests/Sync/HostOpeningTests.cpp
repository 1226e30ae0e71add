// What the host does with connections that have not finished their handshake: they get a
// deadline of their own, frames no longer than the opening's, and only a few places, in all and
// per source address, while devices that have shown their key are served beside them.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneProtocol/CBORCoding.h"
#include "MorvaneProtocol/FDFrameChannel.h"
#include "MorvaneProtocol/Frames.h"
#include "MorvaneProtocol/HandshakePreamble.h"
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

    // Without waiting: whether the host's end is still open.
    bool stillOpen() const {
        std::uint8_t byte;
        const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && errno == EAGAIN;
    }

private:
    int fd_ = -1;
};

std::vector<std::uint8_t> hostOpeningFramed(const std::vector<std::uint8_t>& payload) {
    return WireFraming::frame(payload);
}

// A connection that does not finish its opening is closed: by the handshake deadline when it
// stalls, and at once when its first frame is longer than the opening's, however far off the
// deadline is. The liveness deadline, which a device that has shown its key gets, is an hour.
TEST(HostOpening, AStalledOrOversizeOpeningIsClosed) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::chrono::steady_clock::duration handshakeDeadline;
    };
    const std::vector<std::uint8_t> preamble = hostOpeningFramed(CBOREncoder().encode(HandshakePreamble{
        HandshakePreamble::currentVersion, HandshakeMode::reconnect, std::string(64, 'a')}));
    // A header announcing 16 MiB and the first bytes of its payload; the rest never comes.
    std::vector<std::uint8_t> huge = {0x01, 0x00, 0x00, 0x00, 0x9A, 0x00, 0xFF, 0xFF, 0xFF};
    const std::vector<Row> rows = {
        {"silent", {}, 300ms},
        {"a byte of a header, then silence", {0x00}, 300ms},
        {"a preamble of an unknown device", preamble, 300ms},
        {"a first frame announced at 16 MiB", huge, 1h},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostServingRig::Options options;
        options.durations.connectionLivenessDeadline = 1h;
        options.durations.handshakeDeadline = row.handshakeDeadline;
        HostServingRig rig(options);
        HostOpeningStranger stranger(rig, "10.0.0.9:40000");
        if (!row.bytes.empty()) stranger.write(row.bytes);
        EXPECT_TRUE(stranger.closedByHost(20s));
    }
}

// Beyond the places for connections in their handshake, a new one is closed when it arrives:
// from one address past its own share, from many past the share of all. The connections that
// hold the places stay open, and a paired device is served meanwhile.
TEST(HostOpening, ConnectionsInTheirHandshakeHaveFewPlaces) {
    struct Row {
        const char* name;
        int connections;
        bool oneSource;
        int keptOpen;
    };
    const std::vector<Row> rows = {
        {"from one address", SyncHost::maxOpeningConnectionsPerSource + 4, true,
         SyncHost::maxOpeningConnectionsPerSource},
        {"from many addresses", SyncHost::maxOpeningConnections + 4, false, SyncHost::maxOpeningConnections},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostServingRig::Options options;
        options.durations.connectionLivenessDeadline = 1h;
        options.durations.handshakeDeadline = 1h;
        HostServingRig rig(options);
        std::vector<std::unique_ptr<HostOpeningStranger>> strangers;
        for (int i = 0; i < row.connections; ++i) {
            const std::string address = row.oneSource ? "10.0.0.9" : "10.0.1." + std::to_string(i);
            strangers.push_back(
                std::make_unique<HostOpeningStranger>(rig, address + ":" + std::to_string(40000 + i)));
        }
        // The host takes the channels in order: the last ones find every place taken.
        for (int i = row.keptOpen; i < row.connections; ++i)
            EXPECT_TRUE(strangers[static_cast<std::size_t>(i)]->closedByHost(20s)) << "connection " << i;
        for (int i = 0; i < row.keptOpen; ++i)
            EXPECT_TRUE(strangers[static_cast<std::size_t>(i)]->stillOpen()) << "connection " << i;
        // Offered after the strangers, on a channel named by its device.
        if (row.oneSource) EXPECT_NO_THROW(rig.connect());
    }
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
