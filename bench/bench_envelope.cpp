// One host frame of 500 agent events (`events`, the largest message a following device gets
// often): the envelope encoded and sealed by the secure session, and opened and decoded back,
// against the least work it stands for: the bare `EventBatch` record's CBOR coding plus one
// ChaCha20-Poly1305 pass over the same bytes straight through OpenSSL's EVP calls. Goal: the
// envelope path at most 1.5x that, each way. Both timings come from one run, interleaved, and
// are printed with their ratio.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "CodingBenchSupport.h"
#include "MorvaneProtocol/AgentEvent.h"
#include "MorvaneProtocol/HostMsg.h"
#include "MorvaneProtocol/SecureSession.h"

using namespace morvane;

namespace {

// Two benchmarks alternate a bare baseline with the secure session inside one loop, so that drift
// in the machine's speed touches both sums alike. Both sides code the same batch and use the same
// key, and the baseline includes the CBOR step, so the ratio shows what the envelope and session
// add. Sealing moves to a new counter with each iteration. Opening works on frames sealed once
// before the loop, which ties it to counter 0 throughout.
constexpr int envelopeEventsPerBatch = 500;

// Events differ in sequence number, time and call ID, so no two records are identical: i = 0 gives
// 4000 and "toolu_0", i = 499 gives 4499 and "toolu_499". Nothing is random, so each benchmark
// codes the same content.
EventBatch sampleEnvelopeBatch() {
    const SessionID session("8F2C7A4E-1B3D-4C5E-9F60-7A8B9C0D1E2F");
    // Parsed once, ahead of the loop; each event's input starts from this one value.
    const JSONValue input = JSONValue::parse(
        R"({"command":"git status --porcelain","description":"Show working tree status","timeout":120000,)"
        R"("cwd":"/home/user/project","env":{"LANG":"C.UTF-8","TERM":"xterm-256color"},"sandbox":true})");
    EventBatch batch{.sessionID = session, .events = {}};
    for (int i = 0; i < envelopeEventsPerBatch; ++i)
        batch.events.push_back(
            AgentEvent{session, static_cast<std::uint64_t>(4000 + i),
                       Date::fromReferenceSeconds(760000000.25 + i), BackendID::claudeCode, "assistant",
                       kind::ToolCallStarted{
                           {.toolCallID = "toolu_" + std::to_string(i), .name = "Bash", .input = input}}});
    return batch;
}

// EVP takes the key as a bare pointer with no length, so the array must keep ChaCha20's 32 bytes.
// The bare calls and both directions of the sessions share it.
const std::array<std::uint8_t, 32> envelopeBenchKey{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                                    12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                                    23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// ChaCha20-Poly1305 as any EVP caller makes it: ciphertext, then the 16-byte tag.
std::vector<std::uint8_t> envelopeBareSeal(std::span<const std::uint8_t> plaintext, std::uint64_t counter) {
    // The first four bytes stay zero and the counter fills the other eight, lowest byte first:
    // counter 258 (0x0102) puts 2 in nonce[4] and 1 in nonce[5]. envelopeBareOpen must build it
    // the same way, or the tag will not verify.
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // A stream cipher's output is as long as its input, so the tag's 16 bytes are the only extra
    // room needed.
    std::vector<std::uint8_t> out(plaintext.size() + 16);
    int length = 0, finalLength = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, envelopeBenchKey.data(), nonce.data());
    EVP_EncryptUpdate(ctx, out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size()));
    // Adds no bytes for this cipher, but it completes the tag, which can be read only afterwards.
    EVP_EncryptFinal_ex(ctx, out.data() + length, &finalLength);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

std::vector<std::uint8_t> envelopeBareOpen(std::span<const std::uint8_t> frame, std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    // The frame must hold at least the 16-byte tag, as the subtraction is unsigned. A 116-byte
    // frame leaves 100 bytes of ciphertext.
    const std::size_t size = frame.size() - 16;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> out(size);
    int length = 0, finalLength = 0;
    EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, envelopeBenchKey.data(), nonce.data());
    EVP_DecryptUpdate(ctx, out.data(), &length, frame.data(), static_cast<int>(size));
    // The expected tag has to be set before the final call, which compares it. The cast is there
    // because the control call takes a non-const pointer; setting a tag only reads from it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(frame.data() + size));
    // The update above has already written plaintext that nothing has authenticated yet; `out` is
    // handed back only if this returns 1. The context is freed before the check, so the throw does
    // not leak it.
    const int verified = EVP_DecryptFinal_ex(ctx, out.data() + length, &finalLength);
    EVP_CIPHER_CTX_free(ctx);
    if (verified != 1) throw std::runtime_error("tag did not verify");
    return out;
}

// Both directions start with the same key and counter 0, so a frame sealed first by one such
// session can be opened by another made here.
SecureSession envelopeBenchSession() {
    return SecureSession(CipherState{.key = envelopeBenchKey, .nonce = 0},
                         CipherState{.key = envelopeBenchKey, .nonce = 0}, std::vector<std::uint8_t>(32, 7),
                         std::vector<std::uint8_t>(32, 9));
}

void BM_EnvelopeEncodeAndSeal(benchmark::State& state) {
    const EventBatch batch = sampleEnvelopeBatch();
    const HostMsg message = HostMsg::events(batch);
    SecureSession session = envelopeBenchSession();
    double envelope = 0, bare = 0;
    std::int64_t n = 0;
    std::size_t frameBytes = 0;
    for (auto _ : state) {
        const auto bareStart = std::chrono::steady_clock::now();
        // The encoded bytes are a temporary that lives to the end of the full expression, long
        // enough for the span the seal reads. `n` gives each pass its own nonce.
        benchmark::DoNotOptimize(
            envelopeBareSeal(CBOREncoder().encode(batch), static_cast<std::uint64_t>(n)));
        bare += bench::secondsSince(bareStart);

        const auto envelopeStart = std::chrono::steady_clock::now();
        const std::vector<std::uint8_t> frame = session.seal(message);
        envelope += bench::secondsSince(envelopeStart);
        frameBytes = frame.size();
        benchmark::DoNotOptimize(frame.data());
        ++n;
    }
    // Summed seconds over passes, in microseconds: 0.2 s over 200 passes is 1000. The ratio below
    // needs no such division, since both sums cover the same passes.
    state.counters["envelope_seal_us"] = envelope / n * 1e6;
    state.counters["cbor_chacha_us"] = bare / n * 1e6;
    state.counters["envelope_over_bare"] = envelope / bare;
    state.counters["frame_bytes"] = static_cast<double>(frameBytes);
}
// The library's own time column covers both sides of each pass together; only the counters tell
// them apart.
BENCHMARK(BM_EnvelopeEncodeAndSeal)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeOpenAndDecode(benchmark::State& state) {
    const EventBatch batch = sampleEnvelopeBatch();
    SecureSession sender = envelopeBenchSession();
    // The first frame of a new session, hence sealed at counter 0, the value the loop restores in
    // the receiver.
    const std::vector<std::uint8_t> frame = sender.seal(HostMsg::events(batch));
    // Sealed with counter 0, which must match the one given to envelopeBareOpen in the loop, or it
    // throws.
    const std::vector<std::uint8_t> bareFrame = envelopeBareSeal(CBOREncoder().encode(batch), 0);
    SecureSession receiver = envelopeBenchSession();
    double envelope = 0, bare = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        const auto bareStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(CBORDecoder().decode<EventBatch>(envelopeBareOpen(bareFrame, 0)));
        bare += bench::secondsSince(bareStart);

        // The one frame is opened again and again: its counter is put back each time.
        receiver.recv.nonce = 0;
        const auto envelopeStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(receiver.open<HostMsg>(frame));
        envelope += bench::secondsSince(envelopeStart);
        ++n;
    }
    state.counters["envelope_open_us"] = envelope / n * 1e6;
    state.counters["chacha_cbor_us"] = bare / n * 1e6;
    state.counters["envelope_over_bare"] = envelope / bare;
}
BENCHMARK(BM_EnvelopeOpenAndDecode)->Iterations(200)->Unit(benchmark::kMicrosecond);

} // namespace
