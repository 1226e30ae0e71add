/*
 * Writes through real MoveLog objects into temporary folders, then reads the log file back and
 * checks it line by line. linesOf splits the file and messageOf strips the time, the elapsed
 * seconds and the label, so tests compare bare messages yet still fail when a prefix has the wrong
 * form. What one log leaves for the next is the file on disk, which a later log appends to or
 * rolls over. The time stamp test and the MoveDiagnostics test change environment variables of the
 * whole process and restore them before they end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../Support/TempDir.h"
#include "MorvaneCore/Git/MoveLog.h"
#include "MorvaneCore/Platform/AppPaths.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "MorvaneCore/Settings/MoveDiagnostics.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string moveOpeningLine =
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550 move \u201cMove app\u201d started "
    "\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550";

// A missing or empty file gives an empty vector, so tests check the count before they index. A
// last line without its line feed still counts as a line.
std::vector<std::string> linesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "[2026-12-19 10:04:05.123] [+    0.0s] [label] " and the message; the elapsed field is seven
// characters wide for the short moves of these tests.
std::string messageOf(const std::string& line, const std::string& label) {
    // The lookahead fixes the width: five spaces or digits, a dot and a digit make the seven
    // characters before the s. The pattern behind it then wants the spaces first and the digits
    // after them. "    0.0s" passes both, "0.0s" fails the lookahead.
    static const std::regex prefix(
        R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[\+(?=[ \d]{5}\.\ds\]) *\d+\.\ds\] \[)");
    std::smatch match;
    // A mismatch returns a marker holding the whole line, so the caller's EXPECT_EQ fails and
    // prints the offending text.
    if (!std::regex_search(line, match, prefix)) return "<no prefix: " + line + ">";
    const std::string rest = match.suffix();
    const std::string labelPart = label + "] ";
    if (rest.compare(0, labelPart.size(), labelPart) != 0) return "<no label: " + line + ">";
    return rest.substr(labelPart.size());
}

TEST(MoveLog, WritesAnOpeningLineEveryStepAndAClosingLineThenNothing) {
    TempDir dir{"morvane-move-log"};
    const fs::path folder = dir.path / "Support";
    auto log = std::make_shared<MoveLog>("Move app", folder, true);
    ASSERT_TRUE(log->isEnabled());
    EXPECT_EQ(log->fileURL(), folder / "VororAvaz.log");

    log->line("Copying files\u2026");
    log->finish("moved to /home/me/Projects/app");
    // Both calls come after finish and must write nothing; otherwise the file would hold five
    // lines instead of three.
    log->line("after the end");
    log->finish("again");

    const auto lines = linesOf(folder / "VororAvaz.log");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(messageOf(lines[0], "Move app"), moveOpeningLine);
    EXPECT_EQ(messageOf(lines[1], "Move app"), "Copying files\u2026");
    EXPECT_EQ(messageOf(lines[2], "Move app"),
              "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 move \u201cMove app\u201d finished: moved to "
              "/home/me/Projects/app \u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500");
    EXPECT_EQ(log->fileURL(), folder / "VororAvaz.log");
    EXPECT_TRUE(log->isEnabled());

    // A second move appends to the same file.
    MoveLog("Move app", folder, true).line("second");
    const auto after = linesOf(folder / "VororAvaz.log");
    // Three lines from the first move, then an opening line and a step. The temporary log was
    // destroyed without finish, and that adds no closing line.
    ASSERT_EQ(after.size(), 5u);
    EXPECT_EQ(messageOf(after[3], "Move app"), moveOpeningLine);
    EXPECT_EQ(messageOf(after[4], "Move app"), "second");
}

TEST(MoveLog, TheTimeStampIsLocalTime) {
    TempDir dir{"morvane-move-log"};
    const char* previous = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
    // means the variable was unset, which is later restored with unsetenv, not with an empty
    // value.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TZ", "UTC-14", 1); // fourteen hours east of UTC
    ::tzset();
    const std::time_t before = std::time(nullptr);
    MoveLog("m", dir.path, true).line("x");
    const std::time_t after = std::time(nullptr);
    // The zone is put back before the first ASSERT, which would return from the test and leave it
    // changed.
    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();

    // The hour fourteen hours east of UTC, at either end in case the line was written as one
    // hour turned into the next.
    auto eastHour = [](std::time_t when) {
        // The shift is done by hand, since TZ is already restored: 20:30 UTC becomes 10:30 the
        // next day, and gmtime_r with "%H" gives "10".
        const std::time_t east = when + 14 * 3600;
        std::tm shifted{};
        ::gmtime_r(&east, &shifted);
        char hour[8];
        std::strftime(hour, sizeof hour, "%H", &shifted);
        return std::string(hour);
    };
    const auto lines = linesOf(dir.path / "VororAvaz.log");
    ASSERT_FALSE(lines.empty());
    // "[yyyy-MM-dd HH:..."
    const std::string hour = lines[0].substr(12, 2);
    EXPECT_TRUE(hour == eastHour(before) || hour == eastHour(after)) << lines[0];
}

TEST(MoveLog, SwitchedOffItTouchesNoDisk) {
    TempDir dir{"morvane-move-log"};
    const fs::path folder = dir.path / "Support";
    MoveLog log("Move app", folder, false);
    log.line("step");
    log.finish("done");
    EXPECT_FALSE(log.isEnabled());
    EXPECT_EQ(log.fileURL(), std::nullopt);
    EXPECT_FALSE(fs::exists(folder));
}

TEST(MoveLog, RollsOverOnlyAFileLargerThanTheLimit) {
    // The limit itself does not roll over: 2'000'000 bytes are appended to, one byte more moves
    // the file to the previous name and replaces what was there.
    struct Case {
        std::uintmax_t size;
        bool rolled;
    } cases[] = {{2'000'000, false}, {2'000'001, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir dir{"morvane-move-log"};
        const std::string old(c.size, 'o');
        dir.write("VororAvaz.log", old);
        dir.write("VororAvaz.previous.log", "an earlier previous file\n");

        MoveLog log("Move app", dir.path, true);
        const auto size = fs::file_size(dir.path / "VororAvaz.log");
        if (c.rolled) {
            EXPECT_EQ(dir.read("VororAvaz.previous.log"), old);
            const auto lines = linesOf(dir.path / "VororAvaz.log");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(messageOf(lines[0], "Move app"), moveOpeningLine);
        } else {
            EXPECT_EQ(dir.read("VororAvaz.previous.log"), "an earlier previous file\n");
            EXPECT_GT(size, c.size);
            EXPECT_EQ(dir.read("VororAvaz.log").substr(0, c.size), old);
        }
    }
}

TEST(MoveLog, TheElapsedFieldIsSevenCharactersUntilItNeedsMore) {
    // The width is counted without the s. 12.34 becomes 12.3 and gets three spaces in front, while
    // 99999.96 rounds to 100000.0, which has eight characters and widens the field.
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "    0.0s"},           {0.04, "    0.0s"},      {12.34, "   12.3s"},
        {99999.94, "99999.9s"},    {99999.96, "100000.0s"}, // rounding widens, never cuts
        {1234567.8, "1234567.8s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MoveLog::elapsedText(c.seconds), c.text) << c.seconds;
}

// Two moves at once, each with its copy-progress task, all writing to the same file.
TEST(MoveLog, LinesFromManyThreadsAndTwoMovesStayWhole) {
    TempDir dir{"morvane-move-log"};
    auto first = std::make_shared<MoveLog>("first", dir.path, true);
    auto second = std::make_shared<MoveLog>("second", dir.path, true);
    constexpr int threads = 8;
    constexpr int perThread = 300;
    // Long messages with a known ending make a torn line show: its tail would be missing or belong
    // to another message.
    const std::string padding(200, '.');
    {
        // A jthread joins in its destructor, so the end of this block waits for the writers before
        // either log is finished.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&, t] {
                MoveLog& log = t % 2 ? *second : *first;
                for (int i = 0; i < perThread; ++i)
                    log.line("t" + std::to_string(t) + " i" + std::to_string(i) + " " + padding);
            });
    }
    first->finish("ok");
    second->finish("ok");

    std::set<std::string> seen;
    for (const std::string& line : linesOf(dir.path / "VororAvaz.log")) {
        const bool isFirst = line.find("] [first] ") != std::string::npos;
        const std::string message = messageOf(line, isFirst ? "first" : "second");
        if (message.find("move \u201c") != std::string::npos) continue;
        // A message no longer than the padding is compared as an empty string and fails; the
        // unsigned subtraction, which could wrap around, is not reached then.
        ASSERT_EQ(message.size() > padding.size() ? message.substr(message.size() - padding.size()) : "",
                  padding)
            << line;
        EXPECT_TRUE(seen.insert(message).second) << message;
    }
    // Thread and step numbers make the 8 * 300 = 2400 messages distinct, so this count shows that
    // none was lost.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * perThread));
}

TEST(MoveDiagnostics, TheSwitchAndTheFilesLiveInTheApplicationsDataFolder) {
    TempDir dir{"morvane-move-diagnostics"};
    const char* previous = std::getenv("XDG_DATA_HOME");
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", dir.path.c_str(), 1);

    // The checks from here to the restoring code are EXPECTs: a failing ASSERT would return early
    // and leave the variable pointing into a deleted folder.
    const fs::path support = dir.path / "Morvane";
    EXPECT_EQ(MoveDiagnostics::supportDirectory(), applicationSupportDirectory());
    EXPECT_EQ(MoveDiagnostics::supportDirectory(), support);
    EXPECT_EQ(MoveDiagnostics::logFileURL(), support / "VororAvaz.log");
    EXPECT_EQ(MoveDiagnostics::previousLogFileURL(), support / "VororAvaz.previous.log");

    InMemorySettingsStore settings;
    EXPECT_FALSE(MoveDiagnostics::loggingEnabled(settings));
    EXPECT_FALSE(MoveLog("off", settings).isEnabled());
    EXPECT_FALSE(fs::exists(support));

    settings.set(MoveDiagnostics::loggingEnabledKey, true);
    EXPECT_TRUE(MoveDiagnostics::loggingEnabled(settings));
    MoveLog on("on", settings);
    EXPECT_EQ(on.fileURL(), MoveDiagnostics::logFileURL());
    EXPECT_TRUE(fs::exists(MoveDiagnostics::logFileURL()));

    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
}

} // namespace
} // namespace morvane
