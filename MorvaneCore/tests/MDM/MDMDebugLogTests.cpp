#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../Support/TempDir.h"
#include "MDMTestSupport.h"
#include "MorvaneCore/MDM/MDMDebugLog.h"

namespace morvane {
namespace {

using testing::mdmTestReadFile;

std::vector<std::string> mdmLogTestLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(mdmTestReadFile(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What follows "] #N " on a line: the padded category, a space, the message.
std::string mdmLogTestBody(const std::string& line) {
    const std::size_t close = line.find("] #");
    const std::size_t space = line.find(' ', close + 3);
    return line.substr(space + 1);
}

std::vector<std::uint8_t> mdmLogTestBytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(MDMDebugLog, OpeningMakesTheFolderAndA0600FileStartingWithTheOpeningLine) {
    testing::TempDir dir("mdm-debug-log");
    const auto path = dir.path / "runs" / "one" / "mdm-server-debug.log";
    {
        MDMDebugLog log(path);
        EXPECT_EQ(log.path(), path.string());
        log.log("tls", "identity ready");
        log.log("verylongcategory", "cut");
        log.log("queue", "multi\nline");
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u) << "the folder is the owner's alone";

    const auto lines = mdmLogTestLines(path);
    ASSERT_EQ(lines.size(), 5u);
    const std::regex opening(
        R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] #1 log      === MDM debug trace opened ===)");
    EXPECT_TRUE(std::regex_match(lines[0], opening)) << lines[0];
    EXPECT_NE(lines[1].find("] #2 tls      identity ready"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("] #3 verylong cut"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find("] #4 queue    multi"), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4], "line") << "the message is written unchanged";
}

TEST(MDMDebugLog, ReopeningAppendsAndRotatesOnlyAFileOverTheLimit) {
    testing::TempDir dir("mdm-debug-log");
    const auto path = dir.path / "mdm-server-debug.log";
    const auto rotated = dir.path / "mdm-server-debug.log.1";

    std::filesystem::resize_file(dir.write("mdm-server-debug.log", "x"), MDMDebugLog::maxBytes);
    { MDMDebugLog log(path); }
    EXPECT_GT(std::filesystem::file_size(path), static_cast<std::uintmax_t>(MDMDebugLog::maxBytes))
        << "appended";
    EXPECT_FALSE(std::filesystem::exists(rotated));

    dir.write("mdm-server-debug.log.1", "older generation");
    {
        MDMDebugLog log(path);
        log.log("conn", "fresh");
    }
    ASSERT_TRUE(std::filesystem::exists(rotated));
    EXPECT_GT(std::filesystem::file_size(rotated), static_cast<std::uintmax_t>(MDMDebugLog::maxBytes))
        << "the oversized file replaced the older .1";
    const auto lines = mdmLogTestLines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] #1 log "), std::string::npos) << "numbering restarts with every log object";
    EXPECT_NE(lines[1].find("] #2 conn     fresh"), std::string::npos);
}

TEST(MDMDebugLog, BytesRenderAsTrimmedTextLinesOrLowerCaseHex) {
    struct Case {
        const char* name;
        std::string data;
        std::size_t limit;
        std::string rendering;
    };
    const Case cases[] = {
        {"empty", "", 512, "<empty>"},
        {"limit zero", "abc", 0, "\u2026 (3 bytes total)"},
        {"CR LF counts as one break", "a\r\nb\n", 512, "a \u23CE b"},
        {"lone CR", "a\rb", 512, "a \u23CE b"},
        {"blank lines", "\n  \t\n", 512, ""},
        {"trimmed pieces", "  POST /server HTTP/1.1\t\r\nHost: x  \r\n\r\n", 512,
         "POST /server HTTP/1.1 \u23CE Host: x"},
        {"binary", std::string("\x00\xFF", 2), 512, "00ff"},
        {"non-ASCII letter", "caf\xC3\xA9", 512, "636166c3a9"},
        {"control byte", "a\x01", 512, "6101"},
        {"DEL is readable", "a\x7F", 512, "a\x7F"},
        {"cut, then the total", std::string(600, 'q'), 512,
         std::string(512, 'q') + "\u2026 (600 bytes total)"},
        {"cut hex", std::string("\x01\x02\x03", 3), 2, "0102\u2026 (3 bytes total)"},
    };
    testing::TempDir dir("mdm-debug-log");
    MDMDebugLog log(dir.path / "trace.log");
    for (const Case& c : cases) {
        EXPECT_EQ(MDMDebugLog::renderBytes(mdmLogTestBytes(c.data), c.limit), c.rendering) << c.name;
        log.logBytes("http", c.name, mdmLogTestBytes(c.data), c.limit);
    }
    const auto lines = mdmLogTestLines(dir.path / "trace.log");
    ASSERT_EQ(lines.size(), 1 + std::size(cases));
    EXPECT_EQ(mdmLogTestBody(lines[1]), "http     empty: <empty>");
    EXPECT_EQ(mdmLogTestBody(lines[3]), "http     CR LF counts as one break: a \u23CE b");
    EXPECT_EQ(mdmLogTestBody(lines[5]), "http     blank lines: ");
}

TEST(MDMDebugLog, AnUnopenableFileWritesNothingAndConsumesNoLineNumbers) {
    testing::TempDir dir("mdm-debug-log");
    std::filesystem::create_directory(dir.path / "a-folder");
    MDMDebugLog log(dir.path / "a-folder");
    log.log("conn", "dropped");
    log.logBytes("conn", "raw", mdmLogTestBytes("x"), 10);
    EXPECT_TRUE(std::filesystem::is_directory(dir.path / "a-folder"));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path / "a-folder"));
}

TEST(MDMDebugLog, LinesFromManyThreadsNeverInterleaveAndNumberInFileOrder) {
    testing::TempDir dir("mdm-debug-log");
    const auto path = dir.path / "trace.log";
    {
        MDMDebugLog log(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i)
                    log.log("conn", "thread " + std::to_string(t) + " line " + std::to_string(i) + " " +
                                        std::string(100, static_cast<char>('a' + t)));
            });
        for (std::thread& thread : threads)
            thread.join();
    }
    const auto lines = mdmLogTestLines(path);
    ASSERT_EQ(lines.size(), 801u);
    const std::regex shape(R"(\[[^\]]+\] #(\d+) conn     thread \d line \d+ ([a-d])\2{99})");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, shape)) << lines[i];
        EXPECT_EQ(std::stoul(match[1]), i + 1);
    }
}

} // namespace
} // namespace morvane
