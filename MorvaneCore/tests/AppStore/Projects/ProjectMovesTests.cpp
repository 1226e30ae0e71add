// The projects' registry built alone over the domains it declares, following a project folder's
// move: phase reports, the cancel request with its
// log line, and the copy heartbeat measuring a real destination folder on a hand-driven clock.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "../DomainRig.h"
#include "MorvaneCore/AppStore/Projects/ProjectRegistry.h"
#include "MorvaneCore/Git/MoveLog.h"
#include "MorvaneCore/Session/SessionController.h"
#include "ProjectsRig.h"
#include "Support/ManualClock.h"
#include "Support/ScopedHome.h"
#include "Support/TempDir.h"

namespace morvane {

// Checks how a move's progress entry changes through reports, cancel requests and copy heartbeats,
// and how chat transcripts follow a moved project. A small access struct forwards to the
// registry's move methods, and a rig builds that registry over an event loop and a manual clock.
// Each step is posted to the loop and drained before a test looks at the result, so nothing
// depends on real time. The fixture adds a wall time set by hand, a destination folder that grows
// on request and a log that records its lines. The transcript test uses the rig alone, with a
// temporary home.
struct AppStoreProjectMovesTestAccess {
    static void report(ProjectRegistry& registry, const ProjectID& project, double fraction,
                       std::string phase) {
        registry.reportMove(project, fraction, std::move(phase));
    }
    static TaskHandle heartbeat(ProjectRegistry& registry, const ProjectID& project,
                                const std::filesystem::path& dest, std::shared_ptr<MoveLog> log) {
        // The band 0.45 to 0.72 is fixed here, and every fraction the heartbeat tests expect
        // follows from it. Changing either end means working those numbers out again.
        return registry.startCopyHeartbeat(project, dest.string(), {0.45, 0.72}, std::move(log));
    }
    static void migrate(ProjectRegistry& registry, const std::vector<Session>& sessions,
                        const std::filesystem::path& oldRoot, const std::filesystem::path& newRoot) {
        registry.migrateNativeTranscripts(sessions, oldRoot.string(), newRoot.string());
    }
};

namespace {

namespace fs = std::filesystem;
using MovesAccess = AppStoreProjectMovesTestAccess;
using testing::DomainRig;
using testing::DomainTestState;

// The registry and the domains below it, whose waits run on a hand-driven clock. The loop is
// polled, never run: a pending sleep would keep a running loop busy for ever.
class MovesRig {
public:
    // The clock is created on the executor of the rig's own loop, so `domains` has to be declared
    // before `clock`. The clock must be in the arguments before `rebuild` takes them by move, and
    // the domains are registered before `build` is called.
    explicit MovesRig(AppStoreState::Arguments arguments = DomainTestState::defaultArguments())
        : clock(std::make_shared<testing::ManualClock>(domains.loop.context.get_executor())) {
        arguments.monotonicClock = clock;
        domains.loop.rebuild(std::move(arguments));
        testing::registerProjectRegistryWithTheirDomains(domains);
        domains.build();
    }

    AppStoreState& state() { return domains.state(); }
    ProjectRegistry& registry() { return domains.get<ProjectRegistry>(); }
    // The domains and their state gone, the loop and the clock still there.
    void release() {
        domains.destroy();
        domains.loop.state.reset();
    }

    // Runs every handler that is ready, and those they make ready, until none is left.
    void drain() {
        for (;;) {
            domains.loop.context.restart();
            if (domains.loop.context.poll() == 0) return;
        }
    }
    // The step has run by the time this returns, together with whatever it made ready. That is why
    // callers may capture their locals by reference.
    void onMain(const std::function<void()>& step) {
        boost::asio::post(domains.loop.context, step);
        drain();
    }
    // Hands a value read on the loop back to the test. The optional lets the result type do
    // without a default constructor, and the decayed type means a reference returned by `read` is
    // stored as a value. `onMain` drains before returning, so the optional is filled when it is
    // dereferenced.
    template <class F> auto onMainResult(F read) {
        std::optional<std::decay_t<decltype(read(std::declval<ProjectRegistry&>()))>> result;
        onMain([&] { result.emplace(read(registry())); });
        return std::move(*result);
    }
    // Wakes the sleeps that have come due and runs what follows from them, so a test can check the
    // outcome on its next line.
    void advance(std::uint64_t nanos) {
        clock->advance(nanos);
        drain();
    }

    DomainRig domains;
    std::shared_ptr<testing::ManualClock> clock;
};

// 1.5 seconds in nanoseconds, the heartbeat's interval: a test below sees no report at `tick - 1`
// and the first one a nanosecond later.
constexpr std::uint64_t tick = 1'500'000'000;
const std::string copying = "Copying files\u2026";
const std::string canceling = "Canceling\u2026";

class RecordingMoveLog final : public MoveLog {
public:
    // Builds a string of its own from the view, so the recorded line doesn't depend on the
    // caller's buffer.
    void line(std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

// A store whose clock and wall time move only when the test says so; its blocking work runs on
// a loop of its own when the test wants to hold a measurement in flight.
class AppStoreProjectMoves : public ::testing::Test {
protected:
    AppStoreProjectMoves(bool ownBlockingLoop = false) : h(arguments(ownBlockingLoop)) {}

    // Runs while `h` is still being constructed, so it may use only members declared above `h`:
    // `blocking`, whose executor is taken at once, and `wallSeconds`, which the lambda reads anew
    // at every call. Later changes to `wallSeconds` therefore show up in the next time stamp.
    AppStoreState::Arguments arguments(bool ownBlockingLoop) {
        AppStoreState::Arguments a = DomainTestState::defaultArguments();
        a.now = [this] { return Date::fromReferenceSeconds(wallSeconds); };
        if (ownBlockingLoop) a.blockingExecutor = blocking.get_executor();
        return a;
    }

    // Replaces the whole map of moves with one entry for `p`. Its time stamp of 1 differs from
    // every wall time used in the tests, so a stamp written by a report can be told from the
    // initial one.
    void startMove(double fraction = 0.45, std::string phase = copying) {
        h.onMain([&] {
            h.state().setMoves({{p, MoveProgress{.fraction = fraction,
                                                 .phase = phase,
                                                 .updatedAt = Date::fromReferenceSeconds(1),
                                                 .canceling = false}}});
        });
    }
    // Needs an entry for `p`: without one, `value()` throws and the test fails. Tests that expect
    // no entry ask `moving()` or `moveProgress` directly.
    MoveProgress progress() {
        return h.onMainResult([&](ProjectRegistry& store) { return store.moveProgress(p); }).value();
    }
    // Another file of `bytes` in the destination, which allocates more of the disk for it.
    void grow(std::size_t bytes = 8192) {
        // The folder doesn't exist until the first call, which lets a test measure a missing
        // destination first. The counter gives each file a new name, so a call adds to the folder
        // and never replaces a file.
        fs::create_directories(dest);
        copied.write("dest/file-" + std::to_string(++files), std::string(bytes, 'x'));
    }

    double wallSeconds = 100;
    boost::asio::io_context blocking;
    MovesRig h;
    const ProjectID p{"p1"};
    testing::TempDir copied{"morvane-move"};
    const fs::path dest = copied.path / "dest";
    int files = 0;
    std::shared_ptr<RecordingMoveLog> log = std::make_shared<RecordingMoveLog>();
};

TEST_F(AppStoreProjectMoves, AProjectMovesWhileItHasAnEntryWhateverItsFraction) {
    EXPECT_FALSE(h.onMainResult([](ProjectRegistry& store) { return store.moving(); }));
    for (const double fraction : {0.0, 1.0}) {
        startMove(fraction);
        EXPECT_TRUE(h.onMainResult([](ProjectRegistry& store) { return store.moving(); })) << fraction;
    }
    EXPECT_EQ(h.onMainResult([](ProjectRegistry& store) { return store.moveProgress(ProjectID("other")); }),
              std::nullopt);
}

TEST_F(AppStoreProjectMoves, ReportsAreStoredAsGivenAndDroppedOnceTheMoveHasEnded) {
    h.onMain([&] { MovesAccess::report(h.registry(), p, 0.3, "Finishing up\u2026"); });
    EXPECT_FALSE(h.onMainResult([](ProjectRegistry& store) { return store.moving(); }))
        << "a report of no running move makes none";

    startMove(0.1, "Downloading from the cloud drive\u2026");
    wallSeconds = 250;
    struct Report {
        double fraction;
        const char* phase;
    };
    // Nothing clamps a fraction or keeps it from going down.
    for (const Report r : {Report{0.75, "Repairing git worktrees\u2026"}, Report{0.6, "Back again"},
                           Report{1.5, "Past the end"}, Report{-0.2, "Below zero"}}) {
        h.onMain([&] { MovesAccess::report(h.registry(), p, r.fraction, r.phase); });
        const MoveProgress now = progress();
        EXPECT_EQ(now.fraction, r.fraction);
        EXPECT_EQ(now.phase, r.phase);
        EXPECT_EQ(now.updatedAt, Date::fromReferenceSeconds(250));
        EXPECT_FALSE(now.canceling);
    }
    h.onMain([&] { MovesAccess::report(h.registry(), p, std::numeric_limits<double>::quiet_NaN(), "Odd"); });
    // NaN compares unequal even to itself, so an equality check could not show that the value was
    // stored.
    EXPECT_TRUE(std::isnan(progress().fraction)) << "an odd value is kept, not thrown on";

    h.onMain([&] { h.state().setMoves({}); });
    h.onMain([&] { MovesAccess::report(h.registry(), p, 0.92, "Finishing up\u2026"); });
    EXPECT_FALSE(h.onMainResult([](ProjectRegistry& store) { return store.moving(); }))
        << "a late report is dropped";
}

TEST_F(AppStoreProjectMoves, CancellingLogsWhereTheMoveWasAndKeepsTheBarMovingUnderCanceling) {
    int cancels = 0;
    // Nothing runs: no line, no change.
    startMove(0.457);
    // The entry and the log are both in place and only the task is missing, so it is the task that
    // decides whether a cancel does anything.
    h.onMain([&] {
        h.registry().stateForTesting().setMoveLogs({{p, log}});
        h.registry().cancelMove(p);
    });
    EXPECT_TRUE(log->lines.empty());
    EXPECT_EQ(progress().phase, copying);

    wallSeconds = 300;
    h.onMain([&] {
        h.registry().stateForTesting().setMoveTasks({{p, [&] { ++cancels; }}});
        h.registry().cancelMove(p);
    });
    EXPECT_EQ(cancels, 1);
    // The line holds the phase from before the request, so it has to be composed before the
    // entry's phase is replaced. The percentage is cut off, not rounded: 0.457 gives 45%, not 46%.
    EXPECT_EQ(log->lines, std::vector<std::string>{"cancel requested by user at 45% (" + copying + ")"});
    MoveProgress now = progress();
    EXPECT_EQ(now.fraction, 0.457);
    EXPECT_EQ(now.phase, canceling);
    EXPECT_EQ(now.updatedAt, Date::fromReferenceSeconds(300));
    EXPECT_TRUE(now.canceling);

    // Later reports move the bar; the phase stays, and so does the request.
    wallSeconds = 301;
    h.onMain([&] { MovesAccess::report(h.registry(), p, 0.6, copying); });
    now = progress();
    EXPECT_EQ(now.fraction, 0.6);
    EXPECT_EQ(now.phase, canceling);
    EXPECT_EQ(now.updatedAt, Date::fromReferenceSeconds(301));
    EXPECT_TRUE(now.canceling);

    // A second request logs again from where the bar is, and asks the task again.
    h.onMain([&] { h.registry().cancelMove(p); });
    // The task stays registered after the first request, which is why the same callback is counted
    // twice.
    EXPECT_EQ(cancels, 2);
    EXPECT_EQ(log->lines.back(), "cancel requested by user at 60% (" + canceling + ")");
}

TEST_F(AppStoreProjectMoves, CancellingAMoveWithoutAnEntryLogsZeroAndAQuestionMarkAndMakesNoEntry) {
    int cancels = 0;
    h.onMain([&] {
        h.registry().stateForTesting().setMoveTasks({{p, [&] { ++cancels; }}});
        h.registry().stateForTesting().setMoveLogs({{p, log}});
        h.registry().cancelMove(p);
    });
    EXPECT_EQ(cancels, 1);
    // With no entry to read, the line falls back to 0% and a question mark, and the task is still
    // asked to cancel.
    EXPECT_EQ(log->lines, std::vector<std::string>{"cancel requested by user at 0% (?)"});
    EXPECT_FALSE(h.onMainResult([](ProjectRegistry& store) { return store.moving(); }));

    // Without a log the request still goes through.
    h.onMain([&] {
        h.registry().stateForTesting().setMoveLogs({});
        h.registry().cancelMove(p);
    });
    EXPECT_EQ(cancels, 2);
}

TEST_F(AppStoreProjectMoves, TheHeartbeatClosesAFifthOfTheRestOnEachGrowthAndNeverPassesTheBand) {
    startMove();
    TaskHandle beat;
    h.onMain([&] { beat = MovesAccess::heartbeat(h.registry(), p, dest, log); });

    // Nothing before the first tick.
    h.advance(tick - 1);
    EXPECT_EQ(progress().fraction, 0.45);

    // A destination not there yet measures 0, which is a growth the first time only.
    wallSeconds = 110;
    h.advance(1);
    MoveProgress now = progress();
    // A step is a fifth of the distance left to the top of the band: 0.45 + (0.72 - 0.45) / 5 =
    // 0.504, logged as 50%.
    EXPECT_NEAR(now.fraction, 0.504, 1e-12);
    EXPECT_EQ(now.phase, copying);
    EXPECT_EQ(now.updatedAt, Date::fromReferenceSeconds(110));
    EXPECT_EQ(log->lines, std::vector<std::string>{"copy heartbeat: destination grew to Zero KB (50%)"});

    wallSeconds = 120;
    h.advance(tick);
    EXPECT_EQ(progress().updatedAt, Date::fromReferenceSeconds(110)) << "no growth, no report";
    EXPECT_EQ(log->lines.size(), 1u);

    grow();
    h.advance(tick);
    // The next step starts from the new fraction: 0.504 + (0.72 - 0.504) / 5 = 0.5472. The log
    // cuts this to 54%, where rounding would give 55%.
    EXPECT_NEAR(progress().fraction, 0.5472, 1e-12);
    // An assertion that stops the test here, because the lines below index the second entry. They
    // leave the size itself open, since the disk space allocated for a file depends on the file
    // system.
    ASSERT_EQ(log->lines.size(), 2u);
    EXPECT_TRUE(log->lines[1].starts_with("copy heartbeat: destination grew to ")) << log->lines[1];
    EXPECT_TRUE(log->lines[1].ends_with(" KB (54%)")) << log->lines[1];

    // A copy that stops growing reports nothing more until it grows again.
    for (int i = 0; i < 3; ++i)
        h.advance(tick);
    EXPECT_NEAR(progress().fraction, 0.5472, 1e-12);
    EXPECT_EQ(log->lines.size(), 2u);

    double last = progress().fraction;
    for (int i = 0; i < 60; ++i) {
        grow();
        h.advance(tick);
        const double fraction = progress().fraction;
        EXPECT_GT(fraction, last - 1e-15);
        EXPECT_LE(fraction, 0.72);
        last = fraction;
    }
    // Every growth leaves four fifths of the gap. After 60 of them the 0.1728 that was left has
    // shrunk to about 0.0000003, well inside the tolerance, and the heartbeat is still running.
    EXPECT_NEAR(last, 0.72, 1e-4);
    EXPECT_FALSE(beat.isFinished());

    beat.cancel();
    // The cancelled sleep finishes through a handler on the loop, so the task counts as finished
    // only after a drain.
    h.drain();
    EXPECT_TRUE(beat.isFinished());
    EXPECT_EQ(beat.error(), nullptr);
    EXPECT_EQ(h.clock->sleeperCount(), 0u);
}

TEST_F(AppStoreProjectMoves, TheHeartbeatGoesOnFromTheBarAsReportedAndKeepsCancelingShown) {
    startMove(0.62);
    // The task does nothing but must exist, since `cancelMove` ignores a project without one.
    h.onMain([&] { h.registry().stateForTesting().setMoveTasks({{p, [] {}}}); });
    // The returned handle is dropped and the heartbeat keeps beating, so letting go of a handle
    // doesn't cancel it. The null log shows that it also reports without one.
    h.onMain([&] { MovesAccess::heartbeat(h.registry(), p, dest, nullptr); });
    grow();
    h.advance(tick);
    EXPECT_NEAR(progress().fraction, 0.64, 1e-12) << "from the entry's own fraction";

    h.onMain([&] { h.registry().cancelMove(p); });
    grow();
    h.advance(tick);
    const MoveProgress now = progress();
    // The cancel request changes the phase but not the step: 0.64 + (0.72 - 0.64) / 5 = 0.656.
    EXPECT_NEAR(now.fraction, 0.656, 1e-12);
    EXPECT_EQ(now.phase, canceling);
    EXPECT_TRUE(now.canceling);

    // A bar past the band is brought back to its top, never beyond.
    h.onMain([&] { MovesAccess::report(h.registry(), p, 0.9, copying); });
    grow();
    h.advance(tick);
    EXPECT_EQ(progress().fraction, 0.72);
}

TEST_F(AppStoreProjectMoves, TheHeartbeatEndsWithoutReportingOnceTheMoveOrTheStoreIsGone) {
    // The released store has to come last, because `startMove` and `onMain` with the state need
    // the store that `release` takes away.
    for (const bool storeGone : {false, true}) {
        SCOPED_TRACE(storeGone ? "store released" : "entry removed");
        startMove();
        TaskHandle beat;
        h.onMain([&] { beat = MovesAccess::heartbeat(h.registry(), p, dest, log); });
        grow();
        if (storeGone)
            h.release();
        else
            h.onMain([&] { h.state().setMoves({}); });
        // The heartbeat is asleep when the entry or the store goes, and it finds out only when
        // this tick wakes it. The file added before would otherwise have counted as growth.
        h.advance(tick);
        EXPECT_TRUE(beat.isFinished());
        EXPECT_EQ(beat.error(), nullptr);
        EXPECT_TRUE(log->lines.empty());
        EXPECT_EQ(h.clock->sleeperCount(), 0u);
    }
}

class AppStoreProjectMovesInFlight : public AppStoreProjectMoves {
protected:
    // Measurements now queue on `blocking` and stay there until the test runs that loop, which
    // leaves room to act between the start of a measurement and its answer.
    AppStoreProjectMovesInFlight() : AppStoreProjectMoves(true) {}
};

TEST_F(AppStoreProjectMovesInFlight, ACancelDuringTheMeasurementDiscardsItsAnswer) {
    startMove();
    TaskHandle beat;
    h.onMain([&] { beat = MovesAccess::heartbeat(h.registry(), p, dest, log); });
    grow();
    h.advance(tick);
    EXPECT_FALSE(beat.isFinished()) << "the measurement waits on its own loop";

    beat.cancel();
    h.drain();
    // Lets the queued measurement complete after the cancel. The drain that follows would deliver
    // its answer to the main loop, and the fraction must still be 0.45.
    blocking.run();
    h.drain();
    EXPECT_TRUE(beat.isFinished());
    EXPECT_EQ(beat.error(), nullptr);
    EXPECT_EQ(progress().fraction, 0.45);
    EXPECT_TRUE(log->lines.empty());

    // Without a cancel the same measurement is reported once it comes back.
    TaskHandle second;
    h.onMain([&] { second = MovesAccess::heartbeat(h.registry(), p, dest, log); });
    h.advance(tick);
    EXPECT_EQ(progress().fraction, 0.45);
    // The earlier `run` ended for lack of work and left the context stopped; without the restart,
    // the next `run` would return at once and the measurement would never be made.
    blocking.restart();
    blocking.run();
    h.drain();
    // No file was added for the second heartbeat, yet its first measurement counts as growth,
    // since it doesn't share what the first one saw. The step is the same as for an empty
    // destination, as it depends on the gap and not on the bytes.
    EXPECT_NEAR(progress().fraction, 0.504, 1e-12);
    second.cancel();
    h.drain();
}

TEST(AppStoreNativeTranscripts, EachChatsFileFollowsItsWorktreeAndNothingIsOverwritten) {
    testing::ScopedHome home;
    testing::TempDir folders{"morvane-native"};
    const fs::path oldRoot = folders.path / "project";
    // This folder is never created; the migration works from the paths alone and makes only the
    // transcript folders under the home.
    const fs::path newRoot = folders.path / "moved" / "project";
    const fs::path linkedRoot = folders.path / "via-link";
    for (const std::string name : {"one", "two", "three"})
        fs::create_directories(oldRoot / "wt" / name);
    fs::create_directory_symlink(oldRoot, linkedRoot);
    // The folder name is derived from the path as text, so a worktree reached through the link and
    // the same one reached directly have two different transcript folders.
    auto fileOf = [&](const fs::path& worktree, const std::string& backend) {
        return home.path() / ".claude" / "projects" /
               SessionController::claudeProjectDirName(worktree.string()) / (backend + ".jsonl");
    };
    auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    // A file that can't be opened reads as an empty string, so a missing copy fails the comparison
    // with its expected text.
    auto read = [](const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto chat = [](const std::string& id, std::optional<std::string> backend,
                   std::optional<fs::path> worktree) {
        Session s;
        s.id = SessionID(id);
        s.projectID = ProjectID("p1");
        s.backendSessionID = std::move(backend);
        if (worktree) s.worktreePath = worktree->string();
        return s;
    };
    const fs::path linkedTwo = linkedRoot / "wt" / "two";
    write(fileOf(linkedTwo, "b"), "as stored\n");
    write(fileOf(oldRoot / "wt" / "two", "b"), "resolved\n");
    write(fileOf(oldRoot / "wt" / "three", "c"), "resolved only\n");
    write(fileOf(oldRoot / "wt" / "one", "d"), "old\n");
    write(fileOf(newRoot / "wt" / "one", "d"), "already there\n");
    write(fileOf(oldRoot / "wt" / "one", "e"), "not this chat's\n");
    write(fileOf(folders.path / "outside", "o"), "outside\n");
    // Chat b has a file under both spellings of its path, c only under the resolved one, and d
    // already has one at the target. Chats e and f have no usable backend id, g names an existing
    // file but has no worktree, and o lies outside the moved root.
    const std::vector<Session> sessions{
        chat("b", "b", linkedTwo),
        chat("c", "c", linkedRoot / "wt" / "three"),
        chat("d", "d", oldRoot / "wt" / "one"),
        chat("e", std::nullopt, oldRoot / "wt" / "one"),
        chat("f", "", oldRoot / "wt" / "one"),
        chat("g", "e", std::nullopt),
        chat("o", "o", folders.path / "outside"),
    };
    MovesRig h;
    // The second run repeats the first with the same old paths and must change nothing, so a
    // migration can be repeated.
    for (int run = 0; run < 2; ++run)
        h.onMain([&] { AppStoreProjectMovesTestAccess::migrate(h.registry(), sessions, oldRoot, newRoot); });

    EXPECT_EQ(read(fileOf(newRoot / "wt" / "two", "b")), "as stored\n") << "the path as stored comes first";
    EXPECT_EQ(read(fileOf(newRoot / "wt" / "three", "c")), "resolved only\n") << "found through the link";
    EXPECT_EQ(read(fileOf(newRoot / "wt" / "one", "d")), "already there\n") << "never overwritten";
    EXPECT_FALSE(fs::exists(fileOf(newRoot / "wt" / "one", "e"))) << "no backend id, nothing to copy";
    EXPECT_EQ(read(fileOf(oldRoot / "wt" / "one", "d")), "old\n") << "old files stay";
    EXPECT_EQ(read(fileOf(folders.path / "outside", "o")), "outside\n") << "a path outside stays where it is";
    std::size_t folderCount = 0;
    for (const auto& entry : fs::directory_iterator(home.path() / ".claude" / "projects")) {
        (void)entry;
        ++folderCount;
    }
    // Six folders are written above: the linked two, the old two, three and one, the new one and
    // the outside one. The migration adds the new two and three, which makes eight.
    EXPECT_EQ(folderCount, 8u) << "six old folders and two new ones, no others";
}

} // namespace
} // namespace morvane
