// A process launched with `endTreeWithProcess` takes what it started with it, in both of the
// reaper's modes: a cgroup of the run's own, and the subreaper's sweep alone.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "MorvaneCore/Process/ChildProcess.h"
#include "MorvaneCore/Process/ProcessError.h"
#include "MorvaneCore/Process/ProcessTreeCgroup.h"
#include "MorvaneCore/Process/RunRecords.h"
#include "MorvaneCore/Settings/InMemorySettingsStore.h"
#include "ProcessTestSupport.h"

namespace morvane {
namespace process_detail {
std::string builtRunReaperPath();
}
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testing::collect;
using testing::isRunning;
using testing::runBounded;
using testing::TempDir;
using testing::waitUntilGone;

enum class TreeMode { cgroup, subreaper };

// A cgroup2 mount of this machine, or empty.
std::string cgroup2Mount() {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        const auto separator = line.find(" - ");
        if (separator == std::string::npos || !line.substr(separator + 3).starts_with("cgroup2 ")) continue;
        std::istringstream fields(line.substr(0, separator));
        std::string id, parent, device, root, mountPoint;
        fields >> id >> parent >> device >> root >> mountPoint;
        return mountPoint;
    }
    return {};
}

std::vector<std::string> subfolders(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    return names;
}

// The CLI's stand-in, a script in `dir` ($D): it counts every SIGTERM it gets (a line each in
// "terms"), starts a sleeper in a session of its own, records both pids and the cgroup it runs
// in, says "ready" and, once the test has written "go", does `then`.
std::string treeStandIn(const TempDir& dir, const std::string& then) {
    const auto script =
        dir.write("cli.sh", "D='" + dir.path.string() + "'\n" +
                                "trap 'echo term >> \"$D/terms\"' TERM\n"
                                "echo $$ > \"$D/cli\"; cat /proc/self/cgroup > \"$D/cgroup\"\n"
                                "setsid sh -c 'echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; "
                                "exec sleep 300' sh \"$D/grandchild\" &\n"
                                "while [ ! -s \"$D/grandchild\" ]; do sleep 0.01; done\n"
                                "echo ready\n"
                                "while [ ! -e \"$D/go\" ]; do sleep 0.01; done\n" +
                                then + "\n");
    return script.string();
}

pid_t pidIn(const TempDir& dir, const std::string& name) {
    return static_cast<pid_t>(std::atoi(dir.read(name).c_str()));
}

class ProcessTreeEnd : public ::testing::Test {
protected:
    // Sets the mode up; false (with the test skipped) where the machine has no cgroup for it.
    bool enter(TreeMode mode) {
        if (mode == TreeMode::subreaper) {
            overrideProcessTreeCgroupParent(std::nullopt);
            return true;
        }
        const std::string mount = cgroup2Mount();
        if (mount.empty()) return false;
        const fs::path folder = fs::path(mount) / ("morvane-test-" + std::to_string(::getpid()));
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (::access((folder / "cgroup.procs").c_str(), W_OK) != 0) {
            ::rmdir(folder.c_str());
            return false;
        }
        cgroupParent = folder;
        overrideProcessTreeCgroupParent(folder.string());
        return true;
    }

    void TearDown() override {
        resetProcessTreeCgroupParent();
        recordRunsIn(std::nullopt);
        for (const pid_t pid : leftovers)
            if (isRunning(pid)) ::kill(pid, SIGKILL);
        if (!cgroupParent.empty()) {
            for (const auto& name : subfolders(cgroupParent)) {
                std::ofstream(cgroupParent / name / "cgroup.kill") << "1";
                for (int i = 0; i < 200 && ::rmdir((cgroupParent / name).c_str()) != 0; ++i)
                    ::usleep(5'000);
            }
            ::rmdir(cgroupParent.c_str());
        }
    }

    std::shared_ptr<ChildProcess> launch(const std::string& scriptPath) {
        return ChildProcess::launch(
            {.executable = "/bin/sh", .args = {scriptPath}, .cwd = "/", .endTreeWithProcess = true},
            io.get_executor(), settings);
    }

    // Waits for the stand-in's "ready", so that its sleeper exists.
    void awaitReady(const std::shared_ptr<ChildProcess>& child) {
        const auto line = runBounded(io, child->stdoutLines().next());
        ASSERT_EQ(line, std::optional<std::string>("ready"));
    }

    asio::io_context io;
    InMemorySettingsStore settings;
    fs::path cgroupParent;
    std::vector<pid_t> leftovers;
};

struct TreeEndCase {
    const char* name;
    friend void PrintTo(const TreeEndCase& c, std::ostream* os) { *os << c.name; }
    // What the stand-in does once ready.
    const char* then;
    enum class Act { none, killCLIFromOutside, signalGroupKill, sendTerm, signalGroupTerm } act;
    ProcessTermination ended;
    // How many SIGTERMs the stand-in counts (every delivery is one line).
    int terms = 0;
};

// Exits 7 a moment after the first SIGTERM: a second delivery of the one request would be
// counted in that moment.
constexpr const char* countTerms = "while [ ! -s \"$D/terms\" ]; do sleep 0.01; done\n"
                                   "sleep 0.2\n"
                                   "exit 7";

class ProcessTreeEndCase : public ProcessTreeEnd,
                           public ::testing::WithParamInterface<std::tuple<TreeMode, TreeEndCase>> {};

TEST_P(ProcessTreeEndCase, EndsTheWholeTreeAndEndsAsTheCLIDid) {
    const auto [mode, c] = GetParam();
    if (!enter(mode)) GTEST_SKIP() << "no writable cgroup2 on this machine";
    TempDir dir;
    const auto child = launch(treeStandIn(dir, c.then));
    awaitReady(child);
    const pid_t cli = pidIn(dir, "cli");
    const pid_t grandchild = pidIn(dir, "grandchild");
    leftovers = {cli, grandchild};
    ASSERT_TRUE(isRunning(grandchild));
    // The cgroup mode puts the CLI into the run's cgroup; the subreaper mode leaves it.
    const bool inRunCgroup = dir.read("cgroup").find("/morvane-test-") != std::string::npos;
    EXPECT_EQ(inRunCgroup, mode == TreeMode::cgroup);

    dir.write("go", "");
    switch (c.act) {
    case TreeEndCase::Act::none:
        break;
    case TreeEndCase::Act::killCLIFromOutside:
        ::kill(cli, SIGKILL);
        break;
    case TreeEndCase::Act::signalGroupKill:
        child->signalGroup(SIGKILL);
        break;
    case TreeEndCase::Act::sendTerm:
        child->sendSignal(SIGTERM);
        break;
    case TreeEndCase::Act::signalGroupTerm:
        child->signalGroup(SIGTERM);
        break;
    }
    EXPECT_EQ(runBounded(io, child->termination()), c.ended);
    EXPECT_TRUE(waitUntilGone(grandchild, 2s)) << "the setsid'd sleeper outlived the run";
    EXPECT_FALSE(isRunning(cli));
    if (c.terms > 0) {
        const std::string terms = dir.read("terms");
        EXPECT_EQ(std::count(terms.begin(), terms.end(), '\n'), c.terms) << terms;
    }
    EXPECT_EQ(runBounded(io, collect(child->stdoutLines())), std::vector<std::string>{});
    if (mode == TreeMode::cgroup) {
        EXPECT_EQ(subfolders(cgroupParent), std::vector<std::string>{});
    }
    // Signals after the end reach nothing and harm nothing.
    child->sendSignal(SIGTERM);
    child->signalGroup(SIGKILL);
}

const TreeEndCase treeEndCases[] = {
    {"CLIKilledFromOutside", "exec sleep 300", TreeEndCase::Act::killCLIFromOutside,
     ProcessTermination::killed(9)},
    {"CLIExits", "exit 3", TreeEndCase::Act::none, ProcessTermination::exited(3)},
    {"CLIEndsBySignalOfItsOwn", "kill -USR1 $$", TreeEndCase::Act::none, ProcessTermination::killed(SIGUSR1)},
    {"EngineStopsTheGroup", "exec sleep 300", TreeEndCase::Act::signalGroupKill,
     ProcessTermination::killed(9)},
    {"EngineSignalsTheCLIOnce", countTerms, TreeEndCase::Act::sendTerm, ProcessTermination::exited(7), 1},
    {"EngineSignalsTheGroupOnce", countTerms, TreeEndCase::Act::signalGroupTerm,
     ProcessTermination::exited(7), 1},
};

INSTANTIATE_TEST_SUITE_P(Process, ProcessTreeEndCase,
                         ::testing::Combine(::testing::Values(TreeMode::cgroup, TreeMode::subreaper),
                                            ::testing::ValuesIn(treeEndCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == TreeMode::cgroup ? "Cgroup"
                                                                                            : "Subreaper") +
                                    std::get<1>(info.param).name;
                         });

// Only the cgroup outlives the reaper: the engine kills what is in it once the reaper is gone.
TEST_F(ProcessTreeEnd, AKilledReaperLeavesNothingInItsCgroup) {
    if (!enter(TreeMode::cgroup)) GTEST_SKIP() << "no writable cgroup2 on this machine";
    TempDir dir;
    const auto child = launch(treeStandIn(dir, "exec sleep 300"));
    awaitReady(child);
    const pid_t cli = pidIn(dir, "cli");
    const pid_t grandchild = pidIn(dir, "grandchild");
    leftovers = {cli, grandchild};
    ::kill(child->processID(), SIGKILL);
    EXPECT_EQ(runBounded(io, child->termination()), ProcessTermination::killed(9));
    EXPECT_FALSE(isRunning(cli));
    EXPECT_FALSE(isRunning(grandchild));
    EXPECT_EQ(subfolders(cgroupParent), std::vector<std::string>{});
}

// After an engine crash the reaper is the last one who knows the run's cgroup, so it removes
// the emptied folder itself on its way out.
TEST_F(ProcessTreeEnd, TheReaperRemovesItsRunsCgroupOnItsWayOut) {
    if (!enter(TreeMode::cgroup)) GTEST_SKIP() << "no writable cgroup2 on this machine";
    const std::string reaper = process_detail::builtRunReaperPath();
    ASSERT_FALSE(reaper.empty());
    const fs::path run = cgroupParent / "morvane-run-orphan";
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(reaper.c_str(), reaper.c_str(), "--cgroup", run.c_str(), "--exec", "/bin/sh", "--", "sh",
                "-c", "sleep 30 & exit 4", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 4) << "the reaper ends as its run did";
    EXPECT_FALSE(fs::exists(run)) << "the emptied cgroup was left behind";
}

class ProcessTreeEndMode : public ProcessTreeEnd, public ::testing::WithParamInterface<TreeMode> {
protected:
    // A run as an engine starts it: a shell that starts the reaper (watching the shell, or not)
    // over the tree stand-in and waits, in a cgroup of `cgroupName` in the cgroup mode. Returns
    // once the setsid'd grandchild runs.
    struct EngineRun {
        pid_t engine = 0;
        pid_t reaper = 0;
        pid_t cli = 0;
        pid_t grandchild = 0;
        std::string cgroup;
    };
    EngineRun startEngine(const TempDir& dir, const std::string& cgroupName, bool watchesEngine) {
        EngineRun run;
        const std::string reaper = process_detail::builtRunReaperPath();
        EXPECT_FALSE(reaper.empty());
        if (reaper.empty()) return run;
        const std::string script = treeStandIn(dir, "exec sleep 300");
        if (GetParam() == TreeMode::cgroup) {
            run.cgroup = (cgroupParent / cgroupName).string();
            if (::mkdir(run.cgroup.c_str(), 0755) != 0) {
                ADD_FAILURE() << "cannot make " << run.cgroup;
                return run;
            }
        }
        const std::string engineScript = std::string("\"$0\" ${CG:+--cgroup \"$CG\"} ") +
                                         (watchesEngine ? "--parent $$ " : "") +
                                         "--exec /bin/sh -- sh \"$1\" >/dev/null & echo $! > \"$2.tmp\"; "
                                         "mv \"$2.tmp\" \"$2\"; wait";
        const std::string reaperFile = (dir.path / "reaper").string();
        run.engine = ::fork();
        if (run.engine == 0) {
            if (!run.cgroup.empty()) ::setenv("CG", run.cgroup.c_str(), 1);
            ::execl("/bin/sh", "sh", "-c", engineScript.c_str(), reaper.c_str(), script.c_str(),
                    reaperFile.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        EXPECT_GT(run.engine, 0);
        if (run.engine <= 0) return run;
        const bool started = runBounded(io, testing::eventually([&] {
                                            return fs::exists(dir.path / "reaper") &&
                                                   fs::exists(dir.path / "grandchild") &&
                                                   fs::file_size(dir.path / "grandchild") > 0;
                                        }));
        EXPECT_TRUE(started) << "the run never started";
        if (!started) return run;
        run.reaper = pidIn(dir, "reaper");
        run.cli = pidIn(dir, "cli");
        run.grandchild = pidIn(dir, "grandchild");
        leftovers = {run.cli, run.grandchild, run.reaper};
        return run;
    }
};

// An engine that dies outright (SIGKILL, with no chance to stop anything) takes its runs with
// it: the reaper it started sees it gone and ends the CLI's whole tree, the setsid'd sleeper
// included. The engine here is a shell that starts the reaper and waits.
TEST_P(ProcessTreeEndMode, AKilledEngineTakesTheRunsWholeTreeWithIt) {
    if (!enter(GetParam())) GTEST_SKIP() << "no writable cgroup2 on this machine";
    TempDir dir;
    const EngineRun run = startEngine(dir, "morvane-run-engine-test", true);
    if (HasFailure()) return;
    const pid_t engine = run.engine, reaperPid = run.reaper, cli = run.cli, grandchild = run.grandchild;
    const std::string& cgroup = run.cgroup;
    ASSERT_TRUE(isRunning(grandchild));

    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_EQ(::waitpid(engine, nullptr, 0), engine);
    EXPECT_TRUE(waitUntilGone(cli, 5s)) << "the CLI outlived its engine";
    EXPECT_TRUE(waitUntilGone(grandchild, 5s)) << "the setsid'd sleeper outlived the engine";
    EXPECT_TRUE(waitUntilGone(reaperPid, 5s)) << "the reaper outlived its engine";
    if (!cgroup.empty()) {
        EXPECT_TRUE(runBounded(io, testing::eventually([&] { return !fs::exists(cgroup); }, 5s)))
            << "the emptied cgroup was left behind";
    }
}

// What an earlier engine's run left running (here a reaper that never watched its engine, as
// one killed with it cannot) the next start ends from the note of it: the reaper and the CLI's
// whole tree, and the run's cgroup.
TEST_P(ProcessTreeEndMode, TheStartUpEndsTheRunsAnEarlierEngineLeftRunning) {
    if (!enter(GetParam())) GTEST_SKIP() << "no writable cgroup2 on this machine";
    TempDir dir;
    const fs::path notes = dir.path / "runs";
    fs::create_directories(notes);
    const EngineRun run = startEngine(dir, "morvane-run-earlier-engine", false);
    if (HasFailure()) return;
    const pid_t engine = run.engine, reaperPid = run.reaper, cli = run.cli, grandchild = run.grandchild;
    const std::string& cgroup = run.cgroup;
    const auto engineIdentity = processIdentity(engine);
    const auto reaperIdentity = processIdentity(reaperPid);
    ASSERT_TRUE(engineIdentity && reaperIdentity);
    const fs::path note =
        notes / (std::to_string(engine) + "-" + std::to_string(engineIdentity->startTime) + "-" +
                 std::to_string(reaperPid) + "-" + std::to_string(reaperIdentity->startTime));
    std::ofstream(note) << cgroup << "\n";

    // While its engine runs, the run is that engine's own.
    EXPECT_EQ(endRunsOfEarlierLives(notes), 0u);
    EXPECT_TRUE(fs::exists(note));
    EXPECT_TRUE(isRunning(grandchild));

    ASSERT_EQ(::kill(engine, SIGKILL), 0);
    ASSERT_EQ(::waitpid(engine, nullptr, 0), engine);
    EXPECT_TRUE(isRunning(cli)) << "the reaper was to outlive its engine here";
    EXPECT_EQ(endRunsOfEarlierLives(notes), 1u);
    EXPECT_TRUE(waitUntilGone(reaperPid, 5s));
    EXPECT_TRUE(waitUntilGone(cli, 5s));
    EXPECT_TRUE(waitUntilGone(grandchild, 5s))
        << "the setsid'd sleeper outlived the start-up's end of its run";
    EXPECT_FALSE(fs::exists(note));
    if (!cgroup.empty()) {
        EXPECT_TRUE(runBounded(io, testing::eventually([&] { return !fs::exists(cgroup); }, 5s)));
    }
}

// A note is data: the start-up ends only a run reaper that is still the process the note names,
// never a process that took its pid since, nor anything that is no reaper; a note it cannot
// read it leaves alone.
TEST(RunRecords, TheStartUpEndsNothingButTheReaperANoteNames) {
    TempDir dir;
    const fs::path notes = dir.path / "runs";
    fs::create_directories(notes);
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(stranger, 0);
    std::optional<ProcessIdentity> identity;
    asio::io_context io;
    ASSERT_TRUE(runBounded(
        io, testing::eventually([&] {
            identity = processIdentity(stranger);
            return identity && isRunning(stranger) &&
                   fs::read_symlink("/proc/" + std::to_string(stranger) + "/exe").filename() == "sleep";
        })));
    // An engine that is gone: no pid goes that high.
    const std::string goneEngine = "999999999-1-";
    struct Case {
        const char* name;
        std::string note;
        bool kept;
    };
    const std::vector<Case> cases{
        {"a process that took the reaper's pid",
         goneEngine + std::to_string(stranger) + "-" + std::to_string(identity->startTime + 1), false},
        {"a process that is no reaper",
         goneEngine + std::to_string(stranger) + "-" + std::to_string(identity->startTime), false},
        {"a name that is no note", "notes-of-mine", true},
        {"a half-written note", goneEngine + "1-1.partial", false},
    };
    for (const auto& c : cases)
        std::ofstream(notes / c.note) << "/nonexistent/morvane-run-1\n";
    EXPECT_EQ(endRunsOfEarlierLives(notes), 0u);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(notes / c.note), c.kept) << c.name;
    EXPECT_TRUE(isRunning(stranger)) << "the start-up ended a stranger";
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

// A run under the reaper is noted while it runs, and its note goes with it.
TEST_F(ProcessTreeEnd, ARunIsNotedWhileItRunsAndItsNoteGoesWithIt) {
    ASSERT_TRUE(enter(TreeMode::subreaper));
    TempDir dir;
    const fs::path notes = dir.path / "runs";
    fs::create_directories(notes);
    recordRunsIn(notes);
    const auto child = launch(treeStandIn(dir, "exit 0"));
    awaitReady(child);
    leftovers = {pidIn(dir, "cli"), pidIn(dir, "grandchild")};
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(notes))
        names.push_back(entry.path().filename().string());
    const auto self = processIdentity(::getpid());
    const auto reaper = processIdentity(child->processID());
    ASSERT_TRUE(self && reaper);
    EXPECT_EQ(names, std::vector<std::string>{
                         std::to_string(self->pid) + "-" + std::to_string(self->startTime) + "-" +
                         std::to_string(reaper->pid) + "-" + std::to_string(reaper->startTime)});
    // A running engine's own runs are no earlier life's.
    EXPECT_EQ(endRunsOfEarlierLives(notes), 0u);
    dir.write("go", "");
    EXPECT_EQ(runBounded(io, child->termination()), ProcessTermination::exited(0));
    EXPECT_TRUE(fs::is_empty(notes));
}

// A reaper whose engine is gone before it starts (its parent is not the one it was told of)
// starts nothing: nobody would read the run or end it.
TEST(RunReaper, StartsNothingForAnEngineAlreadyGone) {
    const std::string reaper = process_detail::builtRunReaperPath();
    ASSERT_FALSE(reaper.empty());
    TempDir dir;
    const std::string marker = (dir.path / "ran").string();
    const std::string notOurParent = std::to_string(::getpid() == 1 ? 2 : 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(reaper.c_str(), reaper.c_str(), "--parent", notOurParent.c_str(), "--exec", "/bin/sh", "--",
                "sh", "-c", ("touch '" + marker + "'").c_str(), static_cast<char*>(nullptr));
        ::_exit(126);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_FALSE(fs::exists(marker)) << "the run started for an engine that had gone";
}

// The reaper between them changes nothing the CLI sees of its start.
TEST_P(ProcessTreeEndMode, TheCLIRunsWhereAndWithWhatItWouldWithoutTheReaper) {
    if (!enter(GetParam())) GTEST_SKIP() << "no writable cgroup2 on this machine";
    TempDir dir;
    auto spec = ProcessSpec{.executable = "/bin/sh",
                            .args = {"-c", "pwd; env | LC_ALL=C sort"},
                            .cwd = dir.path.string(),
                            .env = {{"MORVANE_TREE_TEST", "a b"}}};
    const auto run = [&](bool contained) {
        spec.endTreeWithProcess = contained;
        const auto child = ChildProcess::launch(spec, io.get_executor(), settings);
        auto lines = runBounded(io, collect(child->stdoutLines()));
        EXPECT_EQ(runBounded(io, child->termination()), ProcessTermination::exited(0));
        return lines;
    };
    const auto plain = run(false);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.front(), dir.path.string());
    EXPECT_EQ(run(true), plain);
}

struct TreeLaunchFailureCase {
    const char* name;
    friend void PrintTo(const TreeLaunchFailureCase& c, std::ostream* os) { *os << c.name; }
    std::string executable;
    std::string cwd;
    std::string message;
};

class ProcessTreeEndLaunchFailure : public ProcessTreeEnd,
                                    public ::testing::WithParamInterface<TreeLaunchFailureCase> {};

// A CLI that cannot be run fails the launch as it does without the reaper, and leaves no cgroup.
TEST_P(ProcessTreeEndLaunchFailure, FailsWithTheExecutableAndTheReason) {
    const bool withCgroup = enter(TreeMode::cgroup) || !enter(TreeMode::subreaper);
    TempDir dir;
    dir.write("not-executable", "#!/bin/sh\n");
    std::string executable = GetParam().executable;
    if (executable.starts_with("TMP/")) executable = (dir.path / executable.substr(4)).string();
    try {
        ChildProcess::launch({.executable = executable, .cwd = GetParam().cwd, .endTreeWithProcess = true},
                             io.get_executor(), settings);
        ADD_FAILURE() << "the launch did not fail";
    } catch (const ProcessError& e) {
        EXPECT_EQ(e.errorCase(), ProcessError::Case::spawnFailed);
        EXPECT_EQ(e.message(), executable + ": " + GetParam().message);
    }
    if (withCgroup) {
        EXPECT_EQ(subfolders(cgroupParent), std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Process, ProcessTreeEndLaunchFailure,
    ::testing::Values(TreeLaunchFailureCase{"MissingFile", "/nonexistent/morvane-no-such-tool", "/",
                                            "No such file or directory"},
                      TreeLaunchFailureCase{"NotExecutable", "TMP/not-executable", "/", "Permission denied"},
                      TreeLaunchFailureCase{"BadWorkingDirectory", "/bin/true", "/nonexistent/morvane-dir",
                                            "No such file or directory"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(Process, ProcessTreeEndMode,
                         ::testing::Values(TreeMode::cgroup, TreeMode::subreaper), [](const auto& info) {
                             return info.param == TreeMode::cgroup ? "Cgroup" : "Subreaper";
                         });

} // namespace
} // namespace morvane
