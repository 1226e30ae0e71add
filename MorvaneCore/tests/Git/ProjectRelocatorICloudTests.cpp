/*
 * Runs the iCloud preparation of a temporary folder as a coroutine and checks its log lines, its
 * progress fractions and the requests it makes of a cloud drive. The fixture holds the io_context,
 * a hand-moved clock, a recording log and a scripted drive, and no wait takes real time. A test
 * scripts the drive and lays out files, calls `start`, then alternates file changes with `tick`,
 * so each poll sees exactly the state prepared for it. The coroutine stays suspended between those
 * calls, which is why everything it uses lives in the fixture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Git/MoveLog.h"
#include "MorvaneCore/Git/ProjectRelocator.h"
#include "MorvaneCore/Platform/LinuxUbiquityService.h"
#include "MorvaneCore/Platform/UbiquityService.h"
#include "Support/ManualClock.h"

namespace morvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using DownloadState = UbiquityService::DownloadState;
using Status = UbiquityService::DownloadingStatus;

// Half a second in nanoseconds. The expected tick counts rest on it: 6.0 idle seconds take 12
// ticks, 30.0 take 60 and the 60-second ceiling takes 120.
constexpr std::uint64_t poll = 500'000'000;

class RecordingLog final : public MoveLog {
public:
    void line(std::string_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    // Hands out a copy made under the lock, so two calls give two separate vectors. Take iterators
    // from one named copy, not from two calls.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A cloud drive the test scripts by file name: each file's state, a refusal to start a
// download, conflict versions; it writes down what it was asked.
class ScriptedUbiquity final : public UbiquityService {
public:
    // Keyed by bare file name, so files of the same name in different folders share an entry. A
    // name that is absent reads as not downloaded without an error, while a name mapped to nullopt
    // stands for a state that could not be read.
    std::map<std::string, std::optional<DownloadState>> states;
    std::set<std::string> refusedStarts;
    std::map<std::string, std::vector<std::string>> conflicts;
    std::set<std::string> failingRemovals;

    std::vector<std::string> started;
    std::vector<std::string> marked;
    std::vector<std::string> removed;

    std::optional<DownloadState> downloadState(const std::string& path) override {
        const auto it = states.find(name(path));
        if (it == states.end()) return DownloadState{Status::notDownloaded, std::nullopt};
        return it->second;
    }
    void startDownloading(const std::string& path) override {
        // Recorded before the refusal is thrown, so `started` counts attempts and not successes.
        started.push_back(name(path));
        if (refusedStarts.contains(name(path))) throw std::runtime_error("refused by the drive");
    }
    std::vector<std::string> unresolvedConflictVersions(const std::string& path) override {
        const auto it = conflicts.find(name(path));
        // An empty list means the file has no conflict, which is the case for every name the test
        // did not script.
        return it == conflicts.end() ? std::vector<std::string>{} : it->second;
    }
    void markResolved(const std::string& path, const std::string& version) override {
        marked.push_back(name(path) + "@" + version);
    }
    void removeOtherVersions(const std::string& path) override {
        // Recorded before the throw, so a removal that fails still shows up in `removed`.
        removed.push_back(name(path));
        if (failingRemovals.contains(name(path))) throw std::runtime_error("versions locked");
    }

private:
    static std::string name(const std::string& path) { return fs::path(path).filename().string(); }
};

// The preparation of a folder in a temporary directory, on a hand-moved clock: `start` runs it
// up to its first wait, each `tick` moves the clock by one poll and lets it run to the next.
class FolderPreparation : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` replaces the X characters in place, so the pattern has to be a writable
        // string. The canonical form then rids the path of symbolic links, because the tests
        // compare whole path strings.
        std::string pattern = (fs::temp_directory_path() / "morvane-prep-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = fs::canonical(pattern);
    }
    void TearDown() override {
        // `folder` stays empty when the set-up failed. The name check keeps the recursive delete
        // to directories made from the pattern above.
        if (!folder.empty() && folder.filename().string().starts_with("morvane-prep-"))
            fs::remove_all(folder);
    }

    void write(const fs::path& relative, const std::string& contents = "x") const {
        fs::create_directories((folder / relative).parent_path());
        // The temporary stream closes at the end of the statement, so the contents are on disk
        // before the next poll looks.
        std::ofstream(folder / relative) << contents;
    }
    // The placeholder of `relative`, as the drive leaves it: a hidden ".<name>.icloud" beside it.
    void placeholder(const fs::path& relative) const {
        // The dot is put in front even of a name that has one: "deep/er/.hidden.cfg" becomes
        // "deep/er/..hidden.cfg.icloud".
        write(relative.parent_path() / ("." + relative.filename().string() + ".icloud"), "plist");
    }
    // The drive delivers the file and drops its placeholder.
    void arrive(const fs::path& relative) const {
        // Both changes happen between two polls, so the preparation never sees the file without
        // its placeholder gone. Removing a placeholder that does not exist is no error.
        fs::remove(folder / relative.parent_path() / ("." + relative.filename().string() + ".icloud"));
        write(relative, "contents");
    }

    void start(std::shared_ptr<UbiquityService> service) {
        relocator.emplace(GitRunner(), log, std::move(service), clock);
        // The slot bound to the completion handler is what carries `cancel.emit` into the
        // coroutine. The handler runs once the preparation ends and gets a null pointer when
        // nothing was thrown.
        asio::co_spawn(io,
                       relocator->prepareICloud(folder.string(), [this](double f) { progress.push_back(f); }),
                       asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr error) {
                           finished = true;
                           failure = error;
                       }));
        drain();
    }
    void start() { start(drive); }
    void drain() {
        // An io_context that has run out of work is stopped and runs nothing more until restarted.
        // `poll` then runs whatever is ready and returns without blocking, which leaves the
        // coroutine at its next wait.
        io.restart();
        io.poll();
    }
    void tick() {
        // The clock moves first, so that the sleep that has come due can finish in the drain that
        // follows.
        clock->advance(poll);
        drain();
    }
    // Ticks until the preparation ends; how many it took.
    int ticksToFinish(int limit = 200) {
        int ticks = 0;
        // The limit keeps a wait that never ends from hanging the test. 200 ticks are 100 seconds,
        // well past the 60-second ceiling, so reaching it means a failed expectation on the count.
        while (!finished && ticks < limit) {
            tick();
            ++ticks;
        }
        return ticks;
    }
    std::vector<std::string> lines() const { return log->lines(); }
    std::vector<std::string> stateLines() const {
        // The opening parenthesis in the search text matters: the ceiling line also says "still
        // pending", but is followed by a dash and is left out.
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.find("still pending (") != std::string::npos) out.push_back(line);
        return out;
    }

    // Declared before the clock, whose initializer takes this context's executor.
    asio::io_context io;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(io.get_executor());
    std::shared_ptr<RecordingLog> log = std::make_shared<RecordingLog>();
    std::shared_ptr<ScriptedUbiquity> drive = std::make_shared<ScriptedUbiquity>();
    asio::cancellation_signal cancel;
    // Built late, because each test picks the drive and whether there is a log.
    std::optional<ProjectRelocator> relocator;
    fs::path folder;
    std::vector<double> progress;
    bool finished = false;
    std::exception_ptr failure;
};

MATCHER_P(Near, expected, "") {
    // The fractions come from divisions such as 0.85 * 2 / 3, whose last bits depend on the order
    // of the operations, so they are compared with a tolerance.
    return std::abs(arg - expected) < 1e-9;
}

// ---------------------------------------------------------------------------------------------
// Placeholders and their states

TEST_F(FolderPreparation, PlaceholdersStandForTheirFilesAndStaleOnesAreSkipped) {
    placeholder("notes.txt");
    placeholder("deep/er/.hidden.cfg");
    // A name without the leading dot counts as a placeholder too and stands for "plain".
    write("plain.icloud");
    placeholder("here.txt");
    // The real file is present beside its placeholder, which makes that placeholder stale.
    write("here.txt");
    // Nothing is left once the dot and the suffix are taken off, so this one names no file.
    write(".icloud");
    write("unrelated.txt");

    auto found = ProjectRelocator::placeholderRealURLs(folder.string());
    // Directory iteration has no fixed order.
    std::sort(found.begin(), found.end());
    EXPECT_THAT(found, ElementsAre((folder / "deep/er/.hidden.cfg").string(), (folder / "notes.txt").string(),
                                   (folder / "plain").string()));
    EXPECT_TRUE(ProjectRelocator::placeholderRealURLs((folder / "missing").string()).empty());
}

TEST_F(FolderPreparation, ClassificationCountsEveryFileOnceAndSamplesFiveErrors) {
    drive->states = {
        {"waiting", DownloadState{Status::notDownloaded, std::nullopt}},
        {"coming", DownloadState{Status::downloaded, std::nullopt}},
        {"here", DownloadState{Status::current, std::nullopt}},
        {"unknown", DownloadState{std::nullopt, std::nullopt}},
        {"unreadable", std::nullopt},
        // An error wins over the status it comes with.
        {"e1", DownloadState{Status::notDownloaded, "quota"}},
    };
    for (const char* name : {"e2", "e3", "e4", "e5", "e6"})
        drive->states[name] = DownloadState{std::nullopt, std::string("offline ") + name};
    relocator.emplace(GitRunner(), nullptr, drive, clock);

    std::vector<std::string> files;
    for (const char* name :
         {"waiting", "coming", "here", "unknown", "unreadable", "e1", "e2", "e3", "e4", "e5", "e6"})
        files.push_back((folder / name).string());
    const auto status = relocator->classifyPending(files);

    // The eleven files split into 1 + 6 + 4. "e1" counts as errored despite its notDownloaded
    // status, and "other" takes in "coming", "here", "unknown" and "unreadable". The samples
    // follow the order of the input and stop at five, so "e6" is counted but not quoted.
    EXPECT_EQ(status.notDownloaded, 1);
    EXPECT_EQ(status.errored, 6);
    EXPECT_EQ(status.other, 4);
    EXPECT_THAT(status.errorSamples, ElementsAre("e1: quota", "e2: offline e2", "e3: offline e3",
                                                 "e4: offline e4", "e5: offline e5"));
}

// ---------------------------------------------------------------------------------------------
// The download wait

TEST_F(FolderPreparation, AFolderWithoutPlaceholdersGoesStraightToConflicts) {
    write("src/main.c");
    start();

    EXPECT_TRUE(finished) << "no wait at all";
    EXPECT_FALSE(failure);
    // The scan counts folders as well as files: "src" and "src/main.c" make the 2. That is far
    // from the hundred items that bring a progress beat, so 0.85 from the download phase stays the
    // only report.
    EXPECT_THAT(lines(),
                ElementsAre("iCloud prep: starting at " + folder.string(),
                            "iCloud download: no undownloaded placeholders found",
                            "iCloud conflicts: scanning under " + folder.string(),
                            "iCloud conflicts: done — 2 files checked, 0 resolved", "iCloud prep: finished"));
    EXPECT_THAT(progress, ElementsAre(Near(0.85)));
}

TEST_F(FolderPreparation, PlaceholdersArrivingByTheThirdPollEndTheWaitMaterialized) {
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        placeholder(name);
    start();
    ASSERT_FALSE(finished);

    // The first poll already ran inside `start` and saw 3 of 3 missing. Each later poll finds one
    // fewer, and the third tick finds none and ends the wait without another state line.
    arrive("a.txt");
    tick();
    arrive("b.txt");
    tick();
    arrive("c.txt");
    tick();

    ASSERT_TRUE(finished);
    EXPECT_THAT(stateLines(),
                ElementsAre("iCloud download: 3/3 still pending (no-error 3, errored 0, idle 0); idle 0.0s",
                            "iCloud download: 2/3 still pending (no-error 2, errored 0, idle 0); idle 0.0s",
                            "iCloud download: 1/3 still pending (no-error 1, errored 0, idle 0); idle 0.0s"));
    EXPECT_THAT(lines(), Contains("iCloud download: all 3 placeholder(s) materialized"));
    EXPECT_THAT(progress, ElementsAre(Near(0), Near(0.85 / 3), Near(0.85 * 2 / 3), Near(0.85)));
    EXPECT_EQ(drive->started.size(), 3u + 2u + 1u) << "each poll asks again for what is still missing";
    EXPECT_EQ(lines().back(), "iCloud prep: finished");
}

TEST_F(FolderPreparation, AFileThatNeverArrivesIsGivenUpAfterThirtyIdleSeconds) {
    placeholder("stuck.bin");
    placeholder("fine.txt");
    start();
    arrive("fine.txt");
    tick();

    // The tick that saw "fine.txt" arrive is added by hand. That arrival put the idle time back to
    // zero, and 60 more polls of half a second bring it to 30.0.
    const int ticks = 1 + ticksToFinish();
    EXPECT_EQ(ticks, 1 + 60) << "30 seconds without progress after the last arrival";
    const auto states = stateLines();
    EXPECT_EQ(states.back(),
              "iCloud download: 1/2 still pending (no-error 1, errored 0, idle 0); idle 30.0s");
    EXPECT_THAT(lines(),
                Contains("iCloud download: ⚠︎ 1 placeholder(s) made no net progress — proceeding without "
                         "them. errored=0 idle=0. holdouts: stuck.bin"));
    EXPECT_EQ(lines().back(), "iCloud prep: finished");
    // The fraction reached is reported again at each idle poll, never more than it was.
    EXPECT_EQ(
        std::count_if(progress.begin(), progress.end(), [](double f) { return std::abs(f - 0.425) < 1e-9; }),
        1 + 60);
}

TEST_F(FolderPreparation, FilesThatAllReportErrorsAreGivenUpAfterSixSecondsWithSamples) {
    // Two kinds of error, one with a status and one without; both count as errored, so "no-error"
    // is 0 and the shorter limit of six seconds applies.
    drive->states["a.txt"] = DownloadState{Status::notDownloaded, "quota exceeded"};
    drive->states["b.txt"] = DownloadState{std::nullopt, "offline"};
    placeholder("a.txt");
    placeholder("b.txt");
    start();

    EXPECT_EQ(ticksToFinish(), 12);
    const std::string last = stateLines().back();
    EXPECT_EQ(last, "iCloud download: 2/2 still pending (no-error 0, errored 2, idle 0); idle 6.0s");
    // One named copy, since both iterators have to come from the same vector.
    const std::vector<std::string> all = lines();
    const auto it = std::find_if(all.begin(), all.end(),
                                 [](const std::string& l) { return l.starts_with("iCloud download: ⚠︎ 2 "); });
    ASSERT_NE(it, all.end());
    // Checked piece by piece, because the order of the two names depends on the directory walk.
    EXPECT_THAT(*it, HasSubstr("errored=2 idle=0. holdouts: "));
    EXPECT_THAT(*it, HasSubstr(" | errors: "));
    EXPECT_THAT(*it, HasSubstr("a.txt: quota exceeded"));
    EXPECT_THAT(*it, HasSubstr("b.txt: offline"));
    EXPECT_THAT(progress, ElementsAre(Near(0))) << "an all-errored wait reports nothing new";
}

TEST_F(FolderPreparation, WithoutACloudDriveEveryPlaceholderErrsAndTheWaitEndsInSixSeconds) {
    placeholder("Documents/report.pdf");
    start(std::make_shared<LinuxUbiquityService>());

    EXPECT_EQ(ticksToFinish(), 12);
    // With a single file the whole line is predictable. The holdout is given by its file name,
    // without the "Documents" folder.
    EXPECT_THAT(lines(),
                Contains("iCloud download: ⚠︎ 1 placeholder(s) made no net progress — proceeding without "
                         "them. errored=1 idle=0. holdouts: report.pdf | errors: report.pdf: no cloud "
                         "drive on this computer"));
    EXPECT_THAT(lines(), Contains(HasSubstr("iCloud conflicts: done — ")));
    EXPECT_EQ(lines().back(), "iCloud prep: finished");
    EXPECT_FALSE(failure);
}

TEST_F(FolderPreparation, SlowSteadyArrivalsStopAtTheSixtySecondCeiling) {
    for (int i = 0; i < 130; ++i)
        placeholder("f" + std::to_string(i));
    start();
    // One arrival per poll keeps resetting the idle time, so only the ceiling can end this wait.
    // After 120 ticks, 60 seconds, 130 - 120 = 10 files are missing.
    for (int i = 0; i < 120 && !finished; ++i) {
        arrive("f" + std::to_string(i));
        tick();
    }

    ASSERT_TRUE(finished);
    EXPECT_THAT(lines(), Contains("iCloud download: hit 60s ceiling with 10 still pending — proceeding"));
    EXPECT_EQ(stateLines().size(), 1u + 119u) << "the poll at the ceiling walks only to count";
    // The ceiling reports the best so far; the conflict phase's one beat (130 items) follows.
    ASSERT_GE(progress.size(), 2u);
    // The poll at the ceiling does not feed its own count into the fraction: 120 files are there,
    // but the best reported so far is the 119 of the poll before.
    EXPECT_THAT(progress[progress.size() - 2], Near(0.85 * 119 / 130));
    EXPECT_THAT(progress.back(), Near(1.0));
}

TEST_F(FolderPreparation, NewPlaceholdersCountAsNoProgressAndFractionsNeverGoBelowZero) {
    placeholder("a");
    start();
    placeholder("b");
    placeholder("c");
    // The total stays at the 1 found by the first poll while 3 are now missing. The done share
    // would be (1 - 3) / 1 = -2, and it is reported as 0.
    tick();
    EXPECT_EQ(stateLines().back(),
              "iCloud download: 3/1 still pending (no-error 3, errored 0, idle 0); idle 0.5s");
    EXPECT_THAT(progress, ElementsAre(Near(0), Near(0)));
}

TEST_F(FolderPreparation, RefusedDownloadsAreLoggedAndTheWaitGoesOn) {
    drive->refusedStarts = {"a.txt"};
    placeholder("a.txt");
    placeholder("b.txt");
    start();
    // Both files arrive even though one request was refused: the refusal is logged, and the wait
    // goes by what is on disk.
    arrive("a.txt");
    arrive("b.txt");
    tick();

    EXPECT_TRUE(finished);
    EXPECT_THAT(lines(),
                Contains("iCloud download: startDownloading failed for a.txt: refused by the drive"));
    EXPECT_THAT(drive->started, Contains("b.txt"));
}

// ---------------------------------------------------------------------------------------------
// Cancellation

TEST_F(FolderPreparation, CancellingDuringTheWaitSkipsTheConflictPhase) {
    drive->conflicts["a.txt"] = {"v1"};
    placeholder("a.txt");
    start();
    tick();
    ASSERT_FALSE(finished);

    // The signal only requests the cancellation; the coroutine acts on it when the drain runs its
    // handlers.
    cancel.emit(asio::cancellation_type::terminal);
    drain();

    ASSERT_TRUE(finished);
    EXPECT_FALSE(failure) << "the preparation never fails, not even when cancelled";
    const auto all = lines();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], "iCloud download: cancelled");
    EXPECT_EQ(all.back(), "iCloud prep: cancelled after download phase");
    EXPECT_THAT(all, Not(Contains(HasSubstr("iCloud conflicts"))));
    EXPECT_TRUE(drive->marked.empty());
    // The interrupted sleep has left no entry behind on the clock.
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Conflicts

TEST_F(FolderPreparation, ConflictsAreResolvedKeepingTheCurrentVersionWithABeatEveryHundredItems) {
    for (int i = 0; i < 250; ++i)
        write("f" + std::to_string(i));
    drive->conflicts["f7"] = {"laptop", "phone"};
    drive->conflicts["f8"] = {"tablet"};
    drive->failingRemovals = {"f8"};
    start();

    ASSERT_TRUE(finished);
    std::vector<std::string> conflictLines;
    for (const auto& line : lines())
        if (line.starts_with("iCloud conflicts: ")) conflictLines.push_back(line);
    // 250 files give beats at 100 and 200 only. How many were resolved by each beat depends on the
    // walk order, so just the start of those lines is fixed. The final 2 counts files, not
    // versions: "f7" has two versions and "f8" one.
    EXPECT_THAT(conflictLines, ElementsAre("iCloud conflicts: scanning under " + folder.string(),
                                           HasSubstr("iCloud conflicts: scanned 100 files, "),
                                           HasSubstr("iCloud conflicts: scanned 200 files, "),
                                           "iCloud conflicts: done — 250 files checked, 2 resolved"));
    EXPECT_THAT(conflictLines[1], HasSubstr(" resolved…"));
    std::sort(drive->marked.begin(), drive->marked.end());
    EXPECT_THAT(drive->marked, ElementsAre("f7@laptop", "f7@phone", "f8@tablet"));
    std::sort(drive->removed.begin(), drive->removed.end());
    EXPECT_THAT(drive->removed, ElementsAre("f7", "f8")) << "a failed removal still counts the file resolved";
    // The 0.85 comes from the download phase, which had nothing to wait for, and the two 1.0 from
    // the beats.
    EXPECT_THAT(progress, ElementsAre(Near(0.85), Near(1.0), Near(1.0)));
}

TEST_F(FolderPreparation, WithoutALogOrProgressTheWaitIsTheSame) {
    placeholder("a.txt");
    // A null log here and no progress callback below; the 12 ticks must match the run that has
    // both.
    relocator.emplace(GitRunner(), nullptr, std::make_shared<LinuxUbiquityService>(), clock);
    asio::co_spawn(io, relocator->prepareICloud(folder.string()), [this](std::exception_ptr error) {
        finished = true;
        failure = error;
    });
    drain();
    EXPECT_EQ(ticksToFinish(), 12);
    EXPECT_FALSE(failure);
}

} // namespace
} // namespace morvane
