// The reconnect handshake (Noise IK), both sides in one process, against the X25519 work it
// cannot avoid: per handshake two ephemeral key generations and eight key agreements (es, ss,
// ee, se on each side), made straight through OpenSSL's EVP calls with a fresh peer key each.
// Goal: the handshake at most 1.3x those operations. Both timings come from one run,
// interleaved, and are printed with their ratio.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "CodingBenchSupport.h"
#include "MorvaneProtocol/DeviceIdentity.h"
#include "MorvaneProtocol/NoiseSession.h"

using namespace morvane;

namespace {

constexpr int handshakesPerRound = 200;

std::size_t runIKHandshake(const DeviceIdentity& client, const DeviceIdentity& host,
                           const std::vector<std::uint8_t>& hostKey) {
    HandshakeDriver initiator = NoiseSession::makeInitiator(client, hostKey);
    HandshakeDriver responder = NoiseSession::makeResponder(host);
    responder.read(initiator.write({}));
    initiator.read(responder.write({}));
    const auto session = initiator.session();
    return session->handshakeHash().size() + responder.session()->handshakeHash().size();
}

// One X25519 agreement as any EVP caller makes it: the peer's raw key read, a context, derive.
std::size_t bareAgreement(EVP_PKEY* own, const std::array<std::uint8_t, 32>& peerPublic) {
    EVP_PKEY* peer =
        EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peerPublic.data(), peerPublic.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
    std::array<std::uint8_t, 32> secret{};
    std::size_t length = secret.size();
    if (!peer || !ctx || EVP_PKEY_derive_init(ctx) <= 0 || EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) <= 0 ||
        EVP_PKEY_derive(ctx, secret.data(), &length) <= 0)
        length = 0;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    benchmark::DoNotOptimize(secret.data());
    return length;
}

std::array<std::uint8_t, 32> publicOf(EVP_PKEY* key) {
    std::array<std::uint8_t, 32> out{};
    std::size_t length = out.size();
    EVP_PKEY_get_raw_public_key(key, out.data(), &length);
    return out;
}

std::size_t bareIKOperations(EVP_PKEY_CTX* keygen, EVP_PKEY* clientStatic, EVP_PKEY* hostStatic) {
    EVP_PKEY* clientEphemeral = nullptr;
    EVP_PKEY* hostEphemeral = nullptr;
    EVP_PKEY_generate(keygen, &clientEphemeral);
    EVP_PKEY_generate(keygen, &hostEphemeral);
    const auto ce = publicOf(clientEphemeral), he = publicOf(hostEphemeral);
    const auto cs = publicOf(clientStatic), hs = publicOf(hostStatic);
    std::size_t total = 0;
    total += bareAgreement(clientEphemeral, hs); // es, initiator
    total += bareAgreement(clientStatic, hs);    // ss, initiator
    total += bareAgreement(hostStatic, ce);      // es, responder
    total += bareAgreement(hostStatic, cs);      // ss, responder
    total += bareAgreement(hostEphemeral, ce);   // ee, responder
    total += bareAgreement(hostEphemeral, cs);   // se, responder
    total += bareAgreement(clientEphemeral, he); // ee, initiator
    total += bareAgreement(clientStatic, he);    // se, initiator
    EVP_PKEY_free(clientEphemeral);
    EVP_PKEY_free(hostEphemeral);
    return total;
}

void BM_NoiseIKHandshake(benchmark::State& state) {
    const auto client = DeviceIdentity::generate(), host = DeviceIdentity::generate();
    const auto hostKey = host.staticPublicKey();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> keygen(
        EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(keygen.get());
    EVP_PKEY* clientStatic = nullptr;
    EVP_PKEY* hostStatic = nullptr;
    EVP_PKEY_generate(keygen.get(), &clientStatic);
    EVP_PKEY_generate(keygen.get(), &hostStatic);

    double handshakeSeconds = 0, x25519Seconds = 0;
    std::int64_t handshakes = 0;
    for (auto _ : state) {
        const auto bareStart = std::chrono::steady_clock::now();
        std::size_t bare = 0;
        for (int i = 0; i < handshakesPerRound; ++i)
            bare += bareIKOperations(keygen.get(), clientStatic, hostStatic);
        x25519Seconds += bench::secondsSince(bareStart);
        if (bare != std::size_t{handshakesPerRound} * 8 * 32) state.SkipWithError("a bare agreement failed");

        const auto handshakeStart = std::chrono::steady_clock::now();
        std::size_t hashes = 0;
        for (int i = 0; i < handshakesPerRound; ++i)
            hashes += runIKHandshake(client, host, hostKey);
        handshakeSeconds += bench::secondsSince(handshakeStart);
        benchmark::DoNotOptimize(hashes);
        handshakes += handshakesPerRound;
    }
    EVP_PKEY_free(clientStatic);
    EVP_PKEY_free(hostStatic);
    state.SetItemsProcessed(handshakes);
    state.counters["handshake_us"] = handshakeSeconds / static_cast<double>(handshakes) * 1e6;
    state.counters["x25519_ops_us"] = x25519Seconds / static_cast<double>(handshakes) * 1e6;
    state.counters["handshake_over_x25519"] = handshakeSeconds / x25519Seconds;
}
BENCHMARK(BM_NoiseIKHandshake)->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
