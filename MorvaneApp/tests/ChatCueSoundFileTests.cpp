// The cue sounds' files: the length read from a WAV header, and the sounds the application
// ships.

#include <gtest/gtest.h>

#include <QFile>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Cues/QtSoundPlayer.h"
#include "Cues/WAVDuration.h"
#include "QtSupport/QtTestSupport.h"

namespace morvane {
namespace {

using std::chrono::microseconds;

// Least significant byte first, as RIFF stores numbers: 44100 is 0xAC44 and becomes 44 AC 00 00.
// The braces build the string from a list of characters, so zero bytes are kept.
std::string le32(std::uint32_t v) {
    return {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
}
std::string le16(std::uint16_t v) {
    return {char(v & 0xff), char((v >> 8) & 0xff)};
}

// `declared` replaces the size field without touching the body, which is how a file cut short is
// made. The padding byte is not counted: "abc" declares 3 and takes up 4.
std::string chunk(const std::string& id, const std::string& body,
                  std::optional<std::uint32_t> declared = {}) {
    std::string out = id + le32(declared.value_or(static_cast<std::uint32_t>(body.size()))) + body;
    if (body.size() % 2) out += '\0';
    return out;
}

// A PCM format chunk: mono 16-bit at `rate`, so a byte rate of twice `rate`.
std::string format(std::uint32_t rate, std::optional<std::uint32_t> byteRate = {}) {
    // The body is 16 bytes. At 22050 the byte rate is 44100 unless `byteRate` replaces it, as the
    // zero case does.
    return chunk("fmt ",
                 le16(1) + le16(1) + le32(rate) + le32(byteRate.value_or(rate * 2)) + le16(2) + le16(16));
}

// The RIFF size counts "WAVE" and the chunks but not the first 8 bytes: with a format chunk alone,
// 4 + 24 = 28.
std::string wave(const std::string& chunks) {
    return "RIFF" + le32(4 + chunks.size()) + "WAVE" + chunks;
}

TEST(WAVDuration, ReadsTheDataLengthOverTheByteRate) {
    // One second only at 22050 Hz, where the byte rate is 44100; the other lengths follow the same
    // division, such as 22050 / 88200 for a quarter second.
    const std::string oneSecond(44100, '\1');
    struct Case {
        const char* name;
        std::string bytes;
        // Empty means that no length can be told, which differs from the zero of a file without
        // samples.
        std::optional<microseconds> expected;
    };
    // In the cut-short case the chunk declares 44100 bytes but holds 22050, so half a second is
    // expected. Cutting the header at 30 bytes leaves 10 of the format chunk's 16.
    const std::vector<Case> cases = {
        {"plain file", wave(format(22050) + chunk("data", oneSecond)), microseconds(1'000'000)},
        {"odd-sized chunk before the data is padded",
         wave(format(22050) + chunk("LIST", "abc") + chunk("data", oneSecond)), microseconds(1'000'000)},
        {"a quarter second at 44.1 kHz", wave(format(44100) + chunk("data", std::string(22050, '\0'))),
         microseconds(250'000)},
        {"data cut short counts what is there",
         wave(format(22050) + chunk("data", std::string(22050, '\0'), 44100)), microseconds(500'000)},
        {"no samples", wave(format(22050) + chunk("data", "")), microseconds(0)},
        {"byte rate zero", wave(format(22050, 0) + chunk("data", oneSecond)), std::nullopt},
        {"no data chunk", wave(format(22050)), std::nullopt},
        {"data before format", wave(chunk("data", oneSecond) + format(22050)), std::nullopt},
        {"format chunk too short", wave(chunk("fmt ", le16(1) + le16(1)) + chunk("data", oneSecond)),
         std::nullopt},
        {"not RIFF", "RIFX" + wave(format(22050) + chunk("data", oneSecond)).substr(4), std::nullopt},
        {"not WAVE", "RIFF" + le32(4) + "AVI ", std::nullopt},
        {"header cut short", wave(format(22050)).substr(0, 30), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wavDuration(c.bytes), c.expected) << c.name;
}

TEST(QtSoundPlayer, FindsTheShippedSoundsAndNothingElse) {
    testing::ensureQtApplication();
    QtSoundPlayer player;
    for (const char* name : {"Funk", "Pop", "Submarine"}) {
        const auto length = player.duration(name);
        // Asserted, not just expected, because the next lines dereference it.
        ASSERT_TRUE(length) << name;
        EXPECT_GT(*length, microseconds(0)) << name;
        EXPECT_LT(*length, microseconds(2'000'000)) << name << ": a cue, not a tune";
    }
    // The alarm's period comes from this one: 29,988 samples at 22,050 Hz.
    EXPECT_EQ(player.duration("Submarine"), microseconds(1'360'000));

    // A name that is not shipped gives no length and a null handle rather than a substitute sound.
    EXPECT_EQ(player.duration("Glass"), std::nullopt);
    EXPECT_EQ(player.play("Glass"), nullptr);
    const auto playing = player.play("Pop");
    ASSERT_NE(playing, nullptr);
    // Stopped twice on purpose: a second stop on the same handle has to be harmless.
    playing->stop();
    playing->stop();
}

} // namespace
} // namespace morvane
