/*
 * Runs GitRunner against real git, system programs and small shell scripts, and checks what comes
 * back: a status with both outputs, a GitError of a certain kind, or GitRunCancelled. Most tests
 * write a script named git into a folder of their own and put that folder first on the PATH handed
 * to the run. Scripts whose processes matter afterwards write their pids into files under a folder
 * passed as PIDS, and the helpers here poll those files and /proc to see who is still running.
 * Long sleeps stand for a git that hangs, so such a test ends in time only if the runner ends the
 * run itself. The run observer is set through a free function and outlives a single runner, so the
 * test that sets it also clears it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "GitTestSupport.h"
#include "MorvaneCore/Git/GitRunObserver.h"
#include "MorvaneCore/Git/GitRunner.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using gittest::GitTest;
using gittest::readFile;
using gittest::writeFile;
using gittest::writeScript;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test a folder for a fake git and a separate one to run in, both under the temporary
// folder.
class GitRunnerTest : public GitTest {
protected:
    // The base goes first because both folders are made under its `tmp`.
    void SetUp() override {
        GitTest::SetUp();
        bin = tmp / "bin";
        fs::create_directories(bin);
        work = tmp / "work";
        fs::create_directories(work);
    }

    // A "git" of the test's own, found through the PATH given to the child.
    void fakeGit(const std::string& body) { writeScript(bin / "git", body); }
    // `bin` comes first so that the fake wins over an installed git; the system folders stay on
    // the PATH because the scripts call programs such as sleep.
    GitRunner::Environment fakePath() const { return {{"PATH", bin.string() + ":/usr/bin:/bin"}}; }

    // Holds the fake git and goes on the PATH only through fakePath().
    fs::path bin;
    // The folder the runs start in, and so the one that relative PATH entries are resolved
    // against.
    fs::path work;
};

// Whether the process has gone (exited and reaped, or at least no longer running).
bool processGone(pid_t pid) {
    // Linux shows one line per process here; the file goes away once the process has been reaped.
    const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
    std::string text;
    try {
        text = readFile(stat);
    } catch (const std::exception&) {
        // It ended while we read (ESRCH), which libstdc++ raises.
        return true;
    }
    if (text.empty()) return true;
    // The program's name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is looked for. The state letter follows after a space: in "42 (git) Z 1" the
    // parenthesis is at 7 and the Z at 9.
    const auto close = text.rfind(')');
    // Z is a process that has ended but that its parent has not reaped yet, which counts as gone.
    // A line of another shape counts as still running.
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Waits, boundedly, for a process that was sent SIGKILL to disappear.
bool eventuallyGone(pid_t pid) {
    // 500 looks 10 ms apart, so about five seconds at most.
    for (int i = 0; i < 500; ++i) {
        if (processGone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more look, for a process that went during the last sleep.
    return processGone(pid);
}

// Waits up to about five seconds for text, not merely for the file: the shell creates the file
// before echo writes into it. If it stays empty, stol throws and the test fails.
pid_t pidFromFile(const fs::path& file) {
    for (int i = 0; i < 500 && readFile(file).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return static_cast<pid_t>(std::stol(readFile(file)));
}

// Waits up to about 30 seconds for the file to exist; its text may come later. The ASSERT ends
// only this helper, so a caller goes on after a failure.
void waitForFile(const fs::path& file) {
    for (int i = 0; i < 3000 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(file));
}

// ---------------------------------------------------------------------------------------------
// Program lookup and environment

TEST_F(GitRunnerTest, BareNameIsFoundOnTheChildsPath) {
    fakeGit("echo \"fake $*\"\n");
    // A name without a slash is looked up on the PATH given to the child, not on the one of this
    // process; the word "fake" in the output shows which git answered.
    const auto result = GitRunner("git").run({"status", "--short"}, work.string(), fakePath());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.stdout, "fake status --short\n");
}

TEST_F(GitRunnerTest, BareNameIsLookedUpOnThePathAsExecvpLooksItUp) {
    const fs::path first = tmp / "first";
    const fs::path second = tmp / "second";
    // `make` fills the folders just before the run; `path` is the child's whole PATH, with no
    // system folders behind it.
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {"an entry holding git without execute permission is passed over",
         [&] {
             writeFile(first / "git", "#!/bin/sh\necho first\n");
             // Readable but not executable: the attempt is refused, and the lookup has to go on to
             // the next entry.
             fs::permissions(first / "git", fs::perms::owner_read | fs::perms::owner_write);
             writeScript(second / "git", "echo second\n");
         },
         first.string() + ":" + second.string(), "second\n"},
        {"a folder named git is passed over",
         [&] {
             fs::create_directories(first / "git");
             writeScript(second / "git", "echo second\n");
         },
         first.string() + ":" + second.string(), "second\n"},
        {"a script with no interpreter line runs in the shell",
         [&] {
             // The kernel will not start a file without a #! line; execvp then hands it to the
             // shell, and the arguments must survive that, hence $1.
             writeFile(first / "git", "echo \"plain $1\"\n");
             fs::permissions(first / "git", fs::perms::owner_all);
         },
         first.string(), "plain status\n"},
        {"an entry whose script has a missing interpreter is passed over",
         [&] {
             // The file exists and may be executed, but starting it reports "no such file" because
             // of the interpreter. The lookup treats that like a missing entry.
             writeFile(first / "git", "#!/nonexistent/morvane-shell\necho first\n");
             fs::permissions(first / "git", fs::perms::owner_all);
             writeScript(second / "git", "echo second\n");
         },
         first.string() + ":" + second.string(), "second\n"},
        {"a relative entry is taken from the run's folder",
         [&] {
             // The entry "tools" exists under `work`, the run's folder. If it were resolved
             // against this process's own folder, the second git would answer instead.
             writeScript(work / "tools" / "git", "echo relative\n");
             writeScript(second / "git", "echo second\n");
         },
         "tools:" + second.string(), "relative\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share these folders, so a git left by an earlier case could answer for a later
        // one.
        fs::remove_all(first);
        fs::remove_all(second);
        fs::remove_all(work / "tools");
        fs::create_directories(first);
        fs::create_directories(second);
        c.make();
        const auto result = GitRunner("git").run({"status"}, work.string(), {{"PATH", c.path}});
        EXPECT_EQ(result.status, 0) << result.stderr;
        EXPECT_EQ(result.stdout, c.expected);
    }
}

TEST_F(GitRunnerTest, NameWithSlashRunsThatProgramDirectly) {
    // This folder is on no PATH and none is passed, so the slash alone has to lead to the program.
    writeScript(tmp / "elsewhere" / "tool", "echo \"direct $1\"\n");
    const auto result = GitRunner((tmp / "elsewhere" / "tool").string()).run({"x"}, work.string());
    EXPECT_EQ(result.stdout, "direct x\n");
}

TEST_F(GitRunnerTest, MissingProgramByNameIsAStatusOfEnvAndByPathASpawnFailure) {
    // A bare name that is not found comes back as a normal result with status 127 and the name on
    // standard error. A path that cannot be started throws instead, so callers have two kinds of
    // "missing" to handle.
    const auto byName = GitRunner("morvane-no-such-tool").run({}, work.string());
    EXPECT_EQ(byName.status, 127);
    EXPECT_THAT(byName.stderr, HasSubstr("morvane-no-such-tool"));

    try {
        GitRunner("/nonexistent/git").run({"status"}, work.string());
        FAIL() << "expected spawnFailed";
    } catch (const GitError& e) {
        // as<>() gives null for an error of another kind, so it is checked before the message is
        // read.
        ASSERT_NE(e.as<GitError::SpawnFailed>(), nullptr) << e.what();
        EXPECT_THAT(e.as<GitError::SpawnFailed>()->message, StartsWith("/nonexistent/git: "));
    }
}

TEST_F(GitRunnerTest, MissingWorkingFolderIsASpawnFailureNamingGit) {
    try {
        // The message starts with the program and not with the folder, although the folder is what
        // is missing.
        GitRunner().run({"status"}, (tmp / "no-such-folder").string());
        FAIL() << "expected spawnFailed";
    } catch (const GitError& e) {
        ASSERT_NE(e.as<GitError::SpawnFailed>(), nullptr) << e.what();
        EXPECT_THAT(e.as<GitError::SpawnFailed>()->message, StartsWith("git: "));
    }
}

TEST_F(GitRunnerTest, ChildEnvironmentIsTheAppsWithFixedGitSettingsThatTheCallerMayOverride) {
    // Set in this process, so the child sees it only if the runner passes the application's
    // environment on.
    env.set("MORVANE_RUNNER_MARKER", "inherited");
    env.set("GIT_TERMINAL_PROMPT", "1"); // the application's own value never wins over "0"
    struct Case {
        GitRunner::Environment extra;
        std::string prompt;
        std::string locks;
    };
    const Case cases[] = {
        {{}, "0", "0"},
        {{{"GIT_TERMINAL_PROMPT", "1"}}, "1", "0"},
        {{{"GIT_OPTIONAL_LOCKS", "1"}, {"MORVANE_RUNNER_MARKER", "replaced"}}, "0", "1"},
    };
    // env without arguments prints its environment one variable to a line. The line breaks around
    // the two settings make the whole line match, so a longer name or value does not pass.
    for (const auto& c : cases) {
        const auto out = GitRunner("/usr/bin/env").run({}, work.string(), c.extra).stdout;
        EXPECT_THAT(out, HasSubstr("\nGIT_TERMINAL_PROMPT=" + c.prompt + "\n"));
        EXPECT_THAT(out, HasSubstr("\nGIT_OPTIONAL_LOCKS=" + c.locks + "\n"));
        // Only the last case passes its own marker; in the others the inherited value has to come
        // through.
        const std::string marker = c.extra.contains("MORVANE_RUNNER_MARKER") ? "replaced" : "inherited";
        EXPECT_THAT(out, HasSubstr("MORVANE_RUNNER_MARKER=" + marker + "\n"));
        EXPECT_THAT(out, HasSubstr("\nHOME=" + home.string() + "\n"));
    }
}

TEST_F(GitRunnerTest, StandardInputIsEmptySoNothingWaitsForATerminal) {
    // cat would wait forever on an inherited terminal or pipe.
    const auto result = GitRunner("/bin/cat").run({}, work.string(), {}, 30);
    // cat ends with status 0 as soon as it reads end of file. The 30 second limit turns a wait for
    // input into a failure instead of a hang.
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.stdout, "");
}

// ---------------------------------------------------------------------------------------------
// Statuses and output

TEST_F(GitRunnerTest, NonZeroStatusIsDataForRunAndAcceptedStatusesForChecked) {
    writeFile(work / "a", "one\n");
    writeFile(work / "b", "two\n");
    // With --exit-code git answers 1 when the files differ, which is an answer and not a failure.
    const std::vector<std::string> diff{"diff", "--no-index", "--exit-code", "a", "b"};

    const auto result = GitRunner().run(diff, work.string());
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(result.ok());
    EXPECT_THAT(result.stdout, HasSubstr("+two"));
    EXPECT_TRUE(result.stdout.ends_with("\n")); // not trimmed

    // Status 1 is accepted here, so the output is returned, without its last line break. Without
    // that list the same command throws below.
    const std::string trimmed = GitRunner().checked(diff, work.string(), {}, {0, 1});
    EXPECT_THAT(trimmed, StartsWith("diff --git"));
    EXPECT_FALSE(trimmed.ends_with("\n"));

    try {
        GitRunner().checked(diff, work.string());
        FAIL() << "expected commandFailed";
    } catch (const GitError& e) {
        // The error carries the arguments joined by spaces, the status, and standard error, which
        // is empty because the diff itself goes to standard output.
        EXPECT_EQ(e, GitError::commandFailed("git diff --no-index --exit-code a b", 1, ""));
    }
}

TEST_F(GitRunnerTest, CheckedWithNoArgumentsLabelsTheCommandWithATrailingSpace) {
    try {
        // The label is the program, a space and the joined arguments, so with no arguments the
        // space is left at the end. Git prints its usage and fails in that case.
        GitRunner().checked({}, work.string());
        FAIL() << "expected commandFailed";
    } catch (const GitError& e) {
        ASSERT_NE(e.as<GitError::CommandFailed>(), nullptr) << e.what();
        EXPECT_EQ(e.as<GitError::CommandFailed>()->command, "git ");
        EXPECT_NE(e.as<GitError::CommandFailed>()->status, 0);
    }
}

TEST_F(GitRunnerTest, BothStreamsAreDrainedWhileTheChildWritesMoreThanAPipeHolds) {
    // Interleaved large writes to both streams deadlock a runner that reads one stream to its
    // end before the other.
    const auto result =
        GitRunner("/bin/sh").run({"-c", "for i in 1 2 3 4 5 6 7 8; do head -c 300000 /dev/zero | tr '\\0' o; "
                                        "head -c 300000 /dev/zero | tr '\\0' e >&2; done"},
                                 work.string(), {}, 60);
    EXPECT_EQ(result.status, 0);
    // Eight rounds of 300,000 bytes make 2,400,000 on each stream, far more than a pipe's usual 64
    // KiB. If either were left unread, the child would block and the 60 second limit would end the
    // run.
    EXPECT_EQ(result.stdout.size(), 2'400'000u);
    EXPECT_EQ(result.stderr.size(), 2'400'000u);
    // Nothing but "o" here means that no byte of the other stream got mixed in.
    EXPECT_EQ(result.stdout.find_first_not_of('o'), std::string::npos);
}

TEST_F(GitRunnerTest, InvalidUTF8BecomesReplacementCharacters) {
    const auto result =
        GitRunner("/bin/sh").run({"-c", "printf 'a\\377b'; printf '\\303' >&2"}, work.string());
    // Octal 377 is the byte FF, which UTF-8 never uses, and 303 is C3, the start of a two-byte
    // character cut off by the end of the output. Each becomes U+FFFD, the bytes EF BF BD. The
    // literal is split because \xBDb would be read as one longer hex escape.
    EXPECT_EQ(result.stdout, "a\xEF\xBF\xBD"
                             "b");
    EXPECT_EQ(result.stderr, "\xEF\xBF\xBD");
}

TEST_F(GitRunnerTest, SignalledChildReportsOneHundredTwentyEightPlusTheSignal) {
    // The shell sends the signal to itself. SIGTERM is 15, so the status is 143, the number a
    // shell would report.
    const auto result = GitRunner("/bin/sh").run({"-c", "kill -TERM $$"}, work.string());
    EXPECT_EQ(result.status, 128 + SIGTERM);
}

// ---------------------------------------------------------------------------------------------
// Time-outs, leftovers and cancellation

TEST_F(GitRunnerTest, ZeroTimeOutLetsASlowCommandFinish) {
    // Zero means no limit. Were it taken as a deadline that has already passed, the run would be
    // ended before "finished" is printed.
    fakeGit("sleep 1\necho finished\n");
    const auto result = GitRunner().run({"gc"}, work.string(), fakePath(), 0);
    EXPECT_EQ(result.stdout, "finished\n");
}

TEST_F(GitRunnerTest, ExpiredTimeOutNamesTheCommandAndTheSecondsGiven) {
    // exec puts sleep in the shell's place under the same pid, so there is no second process to
    // end.
    fakeGit("exec sleep 300\n");
    try {
        GitRunner().run({"fetch", "origin"}, work.string(), fakePath(), 1);
        FAIL() << "expected timedOut";
    } catch (const GitError& e) {
        // The whole error is compared: the command as a user would type it, and the limit in
        // seconds as given.
        EXPECT_EQ(e, GitError::timedOut("git fetch origin", 1));
    }
}

TEST_F(GitRunnerTest, TimeOutKillsAChildThatIgnoresSigtermAndEveryDescendant) {
    // git ignores SIGTERM and has started a helper that holds both output streams open.
    fakeGit("trap '' TERM\n"
            "sleep 300 &\n"
            "echo $! > \"$PIDS/helper\"\n"
            "echo $$ > \"$PIDS/git\"\n"
            "while :; do sleep 1; done\n");
    // Made before the run, since the script redirects into this folder and the shell does not
    // create folders.
    fs::create_directories(tmp / "pids");
    auto extra = fakePath();
    extra["PIDS"] = (tmp / "pids").string();
    EXPECT_THROW(
        {
            try {
                // Caught inside to look at the kind of error, then thrown again so that
                // EXPECT_THROW still sees it.
                GitRunner().run({"fetch"}, work.string(), extra, 1);
            } catch (const GitError& e) {
                EXPECT_NE(e.as<GitError::TimedOut>(), nullptr) << e.what();
                throw;
            }
        },
        GitError);
    // Polled, because a killed process does not vanish at once; the helper in particular is reaped
    // by whichever process inherits it, not by the runner.
    EXPECT_TRUE(eventuallyGone(pidFromFile(tmp / "pids" / "git")));
    EXPECT_TRUE(eventuallyGone(pidFromFile(tmp / "pids" / "helper")));
}

TEST_F(GitRunnerTest, OutputHeldOpenByALeftoverProcessDoesNotHoldTheCallAfterGitExits) {
    // The leftover keeps stdout open for five minutes; the run still answers with git's own
    // output and status, and the leftover is left alone.
    fakeGit("sleep 300 &\necho $! > \"$PIDS/helper\"\necho done\nexit 3\n");
    fs::create_directories(tmp / "pids");
    auto extra = fakePath();
    extra["PIDS"] = (tmp / "pids").string();
    // There is no time-out, so git's own exit has to end the call. Waiting for the end of the
    // output would take as long as the helper's sleep.
    const auto result = GitRunner().run({"credential", "fill"}, work.string(), extra, 0);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.stdout, "done\n");
    const pid_t helper = pidFromFile(tmp / "pids" / "helper");
    // Looked at once, without waiting: the helper must still be running. It is then killed so that
    // it does not outlive the test.
    EXPECT_FALSE(processGone(helper));
    ::kill(helper, SIGKILL);
}

TEST_F(GitRunnerTest, CancellationDuringARunEndsItWithTheCancellationErrorNotATimeOut) {
    // The pid is written before exec and stays the same after it, so the file names the sleeping
    // process.
    fakeGit("echo $$ > \"$PIDS/git\"\nexec sleep 300\n");
    fs::create_directories(tmp / "pids");
    auto extra = fakePath();
    extra["PIDS"] = (tmp / "pids").string();
    std::stop_source source;
    // run() blocks this thread, so the stop has to come from another one, once the file shows that
    // the child has started. If the file never appears, the stop is still requested and the run
    // can end.
    std::thread canceller([&] {
        waitForFile(tmp / "pids" / "git");
        source.request_stop();
    });
    EXPECT_THROW(GitRunner().run({"fetch"}, work.string(), extra, 600, source.get_token()), GitRunCancelled);
    // Joined before the locals it refers to go away. EXPECT_THROW also catches an exception of the
    // wrong type, so this line is reached then too.
    canceller.join();
    EXPECT_TRUE(eventuallyGone(pidFromFile(tmp / "pids" / "git")));
}

TEST_F(GitRunnerTest, AlreadyCancelledTokenStillEndsPromptlyWithTheCancellationError) {
    fakeGit("exec sleep 300\n");
    std::stop_source source;
    // Stopped before the run begins, so no later change of the token can wake the runner; it has
    // to notice the state it finds.
    source.request_stop();
    // No time-out: only the cancellation can end this run.
    EXPECT_THROW(GitRunner().run({"fetch"}, work.string(), fakePath(), 0, source.get_token()),
                 GitRunCancelled);
}

TEST_F(GitRunnerTest, CancellationAfterGitHasExitedChangesNothing) {
    std::stop_source source;
    const auto result = GitRunner().run({"--version"}, work.string(), {}, 30, source.get_token());
    // Comes after run() has returned. It shows that a token which can be stopped, but has not
    // been, does not disturb a normal run.
    source.request_stop();
    EXPECT_EQ(result.status, 0);
    EXPECT_THAT(result.stdout, StartsWith("git version"));
}

// ---------------------------------------------------------------------------------------------
// Redirected runs

TEST_F(GitRunnerTest, RedirectedRunFeedsStdinFromAFileAndReplacesTheOutputFile) {
    makeRepo(work);
    writeFile(tmp / "blob.txt", "blob contents\n");
    // If the file were only overwritten from the start, thousands of x would follow the 41 bytes
    // of the hash and its line break.
    writeFile(tmp / "out.txt", std::string(10000, 'x')); // longer than what replaces it
    const auto result = GitRunner().runRedirected({"hash-object", "--stdin"}, work.string(), {},
                                                  tmp / "blob.txt", tmp / "out.txt");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.stdout, "");
    // The expected hash comes from git reading the same file by path. git() gives it without the
    // line break, so that is added back.
    EXPECT_EQ(readFile(tmp / "out.txt"), git(work, {"hash-object", (tmp / "blob.txt").string()}) + "\n");
}

TEST_F(GitRunnerTest, RedirectedRunCapturesStandardError) {
    // With no input file given, only standard output goes to a file; standard error still comes
    // back in the result beside the status.
    const auto result = GitRunner("/bin/sh").runRedirected({"-c", "echo to-file; echo to-err >&2; exit 4"},
                                                           work.string(), {}, std::nullopt, tmp / "out.txt");
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.stderr, "to-err\n");
    EXPECT_EQ(readFile(tmp / "out.txt"), "to-file\n");
}

TEST_F(GitRunnerTest, RedirectionFilesThatCannotBeOpenedAreSpawnFailures) {
    // Each pair has one file that cannot be opened and leaves the other out, so input and output
    // are tested apart.
    const std::pair<std::optional<fs::path>, std::optional<fs::path>> cases[] = {
        {tmp / "missing-input", std::nullopt},
        {std::nullopt, tmp / "missing-folder" / "out"},
    };
    for (const auto& [in, out] : cases) {
        try {
            GitRunner().runRedirected({"hash-object", "--stdin"}, work.string(), {}, in, out);
            // Does not leave the test, unlike FAIL(), so the second pair is still tried.
            ADD_FAILURE() << "expected spawnFailed";
        } catch (const GitError& e) {
            ASSERT_NE(e.as<GitError::SpawnFailed>(), nullptr) << e.what();
            EXPECT_THAT(e.as<GitError::SpawnFailed>()->message, StartsWith("git: "));
        }
    }
}

TEST_F(GitRunnerTest, RedirectedRunTimesOutLikeRun) {
    fakeGit("exec sleep 300\n");
    try {
        // The last argument is the limit of one second. The error's label holds the arguments
        // alone and says nothing of the output file.
        GitRunner().runRedirected({"index-pack", "--stdin"}, work.string(), fakePath(), std::nullopt,
                                  tmp / "out.pack", 1);
        FAIL() << "expected timedOut";
    } catch (const GitError& e) {
        EXPECT_EQ(e, GitError::timedOut("git index-pack --stdin", 1));
    }
}

// ---------------------------------------------------------------------------------------------
// Many runs at once

TEST_F(GitRunnerTest, ConcurrentRunsEachGetTheirOwnOutput) {
    std::vector<std::thread> threads;
    // Sized before the first thread starts, so no string moves while the threads write, each to
    // its own element and without a lock.
    std::vector<std::string> outputs(12);
    for (std::size_t i = 0; i < outputs.size(); ++i)
        threads.emplace_back([&, i] {
            // The first argument after the script of sh -c becomes $0, so run 7 prints "run-7".
            // `i` is captured by value because the loop goes on changing it.
            outputs[i] =
                GitRunner("/bin/sh").run({"-c", "echo run-$0", std::to_string(i)}, work.string()).stdout;
        });
    for (auto& t : threads)
        t.join();
    // Read only after all threads are joined. Output that crossed from one run to another would
    // show as a wrong number.
    for (std::size_t i = 0; i < outputs.size(); ++i)
        EXPECT_EQ(outputs[i], "run-" + std::to_string(i) + "\n");
}

// ---------------------------------------------------------------------------------------------
// Watching

TEST_F(GitRunnerTest, WatchedRunsAreSeenInTheOrderTheyStartedWithWhatARerunNeeds) {
    struct Seen {
        std::uint64_t sequence;
        GitRunRecord run;
    };
    std::vector<Seen> seen;
    // The observer refers to the local `seen`, so it must be cleared before this test ends. It
    // appends without a lock, which suffices here because the runs follow one another.
    setGitRunObserver([&](std::uint64_t sequence, const GitRunRecord& run) {
        seen.push_back({sequence, run});
    });
    writeFile(tmp / "in.txt", "input\n");
    const GitRunner sh("/bin/sh");
    sh.run({"-c", "exit 3"}, work.string(), {{"GIT_LITERAL_PATHSPECS", "1"}});
    sh.runRedirected({"-c", "cat"}, work.string(), {}, tmp / "in.txt", tmp / "out.txt");
    // The limit may be a fraction of a second. A run that ends in an exception must be recorded as
    // well.
    EXPECT_THROW(GitRunner("/bin/sleep").run({"300"}, work.string(), {}, 0.2), GitError);
    // An empty observer ends the watching; the run after it must not be seen, so the count below
    // stays at three.
    setGitRunObserver({});
    sh.run({"-c", "exit 0"}, work.string());

    ASSERT_EQ(seen.size(), 3u);
    // Only the steps between the numbers are checked, not the first number itself.
    EXPECT_EQ(seen[1].sequence, seen[0].sequence + 1);
    EXPECT_EQ(seen[2].sequence, seen[1].sequence + 1);
    const GitRunRecord& failed = seen[0].run;
    EXPECT_EQ(failed.executable, "/bin/sh");
    EXPECT_EQ(failed.arguments, (std::vector<std::string>{"-c", "exit 3"}));
    EXPECT_EQ(failed.folder, work.string());
    // The record holds what was added to the inherited environment: the caller's variable and the
    // runner's two fixed settings. Inherited variables such as HOME are not in it.
    EXPECT_EQ(failed.environment, (std::map<std::string, std::string>{{"GIT_LITERAL_PATHSPECS", "1"},
                                                                      {"GIT_OPTIONAL_LOCKS", "0"},
                                                                      {"GIT_TERMINAL_PROMPT", "0"}}));
    EXPECT_EQ(failed.status, 3);
    EXPECT_FALSE(failed.stdinFile || failed.stdoutFile);
    EXPECT_EQ(seen[1].run.stdinFile, tmp / "in.txt");
    EXPECT_EQ(seen[1].run.stdoutFile, tmp / "out.txt");
    EXPECT_EQ(seen[1].run.status, 0);
    EXPECT_EQ(seen[2].run.status, -1); // timed out: no status of its own
}

// Counts the entries of /proc/self/fd. Reading that folder takes a descriptor too, which is in
// both counts and so cancels out when they are compared.
std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(GitRunnerTest, RunsLeaveNoDescriptorsBehindOnAnyPath) {
    fakeGit("exec sleep 300\n");
    // Taken as the starting point; the runs below end normally, fail to start, are redirected or
    // are cancelled, and the count must come back to this number.
    const std::size_t before = openDescriptors();
    for (int i = 0; i < 10; ++i)
        GitRunner().run({"--version"}, work.string());
    // The child cannot start in a missing folder, so whatever was opened for it has to be closed
    // on the way out through the exception.
    EXPECT_THROW(GitRunner().run({"status"}, (tmp / "missing").string()), GitError);
    EXPECT_THROW(GitRunner().runRedirected({"x"}, work.string(), {}, std::nullopt, tmp / "missing" / "out"),
                 GitError);
    GitRunner().runRedirected({"--version"}, work.string(), {}, std::nullopt, tmp / "out");
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(GitRunner().run({"fetch"}, work.string(), fakePath(), 0, source.get_token()),
                 GitRunCancelled);
    // Compared for equality, so a single descriptor left by one of the runs is enough to fail.
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
} // namespace morvane
