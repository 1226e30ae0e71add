// Sealing 64 MiB the way a snapshot's payload is sealed (2 MiB shards, each a blob of its own
// with its identifier) by DavevaCrypto, against one plain AES-256-GCM pass over the same bytes
// straight through OpenSSL's EVP calls. Goal: DavevaCrypto's throughput at least 0.8x the plain
// pass. Also printed: the least work the deterministic blob stands for (HMAC-SHA256 for the
// nonce, AES-256-GCM, SHA-256 of the blob for its name, all through EVP), so that the cost of
// the format and the cost of its implementation can be told apart. All figures come from one
// run, interleaved.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "CodingBenchSupport.h"
#include "MorvaneCore/Daveva/DavevaCrypto.h"

using namespace morvane;

namespace {

constexpr std::size_t sealBenchTotal = 64 * 1024 * 1024;
constexpr std::size_t sealBenchShard = 2 * 1024 * 1024;

const std::array<std::uint8_t, 32> sealBenchKey{7,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

std::vector<std::uint8_t> sealBenchPayload() {
    std::vector<std::uint8_t> bytes(sealBenchTotal);
    std::uint32_t state = 2463534242u;
    for (std::uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state);
    }
    return bytes;
}

// nonce || ciphertext || tag, as any EVP caller makes it.
std::vector<std::uint8_t> sealBenchGCM(std::span<const std::uint8_t> plaintext, const std::uint8_t* nonce) {
    std::vector<std::uint8_t> out(plaintext.size() + 28);
    std::copy(nonce, nonce + 12, out.begin());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0, finalLength = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, sealBenchKey.data(), nonce);
    EVP_EncryptUpdate(ctx, out.data() + 12, &length, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + 12 + length, &finalLength);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 12 + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

void BM_DavevaSealThroughput(benchmark::State& state) {
    const std::vector<std::uint8_t> payload = sealBenchPayload();
    const DavevaCrypto crypto{DavevaCrypto::ProjectKey(std::span<const std::uint8_t>(sealBenchKey))};
    const std::array<std::uint8_t, 12> fixedNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    double daveva = 0, plain = 0, least = 0;
    for (auto _ : state) {
        const auto plainStart = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < payload.size(); at += sealBenchShard)
            benchmark::DoNotOptimize(
                sealBenchGCM(std::span(payload).subspan(at, sealBenchShard), fixedNonce.data()).data());
        plain += bench::secondsSince(plainStart);

        const auto leastStart = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < payload.size(); at += sealBenchShard) {
            const std::span<const std::uint8_t> piece = std::span(payload).subspan(at, sealBenchShard);
            std::array<std::uint8_t, 32> mac{};
            std::size_t macLength = 0;
            EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, sealBenchKey.data(), sealBenchKey.size(),
                      piece.data(), piece.size(), mac.data(), mac.size(), &macLength);
            const std::vector<std::uint8_t> blob = sealBenchGCM(piece, mac.data());
            std::array<std::uint8_t, 32> digest{};
            unsigned int digestLength = 0;
            EVP_Digest(blob.data(), blob.size(), digest.data(), &digestLength, EVP_sha256(), nullptr);
            benchmark::DoNotOptimize(digest.data());
        }
        least += bench::secondsSince(leastStart);

        const auto davevaStart = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at < payload.size(); at += sealBenchShard)
            benchmark::DoNotOptimize(crypto.seal(std::span(payload).subspan(at, sealBenchShard)).id.data());
        daveva += bench::secondsSince(davevaStart);
    }
    const double mib =
        static_cast<double>(sealBenchTotal) / (1024 * 1024) * static_cast<double>(state.iterations());
    state.counters["daveva_MiB_per_s"] = mib / daveva;
    state.counters["plain_gcm_MiB_per_s"] = mib / plain;
    state.counters["hmac_gcm_sha_MiB_per_s"] = mib / least;
    state.counters["daveva_over_plain"] = plain / daveva;
    state.counters["daveva_over_least"] = least / daveva;
}
BENCHMARK(BM_DavevaSealThroughput)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
