/*
 * Checks how the protocol's small value types are made, encoded and decoded: identifiers, random
 * bytes, backend names, session states and diff counts. The decoding tests expect CodingError when
 * the JSON has the wrong kind of value, an unknown name or a missing key. The random-byte test
 * replaces the source with stub functions that report failure through errno and a result of -1.
 * The stubs keep their progress in two namespace-level counters that are not reset, so the
 * expected byte values hold for the first fill made through them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <regex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "MorvaneProtocol/BackendID.h"
#include "MorvaneProtocol/DiffStat.h"
#include "MorvaneProtocol/Identifiers.h"
#include "MorvaneProtocol/JSONCoding.h"
#include "MorvaneProtocol/SecureRandom.h"
#include "MorvaneProtocol/SessionStatus.h"

using namespace morvane;

TEST(Identifiers, GeneratedIsUpperCaseVersion4UUID) {
    // The third group must start with 4, the version, and the fourth with 8, 9, A or B, whose top
    // two bits are 10. regex_match tests the whole text, so extra characters or lower-case digits
    // fail.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    for (int i = 0; i < 50; ++i)
        EXPECT_TRUE(std::regex_match(SessionID::generate().rawValue(), uuid));
    EXPECT_NE(SessionID::generate(), SessionID::generate());
}

// Many identifiers, drawn from several threads at once: all distinct, and each of the 122 free
// bits is set in about half of them (a stuck or short-seeded source shows as a skewed bit).
TEST(Identifiers, GeneratedAreDistinctAndEveryFreeBitVaries) {
    constexpr int perThread = 5000, threads = 4;
    // One list for each thread, all created before the workers start, so a thread appends only to
    // its own element and no lock is needed.
    std::vector<std::vector<std::string>> drawn(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&drawn, t] {
            // perThread is a constant expression and needs no capture; t is copied because the
            // outer loop goes on changing it.
            for (int i = 0; i < perThread; ++i)
                drawn[t].push_back(makeUUIDString());
        });
    // The lists are read without a lock below, so all the workers must have finished first.
    for (auto& w : workers)
        w.join();
    std::set<std::string> distinct;
    std::array<int, 128> ones{};
    for (const auto& list : drawn)
        for (const auto& id : list) {
            distinct.insert(id);
            std::string hex;
            for (char c : id)
                if (c != '-') hex += c;
            // Stops the test here, because the indexes below reach up to 31.
            ASSERT_EQ(hex.size(), 32u) << id;
            EXPECT_EQ(hex[12], '4') << id;                                         // version 4
            EXPECT_NE(std::string("89AB").find(hex[16]), std::string::npos) << id; // RFC 4122 variant
            for (int nibble = 0; nibble < 32; ++nibble) {
                // Bits are numbered from the left, highest first: digit 12, a 4 or 0100, covers
                // bits 48 to 51 and sets only bit 49.
                const int v = std::stoi(std::string(1, hex[nibble]), nullptr, 16);
                for (int b = 0; b < 4; ++b)
                    ones[nibble * 4 + b] += (v >> (3 - b)) & 1;
            }
        }
    constexpr int total = perThread * threads;
    EXPECT_EQ(distinct.size(), std::size_t(total));
    for (int bit = 0; bit < 128; ++bit) {
        // Digit 12 holds the version in bits 48 to 51, and the top two bits of digit 16 are the
        // variant, 64 and 65. These six do not vary, which leaves 128 - 6 = 122.
        const bool fixed = (bit >= 48 && bit < 52) || bit == 64 || bit == 65;
        if (fixed) continue;
        // 20000 fair draws stay within 46%..54% far beyond any chance of a false alarm.
        EXPECT_GT(ones[bit], total * 46 / 100) << "bit " << bit;
        // The limits are the whole numbers 9200 and 10800; multiplying before dividing keeps the
        // integer arithmetic exact.
        EXPECT_LT(ones[bit], total * 54 / 100) << "bit " << bit;
    }
}

namespace {

// A source that is interrupted every other call and hands out at most three bytes at a time.
int interruptedCalls = 0;
unsigned char nextByte = 0;
// Calls 0, 2, 4 and so on fail and the ones between deliver. The bytes count up across calls, so a
// fill that lost, repeated or misplaced a piece would show as a wrong value.
ssize_t stingySource(void* buffer, std::size_t length, unsigned) {
    if (interruptedCalls++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    const std::size_t n = std::min<std::size_t>(length, 3);
    for (std::size_t i = 0; i < n; ++i)
        static_cast<unsigned char*>(buffer)[i] = nextByte++;
    return static_cast<ssize_t>(n);
}

// Fails for good, unlike an interruption: a fill that retried after this error as well would not
// end.
ssize_t refusingSource(void*, std::size_t, unsigned) {
    errno = ENOSYS;
    return -1;
}

} // namespace

TEST(SecureRandom, RetriesInterruptionsAndShortReadsUntilFull) {
    std::array<std::byte, 16> out{};
    // Sixteen bytes arrive as five pieces of three and one of one, each after an interruption, so
    // twelve calls in all.
    detail::fillRandomBytes(&stingySource, out);
    for (std::size_t i = 0; i < out.size(); ++i)
        EXPECT_EQ(std::to_integer<unsigned>(out[i]), i);
    EXPECT_THROW(detail::fillRandomBytes(&refusingSource, out), std::system_error);

    // Two fills of 64 random bytes agree by chance once in 2^512, so equal arrays mean the buffers
    // were not really filled.
    std::array<std::byte, 64> a{}, b{};
    secureRandomBytes(a);
    secureRandomBytes(b);
    EXPECT_NE(a, b);
}

TEST(Identifiers, ShortFormIsFirstEightCharacters) {
    SessionID generated = SessionID::generate();
    EXPECT_EQ(generated.shortForm(), generated.rawValue().substr(0, 8));
    // Text shorter than eight characters comes back whole, without padding or an error.
    EXPECT_EQ(SessionID("abcd").shortForm(), "abcd");
    EXPECT_EQ(SessionID("").shortForm(), "");
    // Characters, not bytes: a multi-byte letter is never cut in half.
    EXPECT_EQ(SessionID("ééééééééé").shortForm(), "éééééééé");
}

TEST(Identifiers, CodedAsBareStringAndAcceptEmptyText) {
    EXPECT_EQ(toJSON(SessionID("s-1")), JSONValue("s-1"));
    EXPECT_EQ(fromJSON<SessionID>(JSONValue("")), SessionID(""));
    // A number is not turned into text, and an object wrapping the raw value is refused too.
    EXPECT_THROW(fromJSON<ProjectID>(JSONValue(3)), CodingError);
    EXPECT_THROW(fromJSON<ProjectID>(JSONValue::object({{"rawValue", "x"}})), CodingError);
}

TEST(BackendID, ForModel) {
    struct Row {
        std::optional<std::string> model;
        std::optional<BackendID> expected;
    };
    // Matching ignores case, and the order of the rules counts where a text fits two of them.
    // "my-codex-build" shows that codex is found inside a text, while acp-agent must be all of it.
    const Row rows[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"Claude-Opus-4", BackendID::claudeCode},
        {"claude-codex", BackendID::claudeCode}, // the earlier rule wins
        {"GPT-5", BackendID::codex},
        {"o3-pro", BackendID::codex},
        {"o4-mini", BackendID::codex},
        {"o1", std::nullopt},
        {"my-codex-build", BackendID::codex},
        {"ACP-Agent", BackendID::acp},
        {"acp-agent-2", std::nullopt}, // needs the whole text
        {"cursor-fast", BackendID::cursorAgent},
        {"grok-4", BackendID::grok},
        {"opencode/x", BackendID::opencode},
        {"openclaw", BackendID::openclaw},
        {"Hermes-3", BackendID::hermes},
    };
    for (const auto& r : rows) {
        // Stays empty for a row without a model, which keeps "no model" apart from the empty text;
        // otherwise it views the row's own string.
        std::optional<std::string_view> arg;
        if (r.model) arg = *r.model;
        EXPECT_EQ(backendForModel(arg), r.expected) << r.model.value_or("<none>");
    }
}

TEST(BackendID, RawValuesAreCaseSensitiveNames) {
    EXPECT_EQ(enumFromRaw<BackendID>("codexExec"), BackendID::codexExec);
    // An unknown name gives an empty optional here, whereas fromJSON throws for one.
    EXPECT_EQ(enumFromRaw<BackendID>("CodexExec"), std::nullopt);
    EXPECT_TRUE(isCodexFamily(BackendID::codexExec));
    EXPECT_FALSE(isCodexFamily(BackendID::claudeCode));
    EXPECT_EQ(rawValue(BackendID::cursorAgent), "cursorAgent");
}

TEST(SessionStatus, PredicatesAndDisplayNames) {
    // Waiting for input is neither terminal nor a turn in flight, so the two predicates are not
    // opposites of each other.
    EXPECT_FALSE(isTerminal(SessionStatus::awaitingInput));
    EXPECT_FALSE(hasTurnInFlight(SessionStatus::awaitingInput));
    EXPECT_TRUE(hasTurnInFlight(SessionStatus::awaitingApproval));
    EXPECT_TRUE(isTerminal(SessionStatus::error));
    EXPECT_EQ(displayName(SessionStatus::awaitingApproval), "Awaiting approval");
    // Only the raw value decodes, never the display name.
    EXPECT_EQ(fromJSON<SessionStatus>(JSONValue("awaitingApproval")), SessionStatus::awaitingApproval);
    EXPECT_THROW(fromJSON<SessionStatus>(JSONValue("Running")), CodingError);
    EXPECT_THROW(fromJSON<TurnDisposition>(JSONValue("Completed")), CodingError);
}

TEST(DiffStat, AllKeysWrittenAndRequired) {
    // Zero counts are written out rather than left out, and the keys come in byte order.
    EXPECT_EQ(toJSON(DiffStat::empty()).canonicalString(), R"({"added":0,"filesChanged":0,"removed":0})");
    // The braces fill filesChanged, added and removed in that order, which differs from the order
    // in the canonical text.
    EXPECT_EQ(fromJSONText<DiffStat>(R"({"filesChanged":2,"added":10,"removed":3})"), (DiffStat{2, 10, 3}));
    EXPECT_THROW(fromJSONText<DiffStat>(R"({"filesChanged":2,"added":10})"), CodingError);
    // A count must be a whole number; 2.5 is refused, not rounded.
    EXPECT_THROW(fromJSONText<DiffStat>(R"({"filesChanged":2.5,"added":1,"removed":0})"), CodingError);
}
