#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "MorvaneCore/Platform/Log.h"
#include "MorvaneCore/Trunk/SkerrowPreLandHook.h"
#include "MorvaneCore/Trunk/SkerrowTrunk.h"
#include "TrunkTestSupport.h"

namespace morvane {

void PrintTo(const SkrLandResult& result, std::ostream* out) {
    *out << "kind " << static_cast<int>(result.kind) << " \"" << result.text << "\"";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using gittest::readFile;
using gittest::writeFile;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using trunktest::bound;
using trunktest::linesOf;

class SkerrowLandingTest : public trunktest::TrunkTest {
protected:
    void SetUp() override {
        TrunkTest::SetUp();
        trunk = makeTrunk();
        ensure(*trunk, trunkPath);
        fs::remove(commands);
    }

    SkrLandResult land(const std::string& session, std::vector<std::string> paths,
                       std::optional<std::string> hook = std::nullopt, SkerrowTrunk* on = nullptr) {
        SkerrowTrunk& t = on ? *on : *trunk;
        return engine.await(t.land(trunkPath, SessionID(session), std::move(paths), "edit", std::move(hook)));
    }

    std::vector<std::string> commitRuns() const {
        std::vector<std::string> found;
        for (const auto& run : gitRuns())
            if (run.find("commit -m") != std::string::npos) found.push_back(run);
        return found;
    }
    // The files of the trunk's HEAD commit.
    std::vector<std::string> headFiles() const {
        return linesOf(git(trunkPath, {"show", "--name-only", "--format=", "HEAD"}));
    }
    int trunkCommits() const { return std::stoi(git(trunkPath, {"rev-list", "--count", "HEAD"})); }

    std::shared_ptr<SkerrowTrunk> trunk;
};

// ---------------------------------------------------------------------------------------------
// Landing

TEST_F(SkerrowLandingTest, TwoChatsLandTheirOwnPathsWithTheirTrailers) {
    // Signing asked for without a usable key: trunk commits go explicitly unsigned.
    git(root, {"config", "commit.gpgsign", "true"});
    writeFile(trunkPath / "a.txt", "from A\n");
    writeFile(trunkPath / "b.txt", "from B\n");
    writeFile(trunkPath / "bystander.txt", "nobody's yet\n");
    git(trunkPath, {"add", "bystander.txt"}); // staged by someone: must stay out

    auto first =
        engine.start(trunk->land(trunkPath, SessionID("chat-A"), {"a.txt"}, "A edits", std::nullopt));
    auto second =
        engine.start(trunk->land(trunkPath, SessionID("chat-B"), {"b.txt"}, "B edits", std::nullopt));
    ASSERT_EQ(first.wait_for(bound), std::future_status::ready);
    ASSERT_EQ(second.wait_for(bound), std::future_status::ready);
    const SkrLandResult a = first.get();
    const SkrLandResult b = second.get();
    ASSERT_EQ(a.kind, SkrLandResult::Kind::landed) << a.text;
    ASSERT_EQ(b.kind, SkrLandResult::Kind::landed) << b.text;
    EXPECT_EQ(b.text, git(trunkPath, {"rev-parse", "HEAD"}));

    EXPECT_EQ(git(trunkPath, {"log", "-2", "--format=%(trailers)"}),
              "Morvane-Session: chat-B\nCo-authored-by: Morvane <morvane@localhost>\n\n"
              "Morvane-Session: chat-A\nCo-authored-by: Morvane <morvane@localhost>");
    EXPECT_EQ(git(trunkPath, {"show", "--name-only", "--format=", a.text}), "a.txt");
    EXPECT_THAT(headFiles(), ElementsAre("b.txt"));
    EXPECT_EQ(git(trunkPath, {"log", "-1", "--format=%s", a.text}), "A edits");
    EXPECT_EQ(git(trunkPath, {"status", "--porcelain"}), "A  bystander.txt");
    EXPECT_THAT(commitRuns(), Contains(HasSubstr("-c commit.gpgsign=false commit -m A edits --trailer")));
}

TEST_F(SkerrowLandingTest, AgentsPathsAreTakenAsTheTrunkNamesThem) {
    writeFile(trunkPath / "a.txt", "a\n");
    writeFile(trunkPath / "dir" / "f.txt", "f\n");
    writeFile(trunkPath / "c.txt", "c\n");
    writeFile(trunkPath / "*.c", "star\n");
    writeFile(trunkPath / "x.c", "not me\n");
    CapturedLog log;
    const SkrLandResult result =
        land("chat-A", {"./a.txt", "dir/", (trunkPath / "c.txt").string(), "", "a.txt", "*.c",
                        (tmp / "elsewhere.txt").string(), "../escape.txt", "."});
    ASSERT_EQ(result.kind, SkrLandResult::Kind::landed) << result.text;
    // "*.c" names the one file of that name, never "x.c".
    EXPECT_THAT(headFiles(), ElementsAre("*.c", "a.txt", "c.txt", "dir/f.txt"));
    EXPECT_EQ(git(trunkPath, {"status", "--porcelain"}), "?? x.c");
    EXPECT_THAT(log.records(),
                Contains(LogRecord{LogLevel::notice, LogCategory::skerrow,
                                   "skerrow land ignored paths outside the trunk session=chat-A "
                                   "paths=" +
                                       (tmp / "elsewhere.txt").string() + ",../escape.txt"}));

    // Nothing left that names a file of the trunk: no hook, no gate, no git.
    fs::remove(commands);
    EXPECT_EQ(land("chat-A", {"", "", (tmp / "elsewhere.txt").string()}, "exit 1"), SkrLandResult::noop());
    EXPECT_THAT(gitRuns(), IsEmpty());
}

TEST_F(SkerrowLandingTest, ThousandsOfPathsLandInOneCommit) {
    std::vector<std::string> paths;
    for (int i = 0; i < 3000; ++i) {
        const std::string name =
            "many/some-rather-long-directory-name/file-number-" + std::to_string(i) + ".txt";
        writeFile(trunkPath / name, std::to_string(i));
        paths.push_back(name);
        if (i % 2 == 0) paths.push_back("./" + name); // duplicates in another spelling
    }
    const SkrLandResult result = land("chat-A", paths);
    ASSERT_EQ(result.kind, SkrLandResult::Kind::landed) << result.text;
    EXPECT_EQ(headFiles().size(), 3000u);
    EXPECT_EQ(git(trunkPath, {"status", "--porcelain"}), "");
}

TEST_F(SkerrowLandingTest, UnchangedPathsAndDeletionsAreRecordedForTheChat) {
    // Equal to HEAD: nothing to commit, yet the chat now knows README's blob.
    EXPECT_EQ(land("chat-A", {"README"}), SkrLandResult::noop());
    const int before = trunkCommits();

    // Another chat changes README: A is told at its grant, once.
    writeFile(trunkPath / "README", "changed by B\n");
    ASSERT_EQ(land("chat-B", {"README"}).kind, SkrLandResult::Kind::landed);
    EXPECT_EQ(trunkCommits(), before + 1);
    const auto grant = [&](const std::string& session, std::vector<std::string> files) {
        return engine.await(trunk->regroundOnGrant(trunkPath, SessionID(session), std::move(files)));
    };
    CapturedLog log;
    EXPECT_EQ(grant("chat-A", {"README", "never-landed.txt"}),
              (LockUpdateResult{LockUpdateResult::Kind::changed, {"README"}, ""}));
    EXPECT_THAT(log.records(), ElementsAre(LogRecord{LogLevel::notice, LogCategory::skerrow,
                                                     "skerrow reground session=chat-A files=README"}));
    EXPECT_EQ(grant("chat-A", {"README"}), LockUpdateResult{});
    EXPECT_EQ(grant("chat-B", {"README"}), LockUpdateResult{});
    EXPECT_EQ(grant("chat-A", {"", ""}), LockUpdateResult{});

    // A deletion lands as one; the chat's view of the path becomes "not in HEAD", so another
    // chat bringing it back counts as a change.
    fs::remove(trunkPath / "README");
    ASSERT_EQ(land("chat-A", {"README"}).kind, SkrLandResult::Kind::landed);
    EXPECT_EQ(git(trunkPath, {"show", "--name-status", "--format=", "HEAD"}), "D\tREADME");
    writeFile(trunkPath / "README", "back\n");
    ASSERT_EQ(land("chat-B", {"README"}).kind, SkrLandResult::Kind::landed);
    EXPECT_EQ(grant("chat-A", {"README"}).kind, LockUpdateResult::Kind::changed);

    // A forgotten chat is told nothing about what it landed before.
    writeFile(trunkPath / "README", "again\n");
    ASSERT_EQ(land("chat-A", {"README"}).kind, SkrLandResult::Kind::landed);
    writeFile(trunkPath / "README", "B once more\n");
    ASSERT_EQ(land("chat-B", {"README"}).kind, SkrLandResult::Kind::landed);
    engine.await(trunk->forget(SessionID("chat-A")));
    EXPECT_EQ(grant("chat-A", {"README"}), LockUpdateResult{});
}

TEST_F(SkerrowLandingTest, AHeldIndexLockFailsAfterThreeAttempts) {
    // A tracked file: with the index locked, a new one could not even be staged.
    writeFile(trunkPath / "README", "edited\n");
    const fs::path lock = trunkPath / git(trunkPath, {"rev-parse", "--git-path", "index.lock"});
    writeFile(lock, "");
    CapturedLog log;
    const SkrLandResult result = land("chat-A", {"README"});
    EXPECT_EQ(result.kind, SkrLandResult::Kind::failed);
    EXPECT_THAT(result.text, HasSubstr("index.lock"));
    EXPECT_EQ(commitRuns().size(), 3u);
    EXPECT_THAT(log.records(),
                Contains(LogRecord{LogLevel::error, LogCategory::skerrow,
                                   "skerrow land FAILED session=chat-A paths=README stderr=" + result.text}));

    // A new file whose staging met the lock fails on the lock too, not on an unknown path.
    writeFile(trunkPath / "a.txt", "a\n");
    const SkrLandResult fresh = land("chat-A", {"a.txt"});
    EXPECT_EQ(fresh.kind, SkrLandResult::Kind::failed);
    EXPECT_THAT(fresh.text, HasSubstr("index.lock"));

    // Once the lock is gone the same landing goes through.
    fs::remove(lock);
    EXPECT_EQ(land("chat-A", {"README", "a.txt"}).kind, SkrLandResult::Kind::landed);
}

TEST_F(SkerrowLandingTest, GitThatCannotStartIsAResult) {
    auto broken = makeTrunk(GitRunner((tmp / "no-such-git").string()));
    writeFile(trunkPath / "a.txt", "a\n");
    EXPECT_EQ(land("chat-A", {"a.txt"}, std::nullopt, broken.get()),
              SkrLandResult::failed("git did not run"));
    EXPECT_THAT(engine.await(broken->landResidue(trunkPath, SessionID("chat-A"), {}, "residue")), IsEmpty());
    EXPECT_EQ(engine.await(broken->regroundOnGrant(trunkPath, SessionID("chat-A"), {"a.txt"})),
              LockUpdateResult{});
    engine.await(broken->recover(root, trunkPath, "morvane/trunk", "main"));
    // The gate is free again: a working landing after all of it goes through.
    EXPECT_EQ(land("chat-A", {"a.txt"}).kind, SkrLandResult::Kind::landed);
}

TEST_F(SkerrowLandingTest, ResidueLandsEachDirtyPathOnItsOwnInOrder) {
    writeFile(trunkPath / "b", "b\n");
    writeFile(trunkPath / "a", "a\n");
    writeFile(trunkPath / "c", "c\n");
    writeFile(trunkPath / ".gitignore", "ignored\n");
    git(trunkPath, {"add", ".gitignore"});
    git(trunkPath, {"commit", "-q", "-m", "ignore"});
    writeFile(trunkPath / "ignored", "x\n");
    const int before = trunkCommits();

    const auto landed = engine.await(
        trunk->landResidue(trunkPath, SessionID("chat-S"), {"./c"}, "skerrow: captured shell edit"));
    EXPECT_THAT(landed, ElementsAre("a", "b"));
    EXPECT_EQ(trunkCommits(), before + 2);
    EXPECT_EQ(git(trunkPath,
                  {"log", "-2", "--format=%s|%(trailers:key=Morvane-Session,valueonly)|%N", "--name-only"}),
              "skerrow: captured shell edit|chat-S\n|\n\nb\nskerrow: captured shell edit|chat-S\n|\n\na");
    EXPECT_EQ(git(trunkPath, {"status", "--porcelain"}), "?? c");
}

// ---------------------------------------------------------------------------------------------
// The pre-land hook, through landing

struct HookCase {
    std::string name;
    std::string hook;
    SkrLandResult::Kind kind;
    std::string text;
};

TEST_F(SkerrowLandingTest, TheHookDecidesAndItsOutputIsTheRejection) {
    const std::string trunkText = trunkPath.string();
    const std::vector<HookCase> cases = {
        {"one line, exit 1", "echo '  not today  '; exit 1", SkrLandResult::Kind::rejected, "not today"},
        {"silent exit 1", "exit 1", SkrLandResult::Kind::rejected, "pre-land check failed"},
        {"exit 0 whatever it says", "echo loud; echo louder >&2", SkrLandResult::Kind::landed, ""},
        {"standard error first", "echo a; echo b >&2; exit 1", SkrLandResult::Kind::rejected, "b\na"},
        {"paths and folder", "printf '%s|%s' \"$MORVANE_SKR_PATHS\" \"$(pwd)\"; exit 3",
         SkrLandResult::Kind::rejected, "src/a.c src/b.c|" + trunkText},
        {"not UTF-8", "printf 'bad \\377 byte'; exit 1", SkrLandResult::Kind::rejected,
         "bad \xEF\xBF\xBD byte"},
        {"killed by a signal", "kill -9 $$", SkrLandResult::Kind::rejected, "pre-land check failed"},
        {"secret-looking words", "echo 'GH_TOKEN=abc123 sk-ant-api03-xyz'; exit 1",
         SkrLandResult::Kind::rejected, "GH_TOKEN=*** ***"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(trunkPath / "src" / "a.c", c.name);
        writeFile(trunkPath / "src" / "b.c", c.name);
        const SkrLandResult result = land("chat-A", {"src/a.c", "src/b.c"}, c.hook);
        EXPECT_EQ(result.kind, c.kind) << result.text;
        if (c.kind != SkrLandResult::Kind::landed) {
            EXPECT_EQ(result.text, c.text);
        }
    }
}

TEST_F(SkerrowLandingTest, TheHookGetsHostCredentialsButNeverShowsThem) {
    int cleanups = 0;
    SkerrowTrunk::Services services;
    services.credentials.host = [&] {
        return ProjectCloner::HostCredentials{{{"GH_TOKEN", "ghp_hostsecret0123456789"},
                                               {"GH_CONFIG_DIR", "/private/gh"},
                                               {"GIT_CONFIG_COUNT", "1"}},
                                              [&] { ++cleanups; }};
    };
    auto withCredentials = makeTrunk(recordingGit(), std::move(services));
    gittest::ScopedEnvironment ownEnv;
    ownEnv.set("ANTHROPIC_API_KEY", "sk-engine-own-key");
    writeFile(trunkPath / "a.txt", "a\n");
    CapturedLog log;
    const SkrLandResult result = land("chat-A", {"a.txt"},
                                      "echo \"t=[$GH_TOKEN] dir=[$GH_CONFIG_DIR] "
                                      "count=[$GIT_CONFIG_COUNT] engine=[$ANTHROPIC_API_KEY]\"; exit 1",
                                      withCredentials.get());
    EXPECT_EQ(result, SkrLandResult::rejected("t=[***] dir=[] count=[1] engine=[]"));
    EXPECT_EQ(cleanups, 1);
    for (const auto& record : log.records())
        EXPECT_THAT(record.message, Not(HasSubstr("hostsecret")));
    EXPECT_THAT(log.records(), Contains(LogRecord{LogLevel::notice, LogCategory::skerrow,
                                                  "skerrow preland REJECT session=chat-A paths=a.txt"}));
}

TEST_F(SkerrowLandingTest, AHookPrintingMegabytesIsCutAndStillDecides) {
    writeFile(trunkPath / "a.txt", "a\n");
    const SkrLandResult rejected =
        land("chat-A", {"a.txt"}, "head -c 5000000 /dev/zero | tr '\\0' x; exit 1");
    ASSERT_EQ(rejected.kind, SkrLandResult::Kind::rejected);
    EXPECT_LE(rejected.text.size(), SkerrowPreLandHook::outputCapBytes + 64);
    EXPECT_THAT(rejected.text, AllOf(HasSubstr("xxxx"), HasSubstr("[output cut at 65536 bytes]")));
    EXPECT_EQ(land("chat-A", {"a.txt"}, "seq 1 300000").kind, SkrLandResult::Kind::landed);
}

TEST_F(SkerrowLandingTest, AChildLeftHoldingTheHooksOutputDoesNotHoldTheLanding) {
    writeFile(trunkPath / "a.txt", "a\n");
    const fs::path pidFile = tmp / "background.pid";
    auto landing =
        engine.start(trunk->land(trunkPath, SessionID("chat-A"), {"a.txt"}, "edit",
                                 "sleep 30 & echo $! > '" + pidFile.string() + "'; echo started; exit 0"));
    // Well inside the background child's 30 s: the wait for its output ends with the drain bound.
    const auto ready = landing.wait_for(12s);
    if (fs::exists(pidFile)) ::kill(std::stoi(readFile(pidFile)), SIGKILL);
    ASSERT_EQ(ready, std::future_status::ready);
    EXPECT_EQ(landing.get().kind, SkrLandResult::Kind::landed);
}

TEST_F(SkerrowLandingTest, AHookStillRunningAfterTenSecondsIsStoppedAndRejects) {
    writeFile(trunkPath / "a.txt", "a\n");
    const SkrLandResult result = land("chat-A", {"a.txt"}, "echo working; sleep 30");
    EXPECT_EQ(result, SkrLandResult::rejected("pre-land hook timed out after 10s\nworking"));
    EXPECT_EQ(trunkCommits(), 1);
}

// ---------------------------------------------------------------------------------------------
// The hook on its own, with short times

class PreLandHookTest : public gittest::GitTest {
protected:
    SkerrowPreLandHook::Run run(std::string command, SkerrowPreLandHook::Timing timing, fs::path cwd = {}) {
        return engine.await(SkerrowPreLandHook::run(std::move(command), cwd.empty() ? tmp : cwd, {"a"}, {},
                                                    nullptr, engine.context.get_executor(),
                                                    engine.blocking.get_executor(), timing));
    }
    trunktest::Engine engine;
};

TEST_F(PreLandHookTest, ATimedOutHookIsTerminatedThenKilled) {
    const SkerrowPreLandHook::Timing quick{1000ms, 300ms, 2000ms};
    // Leaves at SIGTERM.
    EXPECT_EQ(run("sleep 30", quick).output, "pre-land hook timed out after 1s");
    // Ignores SIGTERM (and so does its child): SIGKILL after the grace ends both.
    const auto stubborn = run("trap '' TERM; echo holding; sleep 30; echo never", quick);
    EXPECT_FALSE(stubborn.passed);
    EXPECT_EQ(stubborn.output, "pre-land hook timed out after 1s\nholding");
}

TEST_F(PreLandHookTest, AHookThatCannotStartRejects) {
    const auto result = run("exit 0", {}, tmp / "no-such-folder");
    EXPECT_FALSE(result.passed);
    EXPECT_EQ(result.output, "could not start pre-land hook");
}

// ---------------------------------------------------------------------------------------------
// Recovery and the summary

TEST_F(SkerrowLandingTest, RecoveryCommitsLeftOverWorkOnceWithoutASession) {
    writeFile(trunkPath / "README", "edited before the crash\n");
    writeFile(trunkPath / "new.txt", "made before the crash\n");
    git(trunkPath, {"add", "new.txt"});
    writeFile(trunkPath / "untracked.txt", "also\n");
    const int before = trunkCommits();

    auto restarted = makeTrunk();
    CapturedLog log;
    engine.await(restarted->recover(root, trunkPath, "morvane/trunk", "main"));
    EXPECT_EQ(trunkCommits(), before + 1);
    EXPECT_EQ(git(trunkPath, {"log", "-1", "--format=%B"}),
              "skerrow: recovered uncommitted work after restart\n\nMorvane-Recovery: 1\n"
              "Co-authored-by: Morvane <morvane@localhost>");
    EXPECT_THAT(linesOf(git(trunkPath, {"show", "--name-only", "--format=", "HEAD"})),
                ElementsAre("README", "new.txt", "untracked.txt"));
    EXPECT_EQ(git(trunkPath, {"status", "--porcelain"}), "");
    EXPECT_THAT(log.records(),
                Contains(LogRecord{LogLevel::notice, LogCategory::skerrow,
                                   "skerrow recovered dirty trunk path=" + trunkPath.string()}));

    // Clean now: nothing more, not even a line.
    CapturedLog quiet;
    engine.await(restarted->recover(root, trunkPath, "morvane/trunk", "main"));
    EXPECT_EQ(trunkCommits(), before + 1);
    EXPECT_THAT(quiet.records(), Not(Contains(::testing::Field(&LogRecord::category, LogCategory::skerrow))));
}

TEST_F(SkerrowLandingTest, RecoveryClearsTheIndexLockOfAGitKilledMidLanding) {
    writeFile(trunkPath / "a.txt", "landing when the engine was killed\n");
    const fs::path lock = trunkPath / git(trunkPath, {"rev-parse", "--git-path", "index.lock"});
    writeFile(lock, "");
    engine.await(makeTrunk()->recover(root, trunkPath, "morvane/trunk", "main"));
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_THAT(headFiles(), ElementsAre("a.txt"));
    EXPECT_THAT(git(trunkPath, {"log", "-1", "--format=%(trailers)"}), HasSubstr("Morvane-Recovery: 1"));
}

TEST_F(SkerrowLandingTest, RecoveryAbortsAMergeLeftHalfDone) {
    commitFile(root, "README", "main's version\n", "main side");
    writeFile(trunkPath / "README", "trunk's version\n");
    git(trunkPath, {"commit", "-q", "-am", "trunk side"});
    const std::string trunkHead = git(trunkPath, {"rev-parse", "HEAD"});
    EXPECT_NE(gitResult(trunkPath, {"merge", "main"}).status, 0);
    ASSERT_EQ(gitResult(trunkPath, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status, 0);

    engine.await(makeTrunk()->recover(root, trunkPath, "morvane/trunk", "main"));
    EXPECT_NE(gitResult(trunkPath, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).status, 0);
    EXPECT_EQ(git(trunkPath, {"rev-parse", "HEAD"}), trunkHead);
    EXPECT_EQ(readFile(trunkPath / "README"), "trunk's version\n");
}

TEST_F(SkerrowLandingTest, RecoveryWhoseWorktreeCannotBeMadeOnlyLogs) {
    const fs::path elsewhere = tmp / "not-a-repo";
    fs::create_directories(elsewhere);
    CapturedLog log;
    engine.await(makeTrunk()->recover(elsewhere, elsewhere / ".morvane" / "trunk", "morvane/trunk", "main"));
    EXPECT_THAT(log.records(), Contains(LogRecord{LogLevel::error, LogCategory::skerrow,
                                                  "skerrow recover ensure-failed path=" +
                                                      (elsewhere / ".morvane" / "trunk").string()}));
}

TEST_F(SkerrowLandingTest, TheSummaryLivesBesideTheTrunkUntilBlank) {
    const fs::path file = root / ".morvane" / "trunk-summary";
    EXPECT_EQ(trunk->changeSummary(trunkPath), "");
    trunk->recordChangeSummary(trunkPath, "\n  A added the parser.\nB fixed the lexer.  \n\n");
    EXPECT_EQ(readFile(file), "A added the parser.\nB fixed the lexer.");
    EXPECT_EQ(trunk->changeSummary(trunkPath), "A added the parser.\nB fixed the lexer.");
    trunk->recordChangeSummary(trunkPath, " \t\n");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(trunk->changeSummary(trunkPath), "");
    // Deleting what is not there is no error either.
    trunk->recordChangeSummary(trunkPath, "");
    // A summary somebody wrote badly still reads as text.
    writeFile(file, "caf\xE9\n");
    EXPECT_EQ(trunk->changeSummary(trunkPath), "caf\xEF\xBF\xBD");
    for (const auto& entry : fs::directory_iterator(root / ".morvane"))
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".trunk-summary-")));
}

} // namespace
} // namespace morvane
