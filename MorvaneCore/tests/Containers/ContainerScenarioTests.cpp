// The container service start to finish on the real stack: runc containers of the default image,
// the approval server reached from inside through the relay and the image's bridge, memory
// limits enforced by the kernel, the manager's lifecycle on real timers, and an engine that went
// down without stopping its containers.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Containers/ContainerStack.h"
#include "MorvaneCore/Approval/MCPReportRecords.h"
#include "MorvaneCore/Backends/BackendDiagnostics.h"
#include "MorvaneCore/Commands/CommandInterceptor.h"
#include "MorvaneCore/Commands/TolmEnvironment.h"
#include "MorvaneCore/Git/GitDirResolver.h"
#include "MorvaneCore/Session/SandboxContainerSpec.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::ContainerStack;
using testing::fileOf;
using testing::ProcessOutcome;
using testing::shellOnHost;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

constexpr std::uint32_t worktreeOwner = 1000;
constexpr std::uint32_t worktreeGroup = 1001;
constexpr std::uint64_t mib = 1ULL << 20;

// A chat's session, distinct per test process so that concurrent programs never share a name.
SessionID sessionNumbered(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%06X%02X-0000-4000-8000-000000000000", unsigned(::getpid()) & 0xFFFFFFu,
                  unsigned(n) & 0xFFu);
    return SessionID{text};
}

uid_t ownerOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return uid_t(-1);
    return info.st_uid;
}

// Polls `condition` every 50 ms until it holds or `patience` passed; the time it took.
template <class F> std::optional<Clock::duration> within(Clock::duration patience, F condition) {
    const auto begin = Clock::now();
    while (Clock::now() - begin < patience) {
        if (condition()) return Clock::now() - begin;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// A chat container: the worktree at /work, its repository's common folder protected, the agent's
// user mapped onto the worktree's owner, the interceptors and the control socket in place.

class ChatContainerScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(stack.layout.empty());
        testing::letContainersPass(project.path);
        const fs::path repo = project.path / "repo";
        shellOnHost("cd " + project.path.string() +
                    " && git init -q -b main repo && git -C repo -c user.name=h -c user.email=h@h commit -q "
                    "--allow-empty -m init && git -C repo worktree add -q ../wt -b chat && chown -R " +
                    std::to_string(worktreeOwner) + ":" + std::to_string(worktreeGroup) + " repo wt");
        worktree = project.path / "wt";
        mounts.push_back({worktree.string(), "/work", false});
        for (const auto& mount : GitDirResolver::protectedCommonDirMounts(worktree.string()))
            mounts.push_back(mount);
        stack.makeEngine();
        stack.startServer();
        stack.await(stack.server->registerGitReport(token, [this](MCPReportRecords::GitReportCall call) {
            std::lock_guard lock(mutex);
            reports.push_back(std::move(call));
            arrived.notify_all();
        }));
        name = LinuxContainerManager::containerName(sessionNumbered(1));
        stack.await(stack.engine->ensureRunning(
            ContainerStack::spec(name, mounts, "/work", 900, stack.controlSocket(), true, 501)));
        // The bridge comes up in the background of the container's start; node takes a moment.
        ASSERT_TRUE(within(std::chrono::seconds(15), [&] {
            const auto probe = stack.await(stack.engine->probeControlPlane(name));
            const auto* refused = std::get_if<ControlPlaneBridgeUnreachable>(&probe);
            return !refused || refused->detail.find("ECONNREFUSED") == std::string::npos;
        })) << "the container's bridge never listened";
    }

    std::optional<MCPReportRecords::GitReportCall> reportOf(const std::string& subcommand) {
        std::unique_lock lock(mutex);
        const auto found = [&] {
            for (const auto& r : reports)
                if (r.subcommand == subcommand) return true;
            return false;
        };
        if (!arrived.wait_for(lock, std::chrono::seconds(20), found)) return std::nullopt;
        for (const auto& r : reports)
            if (r.subcommand == subcommand) return r;
        return std::nullopt;
    }

    // Declared first so that it goes last, after the container that mounts it.
    testing::TempDir project{"morvane-prj"};
    ContainerStack stack;
    fs::path worktree;
    std::vector<ContainerSpec::Mount> mounts;
    std::string name;
    const std::string token = "scenario-token";
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<MCPReportRecords::GitReportCall> reports;
};

TEST_F(ChatContainerScenario, GitCommitReachesTheHostServerAndItsFilesBelongToTheWorktreeOwner) {
    const SessionID session = sessionNumbered(1);
    auto env = CommandInterceptor::hookEnv("127.0.0.1", ContainerSpec::controlBridgePort, token, session,
                                           false, "", TolmEnvironment::agent(), stack.settings);
    env["HOME"] = "/tmp";
    env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Agent";
    env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "agent@example.invalid";
    const ProcessOutcome o = stack.run(
        name, {"/bin/sh", "-c", "echo hello > note.txt && git add note.txt && git commit -q -m inside"}, 501,
        env, "/work");
    ASSERT_EQ(o.ended, ProcessTermination::exited(0)) << ::testing::PrintToString(o.err);

    const auto report = reportOf("commit");
    ASSERT_TRUE(report) << "no git report reached the server";
    EXPECT_EQ(report->exitCode, 0);
    EXPECT_EQ(report->sessionID, session.rawValue());
    EXPECT_EQ(report->cwd, "/work");

    // The host's git sees the commit; what the container wrote, here and in the shared objects,
    // belongs to the worktree's owner.
    EXPECT_EQ(ownerOf(worktree / "note.txt"), worktreeOwner);
    EXPECT_EQ(fileOf(worktree / "note.txt"), "hello\n");
    std::string head = fileOf(project.path / "repo/.git/refs/heads/chat");
    ASSERT_GE(head.size(), 40u);
    const fs::path object = project.path / "repo/.git/objects" / head.substr(0, 2) / head.substr(2, 38);
    EXPECT_EQ(ownerOf(object), worktreeOwner);
    shellOnHost("test \"$(git -c safe.directory=* -C " + worktree.string() +
                " log -1 --format=%s)\" = inside");
}

TEST_F(ChatContainerScenario, TheControlPlaneAnswersUntilTheServerStops) {
    EXPECT_TRUE(
        std::holds_alternative<ControlPlaneResponsive>(stack.await(stack.engine->probeControlPlane(name))));
    stack.await(stack.server->stop());
    const auto probe = stack.await(stack.engine->probeControlPlane(name));
    EXPECT_TRUE(std::holds_alternative<ControlPlaneBridgeUnreachable>(probe)) << probe.index();
    // The relay connects afresh for each connection: a server started again is reached again.
    stack.await(stack.server->startUnixSocket(stack.controlSocket()));
    EXPECT_TRUE(
        std::holds_alternative<ControlPlaneResponsive>(stack.await(stack.engine->probeControlPlane(name))));
}

TEST_F(ChatContainerScenario, TheRepositorysHooksAndConfigStayReadOnlyForTheAgent) {
    const std::string common = (project.path / "repo/.git").string();
    const std::string before = fileOf(project.path / "repo/.git/config");
    // As the worktree's owner, who could write them but for the mounts.
    const ProcessOutcome o = stack.sh(name,
                                      "for f in " + common + "/config " + common +
                                          "/hooks/post-commit; do echo x >> $f 2>/dev/null && echo wrote $f; "
                                          "done; touch " +
                                          common + "/objects/ok && echo objects",
                                      501);
    EXPECT_EQ(o.out, Lines{"objects"});
    EXPECT_EQ(fileOf(project.path / "repo/.git/config"), before);
    EXPECT_FALSE(fs::exists(project.path / "repo/.git/hooks/post-commit"));
}

// ---------------------------------------------------------------------------------------------
// A sandboxed chat's own container as the session controller describes it: git works in its
// worktree, no other chat's work or pointers and no hook can be written, even where git never
// made the hooks folder, and its agent is never the host's root.

class OwnChatContainerScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(stack.layout.empty());
        testing::letContainersPass(project.path);
        shellOnHost(
            "cd " + project.path.string() +
            " && git init -q -b main repo && git -C repo -c user.name=h -c user.email=h@h commit -q "
            "--allow-empty -m init && git -C repo worktree add -q ../trees/repo/mine -b mine && git -C repo "
            "worktree add -q ../trees/repo/other -b other && rm -rf repo/.git/hooks && mkdir -p "
            "support/sessions/chat && touch support/sessions/chat/transcript.jsonl");
        settings.set(ContainerServiceSettings::serviceEnabledKey, SettingsStore::Value(true));
        Project chatProject;
        chatProject.id = ProjectID("p");
        chatProject.rootPath = (project.path / "repo").string();
        chatProject.worktreeBase = (project.path / "trees").string();
        chatProject.sandbox = ProjectSandbox{};
        chatProject.sandbox->enabled = true;
        const SandboxContainerSpec::Request request{
            .sessionID = sessionNumbered(8),
            .backend = BackendID::grok,
            .project = chatProject,
            .workdir = (project.path / "trees/repo/mine").string(),
            .transcriptPath = project.path / "support/sessions/chat/transcript.jsonl"};
        spec = SandboxContainerSpec::build(settings, request, {});
        ASSERT_TRUE(spec);
        stack.makeEngine();
        stack.await(stack.engine->ensureRunning(*spec));
    }

    ProcessOutcome run(const std::string& script, std::int64_t uid) {
        auto env = spec->env();
        env["GIT_AUTHOR_NAME"] = env["GIT_COMMITTER_NAME"] = "Agent";
        env["GIT_AUTHOR_EMAIL"] = env["GIT_COMMITTER_EMAIL"] = "agent@example.invalid";
        return stack.run(spec->name(), {"/bin/sh", "-c", script}, uid, env, spec->workdir());
    }

    testing::TempDir project{"morvane-own"};
    InMemorySettingsStore settings;
    ContainerStack stack;
    std::optional<ContainerSpec> spec;
};

TEST_F(OwnChatContainerScenario, GitWorksInTheWorktreeAndNothingElseOfTheProjectIsWritable) {
    const std::int64_t agent = spec->runAsUID().value_or(0);
    EXPECT_NE(agent, 0) << "the agent would be the container's root, which is the host's";
    const ProcessOutcome commit =
        run("git status --porcelain && echo hello > note.txt && git add note.txt && git commit -q -m inside "
            "&& git log -1 --format=%s",
            agent);
    ASSERT_EQ(commit.ended, ProcessTermination::exited(0)) << ::testing::PrintToString(commit.err);
    EXPECT_EQ(commit.out, Lines{"inside"});
    shellOnHost("test \"$(git -c safe.directory=* -C " + (project.path / "trees/repo/mine").string() +
                " log -1 --format=%s)\" = inside");

    const fs::path common = project.path / "repo/.git";
    const std::string otherHead = fileOf(common / "worktrees/other/HEAD");
    const std::vector<fs::path> targets = {common / "hooks/post-commit", common / "worktrees/other/HEAD",
                                           project.path / "trees/repo/other/planted",
                                           project.path / "repo/planted"};
    std::string script;
    for (const fs::path& target : targets)
        script += "echo x >> " + target.string() + " 2>/dev/null && echo wrote " + target.string() + "; ";
    EXPECT_EQ(run(script + "true", agent).out, Lines{});
    // Nor the container's root, whatever it writes into its own layer.
    run(script + "true", 0);
    EXPECT_FALSE(fs::exists(common / "hooks/post-commit"));
    EXPECT_EQ(fileOf(common / "worktrees/other/HEAD"), otherHead);
    EXPECT_FALSE(fs::exists(project.path / "trees/repo/other/planted"));
    EXPECT_FALSE(fs::exists(project.path / "repo/planted"));
}

// ---------------------------------------------------------------------------------------------
// Memory: the kernel's kills inside the container's limit, and a process's own limit.

class MemoryScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(stack.layout.empty());
        stack.makeEngine();
        name = LinuxContainerManager::containerName(sessionNumbered(2));
        stack.await(stack.engine->ensureRunning(ContainerStack::spec(name))); // 1 GiB
    }
    ContainerStack stack;
    std::string name;
};

// A line without end grows in memory until the limit stops it; the shell reports its child's
// kill as 137.
const std::string hog = "head -c 3000m /dev/zero | tail > /dev/null";

TEST_F(MemoryScenario, AProcessLimitKillsOnlyThatProcessAndTheContainersLimitIsDiagnosedAsOOM) {
    auto sleeper = stack.await(stack.engine->exec(name, "/", {}, {"/bin/sleep", "600"}, 0, 0, std::nullopt));
    const ProcessOutcome limited = stack.run(name, {"/bin/sh", "-c", hog}, 0, {}, "/", 64 * mib);
    EXPECT_EQ(limited.ended, ProcessTermination::exited(137));
    const std::string alive = "kill -0 " + std::to_string(sleeper->processID()) + " && echo alive";
    EXPECT_EQ(stack.sh(name, alive).out, Lines{"alive"});
    EXPECT_TRUE(stack.await(stack.engine->isRunning(name)));

    const ProcessOutcome over = stack.sh(name, hog);
    EXPECT_EQ(over.ended, ProcessTermination::exited(137));
    const ContainerKillDiagnosis diagnosis = stack.await(stack.engine->diagnoseKill(name));
    EXPECT_TRUE(diagnosis.containerRunning);
    ASSERT_TRUE(diagnosis.oomKills);
    EXPECT_GE(*diagnosis.oomKills, 2);
    const std::string message = BackendDiagnostics::containerKillMessage("Claude Code", diagnosis, "");
    EXPECT_NE(message.find("OOM-killed"), std::string::npos) << message;
    EXPECT_NE(message.find("did hit its memory limit"), std::string::npos) << message;

    sleeper->sendSignal(SIGKILL);
    EXPECT_EQ(stack.await(sleeper->termination()).terminationSignal, SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// The manager's lifecycle.

class ManagerScenario : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(stack.layout.empty());
        stack.makeEngine();
    }
    bool running(const std::string& name) { return stack.await(stack.manager->isRunning(name)); }
    fs::path instance(const std::string& name) const {
        return stack.storage.path / "containers/instances" / name;
    }
    ContainerStack stack;
};

TEST_F(ManagerScenario, UsersKeepTheContainerTheLastOnesIdleStopsItAndARestartKeepsItsFiles) {
    const SessionID session = sessionNumbered(3);
    const std::string name = LinuxContainerManager::containerName(session);
    const ContainerSpec spec = ContainerStack::spec(name, {}, "/", 1);
    EXPECT_EQ(stack.await(stack.manager->ensureRunningWithGateway(spec)).hostGateway, "10.0.2.2");
    stack.await(stack.manager->ensureRunningWithGateway(spec));
    EXPECT_EQ(stack.sh(name, "echo kept > /root/note").ended, ProcessTermination::exited(0));

    // One user left: well past the idle timeout it still runs.
    stack.await(stack.manager->finished(name));
    EXPECT_FALSE(within(std::chrono::milliseconds(1600), [&] { return !running(name); }));
    // The last one gone: it stops about a second later.
    const auto released = Clock::now();
    stack.await(stack.manager->finished(name));
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return !running(name); }));
    EXPECT_GE(Clock::now() - released, std::chrono::milliseconds(900));
    EXPECT_TRUE(stack.runcList().empty());

    stack.await(stack.manager->ensureRunningWithGateway(spec));
    EXPECT_EQ(stack.sh(name, "cat /root/note").out, Lines{"kept"});
    stack.await(stack.manager->finished(name));

    EXPECT_EQ(stack.await(stack.manager->teardown(session, false)), std::nullopt);
    EXPECT_FALSE(running(name));
    EXPECT_FALSE(stack.await(stack.engine->containerExists(name)));
    EXPECT_FALSE(fs::exists(instance(name)));
    EXPECT_TRUE(stack.runcList().empty());
    EXPECT_FALSE(stack.mountedUnderState());
}

TEST_F(ManagerScenario, ReconcileRemovesOnlyTheStoppedContainersOfChatsThatAreGone) {
    const SessionID kept = sessionNumbered(4), gone = sessionNumbered(5), live = sessionNumbered(6);
    for (const SessionID& s : {kept, gone, live})
        stack.await(stack.manager->ensureRunningWithGateway(
            ContainerStack::spec(LinuxContainerManager::containerName(s))));
    for (const SessionID& s : {kept, gone})
        stack.await(stack.manager->stopAgentContainer(LinuxContainerManager::containerName(s)));
    // Not made by this build: never touched.
    fs::create_directories(instance("morvane-other") / "upper");

    stack.await(stack.manager->reconcile({kept}));
    EXPECT_TRUE(fs::exists(instance(LinuxContainerManager::containerName(kept))));
    EXPECT_FALSE(fs::exists(instance(LinuxContainerManager::containerName(gone))));
    EXPECT_TRUE(fs::exists(instance(LinuxContainerManager::containerName(live))));
    EXPECT_TRUE(fs::exists(instance("morvane-other")));
}

// ---------------------------------------------------------------------------------------------
// An engine that went down without stopping what it ran.

TEST(KilledEngineScenario, TheNextEnginesFirstOperationRemovesTheOldContainer) {
    ContainerStack stack;
    ASSERT_FALSE(stack.layout.empty());
    stack.makeEngine();
    const std::string name = LinuxContainerManager::containerName(sessionNumbered(7));
    stack.await(stack.engine->ensureRunning(ContainerStack::spec(name)));
    ASSERT_EQ(stack.runcList(), Lines{name});
    ASSERT_TRUE(stack.mountedUnderState());

    // Dropped as a crash drops them: nothing stopped.
    stack.makeEngine();
    EXPECT_EQ(stack.runcList(), Lines{name});
    EXPECT_TRUE(stack.await(stack.engine->isSupported()));
    EXPECT_TRUE(stack.runcList().empty());
    EXPECT_FALSE(stack.mountedUnderState());
    // Its disk stays, and the name starts again from it.
    EXPECT_TRUE(stack.await(stack.engine->containerExists(name)));
    stack.await(stack.engine->ensureRunning(ContainerStack::spec(name)));
    EXPECT_EQ(stack.sh(name, "echo up").out, Lines{"up"});
}

} // namespace
} // namespace morvane
