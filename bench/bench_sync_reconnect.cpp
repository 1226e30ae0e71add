// A paired device reconnecting to the sync host by the known-host handshake, from the first
// byte of its preamble to the host's welcome, over a local socket pair; beside it the Noise IK
// handshake alone, its two ends run in memory. The reconnect pays for the handshake, the sealed
// hello and welcome, the host's checks and the record it refreshes, and the two socket hops of
// each of the five messages; the goal is at most twice the handshake.

#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <vector>

#include "MorvaneProtocol/NoiseSession.h"
#include "SyncSupport/HostHarness.h"

namespace {

using namespace morvane;
using SyncReconnectClock = std::chrono::steady_clock;

double syncReconnectHandshakeSeconds(const DeviceIdentity& device, const DeviceIdentity& host) {
    const auto started = SyncReconnectClock::now();
    HandshakeDriver initiator = NoiseSession::makeInitiator(device, host.staticPublicKey(), std::nullopt);
    HandshakeDriver responder = NoiseSession::makeResponder(host, std::nullopt);
    while (!initiator.isComplete() || !responder.isComplete()) {
        if (initiator.isMyTurnToWrite()) {
            const std::vector<std::uint8_t> message = initiator.write({});
            responder.read(message);
        } else {
            const std::vector<std::uint8_t> message = responder.write({});
            initiator.read(message);
        }
    }
    auto clientSession = initiator.session();
    auto hostSession = responder.session();
    benchmark::DoNotOptimize(clientSession);
    benchmark::DoNotOptimize(hostSession);
    return std::chrono::duration<double>(SyncReconnectClock::now() - started).count();
}

void BM_SyncReconnectByIK(benchmark::State& state) {
    testing::HostHarness harness;
    const DeviceIdentity device = DeviceIdentity::generate();
    harness.seed(device, PeerKind::iphone(), DeviceScope::approve);
    double reconnectSeconds = 0;
    double handshakeSeconds = 0;
    for (auto _ : state) {
        const auto started = SyncReconnectClock::now();
        auto client = harness.connect(device);
        if (!client->waitForReady()) {
            state.SkipWithError("the host never welcomed the device");
            return;
        }
        reconnectSeconds += std::chrono::duration<double>(SyncReconnectClock::now() - started).count();
        harness.run(client->connection->disconnect());
        client->waitForClosed();
        handshakeSeconds += syncReconnectHandshakeSeconds(device, harness.hostIdentity);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["reconnect_us"] = reconnectSeconds / runs * 1e6;
    state.counters["handshake_us"] = handshakeSeconds / runs * 1e6;
    state.counters["ratio"] = reconnectSeconds / handshakeSeconds;
}

} // namespace

BENCHMARK(BM_SyncReconnectByIK)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();
