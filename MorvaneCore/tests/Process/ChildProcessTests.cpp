#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/LoginShellPATH.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "MorvaneCore/Process/ProcessHost.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ProcessTestSupport.h"

namespace morvane {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using testing::collect;
using testing::descendantNamed;
using testing::eventually;
using testing::generousBound;
using testing::isBlockedWritingAPipe;
using testing::isRunning;
using testing::runBounded;
using testing::TempDir;
using testing::waitUntilGone;

using OutputLines = std::vector<std::string>;
constexpr std::uint64_t ms = 1'000'000;

class ProcessChild : public ::testing::Test {
protected:
    std::shared_ptr<ChildProcess> launch(ProcessSpec spec) {
        if (spec.cwd.empty()) spec.cwd = "/";
        return ChildProcess::launch(spec, io.get_executor(), settings);
    }
    std::shared_ptr<ChildProcess> sh(const std::string& script, StdinMode stdin = StdinMode::closed) {
        return launch({.executable = "/bin/sh", .args = {"-c", script}, .stdinMode = stdin});
    }
    // Both streams in full, then the termination.
    struct Outcome {
        OutputLines out, err;
        ProcessTermination ended;
    };
    Outcome finish(const std::shared_ptr<ChildProcess>& child) {
        return runBounded(io, [child]() -> asio::awaitable<Outcome> {
            Outcome o;
            o.out = co_await collect(child->stdoutLines());
            o.err = co_await collect(child->stderrLines());
            o.ended = co_await child->termination();
            co_return o;
        }());
    }
    ProcessError launchFailure(ProcessSpec spec) {
        try {
            launch(std::move(spec));
        } catch (const ProcessError& e) {
            return e;
        }
        ADD_FAILURE() << "the launch did not fail";
        return ProcessError::notRunning();
    }

    asio::io_context io;
    InMemorySettingsStore settings;
};

TEST_F(ProcessChild, SplitsBothStreamsIntoLines) {
    const auto o = finish(sh("printf 'a\\nb\\r\\nc'; printf 'e1\\ne2\\n' >&2"));
    EXPECT_EQ(o.out, (OutputLines{"a", "b", "c"}));
    EXPECT_EQ(o.err, (OutputLines{"e1", "e2"}));
    EXPECT_EQ(o.ended, ProcessTermination::exited(0));
}

TEST_F(ProcessChild, OutputThatIsNotUTF8IsCarriedAsBytes) {
    const auto o = finish(sh("printf '\\377\\376\\200ok\\n'"));
    EXPECT_EQ(o.out, OutputLines{std::string("\xff\xfe\x80ok")});
}

struct EndCase {
    const char* name;
    friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
    const char* script;
    ProcessTermination ended;
};

class ProcessChildEnd : public ProcessChild, public ::testing::WithParamInterface<EndCase> {};

// The one convention: the status is the exit code or the signal's number, and only
// `wasKilledBySignal` tells the two apart (exit 9 and SIGKILL both read 9).
TEST_P(ProcessChildEnd, ReportsHowTheChildEnded) {
    const auto child = sh(GetParam().script);
    const auto ended = runBounded(io, child->termination());
    EXPECT_EQ(ended, GetParam().ended);
    EXPECT_EQ(runBounded(io, child->wait()), GetParam().ended.status);
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessChildEnd,
    ::testing::Values(EndCase{"Success", "exit 0", ProcessTermination::exited(0)},
                      EndCase{"ExitCode", "exit 3", ProcessTermination::exited(3)},
                      EndCase{"ExitNine", "exit 9", ProcessTermination::exited(9)},
                      EndCase{"KilledBySIGKILL", "kill -9 $$", ProcessTermination::killed(9)},
                      EndCase{"KilledBySIGTERM", "kill -15 $$", ProcessTermination::killed(15)}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProcessChild, TerminationCanBeAwaitedByManyAndAgain) {
    const auto child = sh("sleep 0.1; exit 4");
    auto waiters = [child]() -> asio::awaitable<std::vector<std::int32_t>> {
        auto ex = co_await asio::this_coro::executor;
        auto a = asio::co_spawn(ex, child->wait(), asio::use_awaitable);
        auto b = asio::co_spawn(ex, child->wait(), asio::use_awaitable);
        std::vector<std::int32_t> got;
        got.push_back(co_await std::move(a));
        got.push_back(co_await std::move(b));
        got.push_back(co_await child->wait());
        co_return got;
    };
    EXPECT_EQ(runBounded(io, waiters()), (std::vector<std::int32_t>{4, 4, 4}));
}

struct SpawnFailureCase {
    const char* name;
    friend void PrintTo(const SpawnFailureCase& c, std::ostream* os) { *os << c.name; }
    std::string executable;
    std::string cwd;
    std::string message;
};

class ProcessChildSpawnFailure : public ProcessChild,
                                 public ::testing::WithParamInterface<SpawnFailureCase> {};

TEST_P(ProcessChildSpawnFailure, FailsWithTheExecutableAndTheReason) {
    TempDir dir;
    dir.write("not-executable", "#!/bin/sh\n");
    std::string executable = GetParam().executable;
    if (executable.starts_with("TMP/")) executable = (dir.path / executable.substr(4)).string();
    const auto e = launchFailure({.executable = executable, .cwd = GetParam().cwd});
    EXPECT_EQ(e.errorCase(), ProcessError::Case::spawnFailed);
    EXPECT_EQ(e.message(), executable + ": " + GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessChildSpawnFailure,
    ::testing::Values(SpawnFailureCase{"MissingFile", "/nonexistent/morvane-no-such-tool", "/",
                                       "No such file or directory"},
                      SpawnFailureCase{"NotExecutable", "TMP/not-executable", "/", "Permission denied"},
                      SpawnFailureCase{"BadWorkingDirectory", "/bin/true", "/nonexistent/morvane-dir",
                                       "No such file or directory"},
                      // env would take these for an option or an assignment and run something else.
                      SpawnFailureCase{"BareNameLikeAnOption", "-i", "/", "Invalid argument"},
                      SpawnFailureCase{"BareNameLikeAnAssignment", "A=B", "/", "Invalid argument"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProcessChild, BareNameIsFoundOnThePreparedPATHNotTheEngines) {
    TempDir dir;
    dir.write("morvane-probe-tool", "#!/bin/sh\necho found \"$@\"\n", std::filesystem::perms::owner_all);
    const auto o = finish(
        launch({.executable = "morvane-probe-tool", .args = {"x y"}, .env = {{"PATH", dir.path.string()}}}));
    EXPECT_EQ(o.out, OutputLines{"found x y"});
}

TEST_F(ProcessChild, RelativeExecutableIsTakenFromTheEnginesDirectoryNotTheChilds) {
    TempDir dir;
    dir.write("morvane-relative-tool", "#!/bin/sh\necho ran in \"$(pwd)\"\n",
              std::filesystem::perms::owner_all);
    const auto relative =
        std::filesystem::relative(dir.path / "morvane-relative-tool", std::filesystem::current_path());
    ASSERT_TRUE(relative.is_relative());
    // Deep enough that the relative path, read from there, names nothing.
    const auto deep = dir.path / "a/b/c/d/e/f/g/h/i/j/k/l";
    std::filesystem::create_directories(deep);
    const auto o = finish(launch({.executable = relative.string(), .cwd = deep.string()}));
    EXPECT_EQ(o.out, OutputLines{"ran in " + std::filesystem::canonical(deep).string()});
}

TEST_F(ProcessChild, MissingBareNameIsAFailedRunNotASuccess) {
    const auto o = finish(launch({.executable = "morvane-no-such-command"}));
    EXPECT_EQ(o.ended, ProcessTermination::exited(127));
}

TEST_F(ProcessChild, RunsInTheWorkingDirectory) {
    TempDir dir;
    const auto o = finish(launch({.executable = "/bin/pwd", .cwd = dir.path.string()}));
    EXPECT_EQ(o.out, OutputLines{std::filesystem::canonical(dir.path).string()});
}

TEST_F(ProcessChild, EnvironmentOverridesRemovalsAndRebuiltPATH) {
    const Environment engine{
        {"KEEP", "engine"}, {"OVERRIDE", "engine"}, {"DROP", "engine"}, {"PATH", "/engine/bin"}};
    ProcessSpec spec{.executable = "/bin/true",
                     .env = {{"OVERRIDE", "spec"}, {"DROP", "spec"}, {"ADDED", "spec"}},
                     .removeFromEnvironment = {"DROP", "PATH"}};
    const Environment env = ChildProcess::preparedEnvironment(spec, engine, settings);
    EXPECT_EQ(env.at("KEEP"), "engine");
    EXPECT_EQ(env.at("OVERRIDE"), "spec");
    EXPECT_EQ(env.at("ADDED"), "spec");
    EXPECT_FALSE(env.contains("DROP")) << "removed even though the process spec sets it";
    ASSERT_TRUE(env.contains("PATH")) << "PATH always comes back";
    EXPECT_EQ(env.at("PATH"),
              LoginShellPATH::merged(LoginShellPATH::cached(), std::nullopt, homeDirectory()));
    EXPECT_EQ(env.at("PATH").find("/engine/bin"), std::string::npos);
}

TEST_F(ProcessChild, CredentialsAreWithheldUnlessPassedOrSetByTheSpec) {
    const std::vector<std::string> credentials = {
        "ANTHROPIC_API_KEY",     "XAI_API_KEY",
        "OPENCODE_API_KEY",      "GITHUB_TOKEN",
        "AWS_SESSION_TOKEN",     "MORVANE_REGISTRY_TOKEN",
        "MORVANE_REGISTRY_USER", "ANTHROPIC_PROXY_UPSTREAM",
    };
    Environment engine{{"HARMLESS", "h"}};
    for (const auto& name : credentials)
        engine[name] = "secret of " + name;
    ProcessSpec spec{.executable = "/bin/true", .env = {{"GH_TOKEN", "chosen"}}};

    const Environment withheld = ChildProcess::preparedEnvironment(spec, engine, settings);
    for (const auto& name : credentials)
        EXPECT_FALSE(withheld.contains(name)) << name;
    EXPECT_EQ(withheld.at("GH_TOKEN"), "chosen");
    EXPECT_EQ(withheld.at("HARMLESS"), "h");

    spec.inheritedCredentials = InheritedCredentials::passed;
    const Environment passed = ChildProcess::preparedEnvironment(spec, engine, settings);
    for (const auto& name : credentials)
        EXPECT_EQ(passed.at(name), "secret of " + name);
}

TEST_F(ProcessChild, ARealChildDoesNotSeeTheEnginesAPIKey) {
    ::setenv("ANTHROPIC_API_KEY", "sk-ant-engine-secret", 1);
    const auto o = finish(launch({.executable = "/usr/bin/printenv", .args = {"ANTHROPIC_API_KEY"}}));
    ::unsetenv("ANTHROPIC_API_KEY");
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.ended, ProcessTermination::exited(1));
}

TEST_F(ProcessChild, WritesLinesToStdinAndClosesItOnce) {
    const auto child = launch({.executable = "/bin/cat", .stdinMode = StdinMode::pipe});
    auto session = [child]() -> asio::awaitable<OutputLines> {
        co_await child->writeLine("hello");
        co_await child->writeLine(std::string("bin\xff\0ary", 7));
        child->closeStdin();
        child->closeStdin();
        co_return co_await collect(child->stdoutLines());
    };
    EXPECT_EQ(runBounded(io, session()), (OutputLines{"hello", std::string("bin\xff\0ary", 7)}));
    EXPECT_EQ(runBounded(io, child->termination()), ProcessTermination::exited(0));
}

struct NotRunningCase {
    const char* name;
    friend void PrintTo(const NotRunningCase& c, std::ostream* os) { *os << c.name; }
    StdinMode mode;
    bool closeFirst;
};

class ProcessChildNotRunning : public ProcessChild, public ::testing::WithParamInterface<NotRunningCase> {};

TEST_P(ProcessChildNotRunning, WriteLineFailsWithNotRunning) {
    const auto child = launch({.executable = "/bin/cat", .stdinMode = GetParam().mode});
    if (GetParam().closeFirst) child->closeStdin();
    auto attempt = [child]() -> asio::awaitable<std::optional<ProcessError>> {
        try {
            co_await child->writeLine("x");
        } catch (const ProcessError& e) {
            co_return e;
        }
        co_return std::nullopt;
    };
    const auto error = runBounded(io, attempt());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->errorCase(), ProcessError::Case::notRunning);
    child->closeStdin();
    runBounded(io, child->termination());
}

INSTANTIATE_TEST_SUITE_P(Process, ProcessChildNotRunning,
                         ::testing::Values(NotRunningCase{"LaunchedWithClosedStdin", StdinMode::closed,
                                                          false},
                                           NotRunningCase{"AfterCloseStdin", StdinMode::pipe, true}),
                         [](const auto& info) { return info.param.name; });

// Writing to a child that is gone raises SIGPIPE, which would end the engine; the writer gets
// the error instead.
TEST_F(ProcessChild, WriteToAChildThatIsGoneFailsWithTheWriteError) {
    const auto child = launch({.executable = "/bin/true", .stdinMode = StdinMode::pipe});
    runBounded(io, child->termination());
    auto attempt = [child]() -> asio::awaitable<int> {
        try {
            co_await child->writeLine("nobody reads this");
        } catch (const boost::system::system_error& e) {
            co_return e.code().value();
        }
        co_return 0;
    };
    EXPECT_EQ(runBounded(io, attempt()), EPIPE);
}

// Lines far longer than a pipe's atomic write from several writers at once: every line must
// arrive whole.
TEST_F(ProcessChild, ConcurrentWritersNeverInterleaveALine) {
    asio::thread_pool pool(4);
    const auto child = ChildProcess::launch(
        {.executable = "/bin/cat", .cwd = "/", .stdinMode = StdinMode::pipe}, pool.get_executor(), settings);
    constexpr int writers = 4, linesEach = 50;
    auto writer = [child](int w) -> asio::awaitable<void> {
        for (int i = 0; i < linesEach; ++i)
            co_await child->writeLine(std::string(20'000, static_cast<char>('a' + w)));
    };
    std::vector<std::future<void>> done;
    for (int w = 0; w < writers; ++w)
        done.push_back(asio::co_spawn(asio::make_strand(pool), writer(w), asio::use_future));
    auto reader = asio::co_spawn(asio::make_strand(pool), collect(child->stdoutLines()), asio::use_future);
    for (auto& d : done) {
        ASSERT_EQ(d.wait_for(generousBound), std::future_status::ready);
        d.get();
    }
    child->closeStdin();
    ASSERT_EQ(reader.wait_for(generousBound), std::future_status::ready);
    const OutputLines lines = reader.get();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * linesEach));
    for (const auto& line : lines) {
        ASSERT_EQ(line.size(), 20'000u);
        EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "a line was interleaved";
    }
    pool.join();
}

// What one read of the pipe may add past the cap: a chunk of empty lines at worst.
constexpr std::size_t oneReadPastTheCap = 65536 * (1 + OutputLimits::lineOverheadBytes);

// A consumer that comes late to far more output than the cap: until it reads, the child waits
// in its write with the stream at the cap; then every line arrives, in order.
TEST_F(ProcessChild, OutputPastTheCapWaitsForALateReaderAndLosesNothing) {
    constexpr int count = 500'000; // about 3.4 MB
    ProcessSpec spec{.executable = "/usr/bin/seq", .args = {"1", std::to_string(count)}};
    spec.outputLimits.maxUnreadBytes = 64 << 10;
    const auto child = launch(spec);
    LineStream& out = child->stdoutLines();
    const pid_t pid = child->processID();
    ASSERT_TRUE(runBounded(io, eventually([&] { return !out.hasRoom() && isBlockedWritingAPipe(pid); })))
        << "the child was never held up";
    EXPECT_FALSE(runBounded(io, child->waitForExit(0)));
    EXPECT_LE(out.unreadBytes(), spec.outputLimits.maxUnreadBytes + oneReadPastTheCap);

    const OutputLines lines = runBounded(io, collect(out));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        if (lines[i] != std::to_string(i + 1)) {
            ADD_FAILURE() << "line " << i << " is " << lines[i];
            break;
        }
    EXPECT_EQ(runBounded(io, child->termination()), ProcessTermination::exited(0));
}

// Empty lines have no text, but each costs memory: unread, they fill the cap like any others.
TEST_F(ProcessChild, AFloodOfEmptyLinesNobodyReadsIsHeldAtTheCap) {
    ProcessSpec spec{.executable = "/bin/sh", .args = {"-c", "yes '' | head -n 20000000"}};
    spec.outputLimits.maxUnreadBytes = 1 << 20;
    const auto child = launch(spec);
    LineStream& out = child->stdoutLines();
    pid_t writer = 0;
    ASSERT_TRUE(runBounded(io, eventually([&] {
                               if (writer == 0) writer = descendantNamed(child->processID(), "head");
                               return writer != 0 && !out.hasRoom() && isBlockedWritingAPipe(writer);
                           })))
        << "the flood was never held up";
    EXPECT_FALSE(runBounded(io, child->waitForExit(0)));
    EXPECT_LE(out.unreadBytes(), spec.outputLimits.maxUnreadBytes + oneReadPastTheCap);
    out.cancel();
    runBounded(io, child->termination());
}

// Read in batches, a large output comes whole: many lines to a batch, a line longer than one
// read of the pipe, and a last line with no newline.
TEST_F(ProcessChild, BatchesCarryEveryLineOfALargeOutput) {
    constexpr int count = 200'000;
    const auto child = sh("seq 1 " + std::to_string(count) +
                          "; head -c 300000 /dev/zero | tr '\\0' x; echo; printf 'no newline'");
    auto read = [&]() -> asio::awaitable<std::pair<OutputLines, std::size_t>> {
        OutputLines lines;
        std::size_t batches = 0;
        while (std::optional<LineBatch> batch = co_await child->stdoutLines().nextBatch()) {
            ++batches;
            for (std::size_t i = 0; i < batch->size(); ++i)
                lines.emplace_back(batch->line(i));
        }
        co_return std::pair{lines, batches};
    };
    const auto [lines, batches] = runBounded(io, read());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(count) + 2);
    for (int i = 0; i < count; ++i)
        if (lines[i] != std::to_string(i + 1)) {
            ADD_FAILURE() << "line " << i << " is " << lines[i];
            break;
        }
    EXPECT_EQ(lines[count], std::string(300'000, 'x'));
    EXPECT_EQ(lines[count + 1], "no newline");
    EXPECT_LT(batches, lines.size() / 100) << "lines were handed out one by one";
    EXPECT_EQ(runBounded(io, child->termination()), ProcessTermination::exited(0));
}

TEST_F(ProcessChild, OverlongLineIsCutWithAMarker) {
    ProcessSpec spec{.executable = "/bin/sh",
                     .args = {"-c", "head -c 100000 /dev/zero | tr '\\0' x; echo; echo ok"}};
    spec.outputLimits.maxLineBytes = 1000;
    const auto o = finish(launch(spec));
    EXPECT_EQ(o.out, (OutputLines{std::string(1000, 'x') + OutputLimits::truncatedLineMarker(99'000), "ok"}));
}

TEST_F(ProcessChild, CancellingAnOutputStreamClosesItsPipe) {
    const auto child = launch({.executable = "/usr/bin/yes"});
    EXPECT_EQ(runBounded(io, child->stdoutLines().next()), "y");
    child->stdoutLines().cancel();
    EXPECT_EQ(runBounded(io, child->termination()), ProcessTermination::killed(SIGPIPE));
}

TEST_F(ProcessChild, OutputStampsTheActivityClock) {
    const auto child = sh("read x; echo out", StdinMode::pipe);
    const std::uint64_t before = child->lastActivityNanos();
    auto talk = [child]() -> asio::awaitable<std::optional<std::string>> {
        co_await child->writeLine("go");
        co_return co_await child->stdoutLines().next();
    };
    EXPECT_EQ(runBounded(io, talk()), "out");
    EXPECT_GT(child->lastActivityNanos(), before);
}

TEST_F(ProcessChild, WaitForExitAgainstTheDeadline) {
    const auto sleeper = launch({.executable = "/bin/sleep", .args = {"30"}});
    EXPECT_FALSE(runBounded(io, sleeper->waitForExit(0)));
    EXPECT_FALSE(runBounded(io, sleeper->waitForExit(50 * ms)))
        << "the cancelled exit wait must not hold it up";
    runBounded(io, sleeper->terminate(5000 * ms));
    EXPECT_EQ(runBounded(io, sleeper->termination()), ProcessTermination::killed(SIGTERM));

    // An hour's deadline: returns as soon as the exit is seen, the timer cancelled.
    const auto quick = launch({.executable = "/bin/true"});
    EXPECT_TRUE(runBounded(io, quick->waitForExit(3'600'000 * ms)));
    EXPECT_TRUE(runBounded(io, quick->waitForExit(1000 * ms))) << "already exited";
}

TEST_F(ProcessChild, TerminateEscalatesToSIGKILLForAChildThatIgnoresSIGTERM) {
    const auto child = sh("trap '' TERM; echo ready; while :; do sleep 0.05; done");
    EXPECT_EQ(runBounded(io, child->stdoutLines().next()), "ready");
    runBounded(io, child->terminate(300 * ms));
    EXPECT_EQ(runBounded(io, child->termination()), ProcessTermination::killed(SIGKILL));
}

struct BackgroundKillCase {
    const char* name;
    friend void PrintTo(const BackgroundKillCase& c, std::ostream* os) { *os << c.name; }
    const char* script;
    bool interruptFirst;
    ProcessTermination ended;
};

class ProcessChildBackgroundKill : public ProcessChild,
                                   public ::testing::WithParamInterface<BackgroundKillCase> {};

TEST_P(ProcessChildBackgroundKill, EndsTheChildAfterReturningAtOnce) {
    const auto child = sh(GetParam().script);
    EXPECT_EQ(runBounded(io, child->stdoutLines().next()), "ready");
    if (GetParam().interruptFirst)
        child->interruptThenKill(200 * ms);
    else
        child->killGroupAfter(200 * ms);
    EXPECT_EQ(runBounded(io, child->termination()), GetParam().ended);
}

INSTANTIATE_TEST_SUITE_P(Process, ProcessChildBackgroundKill,
                         ::testing::Values(BackgroundKillCase{"InterruptTakes", "echo ready; exec sleep 30",
                                                              true, ProcessTermination::killed(SIGINT)},
                                           BackgroundKillCase{"InterruptIgnoredThenKill",
                                                              "trap '' INT; echo ready; exec sleep 30", true,
                                                              ProcessTermination::killed(SIGKILL)},
                                           BackgroundKillCase{"KillAfterGrace", "echo ready; exec sleep 30",
                                                              false, ProcessTermination::killed(SIGKILL)}),
                         [](const auto& info) { return info.param.name; });

// The child's pid, then its background children's, one per line.
std::vector<pid_t> readPIDs(asio::io_context& io, const std::shared_ptr<ChildProcess>& child, int count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i)
        pids.push_back(std::stoi(runBounded(io, child->stdoutLines().next()).value()));
    return pids;
}

TEST_F(ProcessChild, TerminateTreeLeavesNoDescendant) {
    const auto child = sh("sleep 300 & echo $!; (sleep 300 & echo $!; wait) & wait");
    const auto pids = readPIDs(io, child, 2);
    runBounded(io, child->terminateTree(2000 * ms));
    EXPECT_TRUE(runBounded(io, child->termination()).wasKilledBySignal());
    for (pid_t pid : pids)
        EXPECT_TRUE(waitUntilGone(pid)) << pid;
}

TEST_F(ProcessChild, TerminateTreeKillsSurvivorsOfAChildThatExitsOnSIGTERM) {
    const auto child = sh("trap 'exit 7' TERM; (trap '' TERM; exec sleep 300) & echo $!; wait");
    const auto pids = readPIDs(io, child, 1);
    runBounded(io, child->terminateTree(3000 * ms));
    EXPECT_EQ(runBounded(io, child->termination()), ProcessTermination::exited(7))
        << "no SIGKILL for the child";
    EXPECT_TRUE(waitUntilGone(pids[0])) << "the descendant that ignored SIGTERM got SIGKILL";
}

enum class Ending { terminate, interruptThenKill, terminateTree };

struct GroupCase {
    const char* name;
    friend void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }
    Ending ending;
    // Whether the child has exited before it is ended, leaving its background job behind.
    bool childExitedFirst;
};

class ProcessChildGroup : public ProcessChild, public ::testing::WithParamInterface<GroupCase> {};

// The child's background job is in its process group, not its tree once the child has exited,
// and a non-interactive shell starts it with SIGINT ignored: only the group's SIGKILL ends it.
TEST_P(ProcessChildGroup, EndingTheChildEndsWhatItLeftRunning) {
    const auto child =
        sh(GetParam().childExitedFirst ? "sleep 1000 & echo $!" : "sleep 1000 & echo $!; wait");
    const pid_t grandchild = readPIDs(io, child, 1)[0];
    if (GetParam().childExitedFirst) runBounded(io, child->termination());
    ASSERT_TRUE(isRunning(grandchild));
    switch (GetParam().ending) {
    case Ending::terminate:
        runBounded(io, child->terminate(2000 * ms));
        break;
    case Ending::interruptThenKill:
        child->interruptThenKill(200 * ms);
        break;
    case Ending::terminateTree:
        runBounded(io, child->terminateTree(2000 * ms));
        break;
    }
    runBounded(io, child->termination());
    EXPECT_TRUE(waitUntilGone(grandchild)) << "the background job lives on";
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessChildGroup,
    ::testing::Values(GroupCase{"Terminate", Ending::terminate, false},
                      GroupCase{"TerminateAfterTheExit", Ending::terminate, true},
                      GroupCase{"InterruptThenKill", Ending::interruptThenKill, false},
                      GroupCase{"InterruptThenKillAfterTheExit", Ending::interruptThenKill, true},
                      GroupCase{"TerminateTree", Ending::terminateTree, false},
                      GroupCase{"TerminateTreeAfterTheExit", Ending::terminateTree, true}),
    [](const auto& info) { return info.param.name; });

// A background job that keeps the child's stdout open does not keep its output streams open.
TEST_F(ProcessChild, OutputEndsSoonAfterTheExitThoughALeftoverProcessHoldsThePipe) {
    const auto child = sh("sleep 1000 & echo $!; echo last words; echo on stderr >&2");
    const auto o = [&] {
        // Far below the leftover's life, far above the short drain after the exit.
        return runBounded(io, collect(child->stdoutLines()), std::chrono::seconds(10));
    }();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o[1], "last words");
    EXPECT_EQ(runBounded(io, collect(child->stderrLines()), std::chrono::seconds(10)),
              OutputLines{"on stderr"});
    const pid_t leftover = std::stoi(o[0]);
    EXPECT_TRUE(isRunning(leftover)) << "the streams ended on their own, not by its death";
    runBounded(io, child->terminate(2000 * ms));
    EXPECT_TRUE(waitUntilGone(leftover));
}

// A handle without a host process: terminateTree is terminate, and the exit wait that loses to
// each deadline is cancelled rather than left behind.
class UnaddressableHandle final : public ProcessHandle {
public:
    explicit UnaddressableHandle(asio::any_io_executor ex) : ex_(ex) {}
    LineStream& stdoutLines() override { return out_; }
    LineStream& stderrLines() override { return out_; }
    std::int32_t processID() const override { return 0; }
    asio::awaitable<void> writeLine(std::string) override { co_return; }
    void closeStdin() override {}
    void sendSignal(std::int32_t signal) override { signals.push_back(signal); }
    asio::awaitable<ProcessTermination> termination() override {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
        auto [ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) ++cancelledWaits;
        co_return ProcessTermination::unknown();
    }
    void forceCloseStreams() override { ++forcedCloses; }
    asio::any_io_executor executor() const override { return ex_; }

    std::vector<std::int32_t> signals;
    int cancelledWaits = 0;
    int forcedCloses = 0;

private:
    asio::any_io_executor ex_;
    LineStream out_;
};

TEST_F(ProcessChild, TerminateTreeWithoutAHostProcessIsTerminate) {
    const auto handle = std::make_shared<UnaddressableHandle>(io.get_executor());
    runBounded(io, handle->terminateTree(20 * ms));
    EXPECT_EQ(handle->signals, (std::vector<std::int32_t>{SIGTERM, SIGKILL}));
    EXPECT_EQ(handle->forcedCloses, 1);
    EXPECT_EQ(handle->cancelledWaits, 2);
}

TEST_F(ProcessChild, HostLaunchesAndReportsSpawnFailures) {
    ProcessHost host(io.get_executor(), settings);
    const ProcessSpec echo{.executable = "/bin/echo", .args = {"via host"}, .cwd = "/"};
    const ProcessSpec missing{.executable = "/nonexistent/tool", .cwd = "/"};
    auto run = [&]() -> asio::awaitable<std::string> {
        auto handle = co_await host.launch(echo);
        EXPECT_TRUE(handle->supportsHostCPUSampling());
        EXPECT_GT(handle->processID(), 0);
        auto line = co_await handle->stdoutLines().next();
        co_return line.value_or("");
    };
    EXPECT_EQ(runBounded(io, run()), "via host");
    auto fail = [&]() -> asio::awaitable<std::string> {
        try {
            co_await host.launch(missing);
        } catch (const ProcessError& e) {
            co_return e.message();
        }
        co_return "launched";
    };
    EXPECT_EQ(runBounded(io, fail()), "/nonexistent/tool: No such file or directory");
}

} // namespace
} // namespace morvane
