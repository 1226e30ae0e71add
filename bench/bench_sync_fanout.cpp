// One batch of 100 agent events fanned out by a running sync host to 50 linked clients on
// loopback, against sealing the same message with 50 secure sessions and writing it to 50
// sockets directly. Both sides end at the same bare receivers: one thread that reads every
// socket until each holds the whole frame, so the figures differ only by what the host adds
// (the broadcast stream, the hop onto each connection, its delivery filter, its channel).
// Goal: the fan-out at most 2x the direct writes. Both timings come from one run, interleaved,
// and are printed with their ratio.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../MorvaneCore/tests/Sync/SyncSupport/HostServingRig.h"
#include "CodingBenchSupport.h"
#include "MorvaneProtocol/NoiseSession.h"

using namespace morvane;

namespace {

constexpr int syncFanoutClients = 50;
constexpr int syncFanoutEvents = 100;
const SessionID syncFanoutSession("S-fanout");

std::vector<AgentEvent> syncFanoutBatch(std::uint64_t firstSeq) {
    std::vector<AgentEvent> events;
    for (int i = 0; i < syncFanoutEvents; ++i) {
        AgentEvent event;
        event.sessionID = syncFanoutSession;
        event.seq = firstSeq + std::uint64_t(i);
        event.kind = AgentEvent::Kind(kind::AssistantText{
            TextChunk{"m-1", "A line of the agent's answer, as long as most of them are.", false}});
        events.push_back(std::move(event));
    }
    return events;
}

// Reads every socket until each has taken `frameBytes` more bytes.
void syncFanoutReceive(const std::vector<int>& fds, std::size_t frameBytes) {
    std::vector<std::size_t> left(fds.size(), frameBytes);
    std::vector<pollfd> polled(fds.size());
    std::vector<std::uint8_t> buffer(1 << 16);
    std::size_t open = fds.size();
    while (open > 0) {
        std::size_t n = 0;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (left[i] > 0) {
                polled[n] = pollfd{fds[i], POLLIN, 0};
                which.push_back(i);
                ++n;
            }
        if (::poll(polled.data(), nfds_t(n), 5000) <= 0)
            throw std::runtime_error("a receiver waited in vain");
        for (std::size_t k = 0; k < n; ++k) {
            if (!(polled[k].revents & POLLIN)) continue;
            const std::size_t i = which[k];
            const ssize_t got = ::read(fds[i], buffer.data(), std::min(buffer.size(), left[i]));
            if (got <= 0) throw std::runtime_error("a receiver's socket ended");
            left[i] -= std::size_t(got);
            if (left[i] == 0) --open;
        }
    }
}

void syncFanoutNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A secure session pair over a socketpair, without a host between them.
struct SyncFanoutDirect {
    int hostFD = -1;
    int clientFD = -1;
    std::unique_ptr<SecureSession> hostSession;

    SyncFanoutDirect(const DeviceIdentity& host, const DeviceIdentity& client) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        hostFD = fds[0];
        clientFD = fds[1];
        HandshakeDriver initiator = NoiseSession::makeInitiator(client, host.staticPublicKey());
        HandshakeDriver responder = NoiseSession::makeResponder(host);
        responder.read(initiator.write({}));
        initiator.read(responder.write({}));
        hostSession = responder.session();
    }
    ~SyncFanoutDirect() {
        ::close(hostFD);
        ::close(clientFD);
    }

    void sealAndWrite(const HostMsg& message) {
        const std::vector<std::uint8_t> framed = WireFraming::frame(hostSession->seal(message));
        std::size_t done = 0;
        while (done < framed.size()) {
            const ssize_t n = ::write(hostFD, framed.data() + done, framed.size() - done);
            if (n <= 0) throw std::runtime_error("write");
            done += std::size_t(n);
        }
    }
};

void BM_SyncFanout(benchmark::State& state) {
    testing::HostServingRig::Options options;
    options.threads = 4;
    options.durations.connectionLivenessDeadline = std::chrono::hours(1);
    testing::HostServingRig rig(options);
    rig.bridge->update([](testing::RecordingBridge& b) {
        SessionSnapshot snapshot;
        snapshot.summary.sessionID = syncFanoutSession;
        b.snapshots[syncFanoutSession] = snapshot;
    });

    std::vector<std::unique_ptr<testing::HostServingRawClient>> linked;
    std::vector<int> linkedFDs;
    for (int i = 0; i < syncFanoutClients; ++i) {
        auto client = std::make_unique<testing::HostServingRawClient>(
            rig, testing::HostServingClientProfile{.scope = DeviceScope::view, .kind = PeerKind::iphone()});
        client->send(ClientMsg::subscribe(Subscribe{syncFanoutSession, std::nullopt, Verbosity::full}));
        while (!client->receive().is<HostMsg::Snapshot>()) {
        }
        syncFanoutNonBlocking(client->fd);
        linkedFDs.push_back(client->fd);
        linked.push_back(std::move(client));
    }
    for (const auto& client : linked)
        if (!rig.waitRegistered(client->deviceID)) state.SkipWithError("a client was not registered");

    const DeviceIdentity hostIdentity = DeviceIdentity::generate();
    std::vector<std::unique_ptr<SyncFanoutDirect>> direct;
    std::vector<int> directFDs;
    for (int i = 0; i < syncFanoutClients; ++i) {
        direct.push_back(std::make_unique<SyncFanoutDirect>(hostIdentity, DeviceIdentity::generate()));
        syncFanoutNonBlocking(direct.back()->clientFD);
        directFDs.push_back(direct.back()->clientFD);
    }

    double fanoutSeconds = 0, directSeconds = 0;
    std::uint64_t nextSeq = 1;
    for (auto _ : state) {
        const std::vector<AgentEvent> batch = syncFanoutBatch(nextSeq);
        nextSeq += syncFanoutEvents;
        const HostMsg message = HostMsg::events(EventBatch{.sessionID = syncFanoutSession, .events = batch});
        // Every connection seals the same message to the same size: its frame is this long.
        const std::size_t frameBytes = 4 + direct.front()->hostSession->seal(message).size();

        const auto directStart = std::chrono::steady_clock::now();
        for (const auto& pair : direct)
            pair->sealAndWrite(message);
        syncFanoutReceive(directFDs, frameBytes);
        directSeconds += bench::secondsSince(directStart);

        const auto fanoutStart = std::chrono::steady_clock::now();
        rig.bridge->push(HostBroadcast::events(syncFanoutSession, batch));
        syncFanoutReceive(linkedFDs, frameBytes);
        fanoutSeconds += bench::secondsSince(fanoutStart);
    }
    const double runs = double(state.iterations());
    state.counters["fanout_us"] = fanoutSeconds / runs * 1e6;
    state.counters["direct_us"] = directSeconds / runs * 1e6;
    state.counters["fanout_over_direct"] = fanoutSeconds / directSeconds;
}
BENCHMARK(BM_SyncFanout)->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace
