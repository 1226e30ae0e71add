// The mesh debug trail on a real folder: the setting that switches it, the line format, the
// rotation at its size limit, the tail readers and lines appended from several threads at once.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "MorvaneCore/Mesh/MeshDebugLog.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneProtocol/Text.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string debugLogText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> debugLogLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// A trail in a folder that does not exist yet, below a temporary one.
class MeshDebugLogTest : public ::testing::Test {
protected:
    void turn(bool on) { settings.set(MeshDebugLog::enabledKey, on); }
    // The trail's file work done: the readers wait for every line appended before them.
    std::optional<std::string> current() { return trail.recentText(MeshDebugLog::rotationBytes * 2); }

    TempDir tmp{"morvane-mesh-debug-log"};
    fs::path folder = tmp.path / "data" / "Morvane";
    InMemorySettingsStore settings;
    MeshDebugLog trail{folder, settings};
};

TEST_F(MeshDebugLogTest, WritesNothingUntilTurnedOnAndKeepsItsFilesWhenTurnedOff) {
    // Absent, false, and a number 0 all read off; nothing, not even the folder, is made.
    EXPECT_FALSE(trail.enabled());
    trail.append("absent");
    turn(false);
    trail.append("false");
    settings.set(MeshDebugLog::enabledKey, std::int64_t{0});
    trail.append("zero");
    EXPECT_EQ(current(), std::nullopt);
    EXPECT_FALSE(fs::exists(tmp.path / "data"));

    turn(true);
    trail.append("first");
    ASSERT_TRUE(current());
    EXPECT_EQ(trail.logFileURL(), folder / "SpanfieldMesh.log");
    EXPECT_EQ(trail.previousLogFileURL(), folder / "SpanfieldMesh.previous.log");
    // Private: the lines name the user's computers and chats.
    EXPECT_EQ(modeOf(trail.logFileURL()), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);

    turn(false);
    trail.append("while off");
    turn(true);
    trail.append("second");
    const std::optional<std::string> text = current();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, debugLogText(trail.logFileURL()));
    const std::vector<std::string> lines = debugLogLines(*text);
    ASSERT_EQ(lines.size(), 2u);
    const std::regex stamped(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] (.*))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, stamped)) << lines[0];
    EXPECT_EQ(match[1], "first");
    ASSERT_TRUE(std::regex_match(lines[1], match, stamped)) << lines[1];
    EXPECT_EQ(match[1], "second");
}

TEST_F(MeshDebugLogTest, RotatesOnlyAFileAboveTheLimitAndKeepsOneGeneration) {
    turn(true);
    fs::create_directories(folder);
    const std::string atLimit(MeshDebugLog::rotationBytes, 'a');
    writeFile(trail.logFileURL(), atLimit);
    writeFile(trail.previousLogFileURL(), "older generation\n");

    // Exactly at the limit: no rotation, the entry lands after the existing bytes.
    trail.append("at the limit");
    ASSERT_TRUE(current());
    std::string text = debugLogText(trail.logFileURL());
    EXPECT_EQ(text.substr(0, atLimit.size()), atLimit);
    EXPECT_NE(text.find("] at the limit\n", atLimit.size()), std::string::npos);
    EXPECT_EQ(debugLogText(trail.previousLogFileURL()), "older generation\n");

    // One byte above: renamed over the older generation, the entry starts a new file.
    const std::string aboveLimit(MeshDebugLog::rotationBytes + 1, 'b');
    writeFile(trail.logFileURL(), aboveLimit);
    trail.append("after rotation");
    ASSERT_TRUE(current());
    EXPECT_EQ(debugLogText(trail.previousLogFileURL()), aboveLimit);
    const std::vector<std::string> lines = debugLogLines(debugLogText(trail.logFileURL()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] after rotation")) << lines[0];
}

TEST_F(MeshDebugLogTest, TailsAreWholeOrTrimmedWithANoteAndNoneForMissingOrEmptyFiles) {
    EXPECT_EQ(trail.recentText(100), std::nullopt);
    EXPECT_EQ(trail.previousText(100), std::nullopt);
    fs::create_directories(folder);
    writeFile(trail.logFileURL(), "");
    EXPECT_EQ(trail.recentText(100), std::nullopt);

    writeFile(trail.logFileURL(), "0123456789");
    writeFile(trail.previousLogFileURL(), "previous\n");
    struct Case {
        std::size_t maxBytes;
        std::string expected;
    };
    const std::string note =
        "\u2026 (6 earlier bytes trimmed; full file at " + trail.logFileURL().string() + ")\n";
    for (const Case& c : {Case{4, note + "6789"}, Case{10, "0123456789"}, Case{11, "0123456789"}}) {
        SCOPED_TRACE(c.maxBytes);
        EXPECT_EQ(trail.recentText(c.maxBytes), c.expected);
    }
    EXPECT_EQ(trail.previousText(100), "previous\n");

    // A character cut by the limit reads as replacement characters; the text stays UTF-8.
    writeFile(trail.logFileURL(), "ab\u20ACz"); // the euro sign is three bytes
    const std::optional<std::string> cut = trail.recentText(3);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(text::isValidUTF8(*cut));
    const std::string tail = cut->substr(cut->find(")\n") + 2);
    EXPECT_TRUE(tail.starts_with("\uFFFD")) << tail;
    EXPECT_TRUE(tail.ends_with("z")) << tail;
}

TEST_F(MeshDebugLogTest, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    turn(true);
    constexpr int threads = 8;
    constexpr int perThread = 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i)
                trail.append("thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                             std::string(40, static_cast<char>('a' + t)));
        });
    for (std::thread& writer : writers)
        writer.join();

    // The reader waits for every line appended before it.
    const std::optional<std::string> text = current();
    ASSERT_TRUE(text);
    const std::vector<std::string> lines = debugLogLines(*text);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(threads * perThread));
    const std::regex shape(R"(\[[^\]]+\] thread (\d) line (\d+) ([a-h])\3{39})");
    std::vector<int> next(threads, 0);
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const int t = std::stoi(match[1]);
        EXPECT_EQ(match[3].str()[0], static_cast<char>('a' + t)) << line;
        EXPECT_EQ(std::stoi(match[2]), next[t]) << line;
        next[t] = std::stoi(match[2]) + 1;
    }
}

TEST(MeshDebugLogLifetime, LinesQueuedWhenTheTrailGoesAreWritten) {
    TempDir tmp{"morvane-mesh-debug-log"};
    InMemorySettingsStore settings;
    settings.set(MeshDebugLog::enabledKey, true);
    {
        MeshDebugLog trail(tmp.path, settings);
        for (int i = 0; i < 200; ++i)
            trail.append("line " + std::to_string(i));
    }
    const std::vector<std::string> lines = debugLogLines(debugLogText(tmp.path / MeshDebugLog::logFileName));
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_TRUE(lines.back().ends_with("] line 199"));
}

} // namespace
} // namespace morvane
