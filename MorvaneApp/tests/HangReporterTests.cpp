// The hang reporter against this test program's own main thread, which the tests block: the
// report the real stack printer writes, the limits per hang and per run, and the report folder.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

#include "Diagnostics/HangReports.h"
#include "Diagnostics/MainThreadHangReporter.h"
#include "MorvaneCore/Platform/Log.h"
#include "QtSupport/QtTestSupport.h"
#include "Support/TempDir.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// XDG_DATA_HOME, and so the support folder, in a temporary folder while the object lives.
class ScopedDataHome {
public:
    // Both members are set up before this body, so dir_ already has a path. The old value is
    // copied into a string because the pointer from getenv need not survive the setenv that
    // follows.
    ScopedDataHome() {
        if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
        ::setenv("XDG_DATA_HOME", dir_.path.c_str(), 1);
    }
    // old_ being empty means the variable was not set at all, which differs from being set to an
    // empty string, so the two are restored differently. This body runs before dir_ is destroyed,
    // so the environment stops pointing at the folder first.
    ~ScopedDataHome() {
        if (old_)
            ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    fs::path reports() const { return dir_.path / "Morvane" / "hang-reports"; }

private:
    testing::TempDir dir_{"morvane-hangs"};
    std::optional<std::string> old_;
};

// The messages of the hang category that begin with the prefix, in the order of the log. A short
// prefix catches more: "Hang sample " finds both the written and the failed lines.
std::vector<std::string> hangLines(const CapturedLog& log, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const LogRecord& record : log.records())
        if (record.category == LogCategory::hang && record.message.starts_with(prefix)) {
            // Checked here so that a hang line logged at another level fails whichever test asks
            // for it.
            EXPECT_EQ(record.level, LogLevel::error) << record.message;
            lines.push_back(record.message);
        }
    return lines;
}

// The main thread stops answering: this thread is the one the reporter watches.
void hangMainThread(std::chrono::milliseconds length) {
    std::this_thread::sleep_for(length);
}

// The iterator throws when the directory does not exist, so a caller also relies on the folder
// having been created.
std::set<std::string> entryNames(const fs::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

// lstat judges a link itself and not its target. If it fails, the zeroed struct gives mode 0,
// which matches none of the expected modes.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 0777;
}

// stod stops at the first character that is no part of a number: from "Main thread recovered after
// 4.1s hang" it reads 4.1. The line must begin with the given text, which holds for whatever
// hangLines found with it.
double secondsIn(const std::string& line, const std::string& before) {
    return std::stod(line.substr(before.size()));
}

// Short intervals, so that several hangs fit in a few seconds.
MainThreadHangReporter::Options quick(const fs::path& sampler = "/bin/true") {
    // A hang counts after six intervals, 600 ms of silence. /bin/true takes no real sample and
    // exits with 0 at once, so these tests exercise the bookkeeping around a report rather than
    // its content.
    MainThreadHangReporter::Options options;
    options.interval = 100ms;
    options.hangThreshold = 600ms;
    options.sampler.program = sampler;
    options.sampler.snapshots = 1;
    options.sampler.interval = 0ms;
    return options;
}

TEST(HangReporter, AFourSecondHangWritesOnePrivateReportOfStackFrames) {
    testing::ensureQtApplication();
    ScopedDataHome home;
    // A folder left too open by someone else is closed again when a report goes in.
    fs::create_directories(home.reports());
    fs::permissions(home.reports(), fs::perms(0755));
    CapturedLog log;
    {
        // Declared in an inner scope, after home and log, so that it is gone before the folder is
        // read and while both still exist. The second start must change nothing: the counts of one
        // below would expose a second watcher.
        MainThreadHangReporter reporter;
        reporter.start();
        reporter.start();
        hangMainThread(4s);
        // Both lines are awaited because the sampler's end and the recovery may come in either
        // order. The prefix "Hang sample " also matches a failure, which therefore ends the wait
        // and shows up in the comparison further down instead of as a timeout.
        ASSERT_TRUE(testing::processEventsUntil(
            [&] {
                return !hangLines(log, "Hang sample ").empty() &&
                       !hangLines(log, "Main thread recovered").empty();
            },
            30s));
    }

    const std::set<std::string> names = entryNames(home.reports());
    ASSERT_EQ(names.size(), 1u);
    const std::string name = *names.begin();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(hang-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\dZ\.txt)"))) << name;
    EXPECT_EQ(name.find(':'), std::string::npos);
    const fs::path report = home.reports() / name;
    EXPECT_EQ(modeOf(report), 0600u);
    EXPECT_EQ(modeOf(home.reports()), 0700u);

    const std::string sampling = "Main thread unresponsive for ";
    const auto unresponsive = hangLines(log, sampling);
    ASSERT_EQ(unresponsive.size(), 1u);
    EXPECT_TRUE(unresponsive[0].ends_with("s — sampling to " + report.string())) << unresponsive[0];
    // The line is logged while the thread still sleeps, so its figure lies below the full length
    // of the hang, whereas the recovery line must count all four seconds.
    EXPECT_GE(secondsIn(unresponsive[0], sampling), 3.0);
    EXPECT_LT(secondsIn(unresponsive[0], sampling), 4.5);
    const std::string recovered = "Main thread recovered after ";
    const auto recoveries = hangLines(log, recovered);
    ASSERT_EQ(recoveries.size(), 1u);
    EXPECT_TRUE(recoveries[0].ends_with("s hang")) << recoveries[0];
    EXPECT_GE(secondsIn(recoveries[0], recovered), 4.0);
    // Comparing the whole list proves three things at once: one line only, a success, and the path
    // of the file found in the folder.
    EXPECT_EQ(hangLines(log, "Hang sample "),
              std::vector<std::string>{"Hang sample written to " + report.string()});

    std::ifstream in(report);
    std::stringstream content;
    content << in.rdbuf();
    const std::string text = content.str();
    // Three snapshots, each listing this thread, which sleeps in the kernel.
    const std::string mainThread = "TID " + std::to_string(::getpid()) + ":";
    std::size_t snapshots = 0, mainThreads = 0;
    bool sleeping = false;
    // regex_match needs the whole line to fit, so anything appended to a frame fails. The symbol
    // after the address is optional, for frames without a name, and the empty last alternative
    // admits blank lines.
    const std::regex frameOnly(
        R"((Snapshot \d of 3 of process \d+ at \S+Z|PID \d+ - process|TID \d+:|#\d+ +0x[0-9a-f]+( .+)?|))");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Frames and thread headings only: no source lines, modules, arguments or variables.
        EXPECT_TRUE(std::regex_match(line, frameOnly)) << line;
        if (line.starts_with("Snapshot ")) ++snapshots;
        // On Linux the main thread's ID equals the process ID, which is how its heading is
        // recognised among the other threads.
        if (line == mainThread) ++mainThreads;
        // sleep_for ends in nanosleep or clock_nanosleep, and both contain this text. Finding it
        // shows that the stack was taken during the hang and not after it.
        if (line.find("nanosleep") != std::string::npos) sleeping = true;
    }
    EXPECT_EQ(snapshots, 3u);
    EXPECT_EQ(mainThreads, 3u);
    EXPECT_TRUE(sleeping) << text;
}

TEST(HangReporter, ReportsEachLongHangOnceAndAtMostThreePerRun) {
    testing::ensureQtApplication();
    ScopedDataHome home;
    CapturedLog log;
    MainThreadHangReporter reporter(quick());
    reporter.start();
    testing::processEventsFor(300ms);

    // Busy for a sixth of the threshold: no hang.
    hangMainThread(100ms);
    testing::processEventsFor(300ms);
    // Silent for three thresholds: one hang, reported once.
    hangMainThread(1800ms);
    // Waiting for the recovery before blocking again keeps two hangs from running together into
    // one.
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return hangLines(log, "Main thread recovered").size() == 1; }));
    EXPECT_EQ(hangLines(log, "Main thread unresponsive").size(), 1u);

    // Three more hangs, each 400 ms past the threshold, make four in all: one more than the run
    // may report.
    for (std::size_t hang = 2; hang <= 4; ++hang) {
        hangMainThread(1000ms);
        ASSERT_TRUE(testing::processEventsUntil([&] {
            return hangLines(log, "Main thread recovered").size() == hang;
        })) << "hang "
            << hang;
    }
    // The sampler is a process of its own, so its last result can arrive after the recovery. The
    // pause that follows gives a surplus report time to appear before the counts are taken.
    ASSERT_TRUE(
        testing::processEventsUntil([&] { return hangLines(log, "Hang sample written").size() == 3; }));
    testing::processEventsFor(300ms);
    // The fourth is only logged when it ends.
    EXPECT_EQ(hangLines(log, "Main thread unresponsive").size(), 3u);
    // The wider prefix counts failures too. Three here and three written above mean that none
    // failed.
    EXPECT_EQ(hangLines(log, "Hang sample ").size(), 3u);
    EXPECT_EQ(hangLines(log, "Main thread recovered").size(), 4u);
}

TEST(HangReporter, ASamplerThatFailsIsLoggedAndPrunesOneThatCannotStartDoesNot) {
    struct Case {
        const char* name;
        fs::path sampler;
        std::string line;
        std::size_t entriesAfter;
        bool reportKept;
    };
    // Twelve old reports lie in the folder beforehand. A sampler that runs and fails leaves its
    // file as the thirteenth, and pruning to ten removes three. One that cannot start leaves no
    // file and prunes nothing, so the twelve stay.
    const std::vector<Case> cases = {
        {"exits 1", "/bin/false", "Hang sample failed (exit 1)", 10, true},
        {"missing", "/nonexistent/eu-stack",
         "Could not launch /nonexistent/eu-stack: No such file or directory", 12, false},
    };
    testing::ensureQtApplication();
    for (const auto& c : cases) {
        ScopedDataHome home;
        fs::create_directories(home.reports());
        // Files written in one go could share a timestamp, so each gets its own: number 0 is the
        // oldest and all are hours older than a report made now.
        const auto old = fs::file_time_type::clock::now() - 10h;
        for (int i = 0; i < 12; ++i) {
            const fs::path file = home.reports() / ("hang-old-" + std::to_string(i) + ".txt");
            std::ofstream(file) << "old";
            fs::last_write_time(file, old + std::chrono::minutes(i));
        }
        CapturedLog log;
        {
            MainThreadHangReporter reporter(quick(c.sampler));
            reporter.start();
            hangMainThread(1000ms);
            ASSERT_TRUE(testing::processEventsUntil([&] {
                return !hangLines(log, c.line).empty() && !hangLines(log, "Main thread recovered").empty();
            })) << c.name;
        }
        const std::set<std::string> names = entryNames(home.reports());
        EXPECT_EQ(names.size(), c.entriesAfter) << c.name;
        // The new report's name depends on the clock, so it is recognised as the one without the
        // prefix of the prepared files.
        const bool reportKept = std::any_of(names.begin(), names.end(),
                                            [](const std::string& n) { return !n.starts_with("hang-old-"); });
        EXPECT_EQ(reportKept, c.reportKept) << c.name;
        if (c.reportKept) {
            // The oldest went.
            for (int i = 0; i < 3; ++i)
                EXPECT_FALSE(names.contains("hang-old-" + std::to_string(i) + ".txt")) << c.name << " " << i;
        }
        EXPECT_EQ(hangLines(log, c.line).size(), 1u) << c.name;
        EXPECT_EQ(hangLines(log, "Main thread recovered").size(), 1u) << c.name;
    }
}

// Eleven files, a folder and a dangling link make thirteen entries, of which three must go: the
// link, f10 and f11.
TEST(HangReports, PruningKeepsTheTenNewestEntriesWhateverTheirNames) {
    testing::TempDir dir;
    const auto base = fs::file_time_type::clock::now() - 1h;
    for (int i = 0; i < 11; ++i) {
        const fs::path file = dir.path / ("f" + std::to_string(10 + i));
        std::ofstream(file) << i;
        fs::last_write_time(file, base + std::chrono::minutes(i));
    }
    fs::create_directories(dir.path / "notes");
    std::ofstream(dir.path / "notes" / "inside") << "x";
    // Set last, because creating the file inside updates the folder's own time. Thirty minutes
    // past base makes it newer than f20, which is at ten, so it survives even the limit of three.
    fs::last_write_time(dir.path / "notes", base + 30min);
    // Its time cannot be read: the oldest of all.
    fs::create_symlink(dir.path / "nowhere", dir.path / "broken");

    // A folder that does not exist yet must be accepted without an exception.
    pruneHangReports(dir.path / "missing");
    pruneHangReports(dir.path);
    EXPECT_EQ(entryNames(dir.path), (std::set<std::string>{"notes", "f12", "f13", "f14", "f15", "f16", "f17",
                                                           "f18", "f19", "f20"}));
    // With ten entries left, another run at the default limit removes nothing.
    pruneHangReports(dir.path);
    EXPECT_EQ(entryNames(dir.path).size(), 10u);
    pruneHangReports(dir.path, 3);
    EXPECT_EQ(entryNames(dir.path), (std::set<std::string>{"notes", "f19", "f20"}));
}

TEST(HangReports, FileNamesAreTheUTCSecondWithoutColons) {
    using namespace std::chrono;
    // The 999 ms check that the fraction is cut off and not rounded up to second 50. Midnight on
    // New Year's Day checks the leading zeros.
    const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
        {sys_days{year{2026} / 12 / 14} + 22h + 33min + 49s + 999ms, "hang-2026-12-14T22-33-49Z.txt"},
        {sys_days{year{2000} / 1 / 1}, "hang-2000-01-01T00-00-00Z.txt"},
    };
    for (const auto& [time, name] : cases)
        EXPECT_EQ(hangReportFileName(time), name);
}

} // namespace
} // namespace morvane
